#pragma once
// The voice relay's control connection: one JSON object per line, requests and their answers
// (the envelope) and the relay's events. Each request's name, arguments and result, and each
// event, is a value type with an encode/decode pair; the relay and the voice client both go
// through them, so a renamed op or member breaks both builds at once (docs/voice.md).
//
// The relay decodes arguments strictly: bad-request with the message the caller sees. The
// client decodes what the relay sends leniently (a missing member reads as empty, 0 or false),
// as the relay always sends every member.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/Frames.hpp"
#include "protocol/ServiceError.hpp"
#include "protocol/voice/VoiceWire.hpp"

namespace valskarn::protocol::voice::control {

// The longest channel message, in bytes.
inline constexpr std::size_t MaxTextBytes = 1000;

// A channel is named by its room id: 1 to 64 letters, digits, '-' or '_'.
bool IsChannelName(std::string_view name);
// `name`, or bad-request when it is no channel name.
std::string CheckedChannelName(std::string name);

// ---------------------------------------------------------------- envelope

// {"id","op","args"}; "args" may be left out and reads as {}.
struct Request {
    Value Id;
    std::string Op;
    Object Args;
    // The line, newline included.
    std::string Encode() const;
    // Bad-request for anything but a JSON object with an integer "id", a string "op" and a map
    // "args". `id` is set as soon as it is read, so that a refusal can answer to it.
    static Request Decode(std::string_view line, Value& id);
};

// {"id","ok":true,"result"} or {"id","ok":false,"error":{"code","message"}}.
struct Answer {
    Value Id;
    bool Ok = true;
    Object Result;
    ErrorCode Code = ErrorCode::Internal;
    std::string Message;

    static Answer Success(Value id, Object result);
    static Answer Failure(Value id, ErrorCode code, std::string message);
    // The line, newline included.
    std::string Encode() const;
    // Nothing for a frame without an integer id. A refusal without its code or message reads
    // as internal, "The voice relay refused the request".
    static std::optional<Answer> Decode(const Object& frame);
    ServiceError Error() const { return {Code, Message}; }
};

// An event carries "event"; an answer never does.
bool IsEvent(const Object& frame);

// ---------------------------------------------------------------- requests

struct Empty {
    Object Encode() const { return {}; }
    static Empty Decode(const Object&) { return {}; }
};

// The arguments of the requests that name one joined channel.
struct ChannelArguments {
    std::string Channel;
    Object Encode() const;
    static ChannelArguments Decode(const Object& arguments);
};

// Answered before login too.
struct Ping {
    static constexpr std::string_view Name = "ping";
    using Arguments = Empty;
    using Result = Empty;
};

// Once per connection, with a login token; the answer holds the session's fresh key.
struct Login {
    static constexpr std::string_view Name = "login";
    struct Arguments {
        std::string Token;
        Object Encode() const;
        static Arguments Decode(const Object& arguments);
    };
    struct Result {
        std::string UserId;
        std::uint64_t Session = 0;  // 16 hex digits on the wire
        SessionKey Key{};           // 32 hex digits on the wire
        std::uint16_t UdpPort = 0;
        Object Encode() const;
        // Internal when the session, key or port is missing or malformed.
        static Result Decode(const Object& result);
    };
};

struct Join {
    static constexpr std::string_view Name = "join";
    struct Arguments {
        std::string Channel;
        std::string Token;  // a channel token
        bool Transmit = true;
        Object Encode() const;
        static Arguments Decode(const Object& arguments);
    };
    struct Participant {
        std::string UserId;
        std::string Name;
        std::uint32_t Source = 0;
    };
    struct Result {
        std::string Channel;
        std::uint32_t Source = 0;  // the joining member's own
        std::vector<Participant> Participants;
        Object Encode() const;
        static Result Decode(const Object& result);
    };
};

struct Leave {
    static constexpr std::string_view Name = "leave";
    using Arguments = ChannelArguments;
    using Result = Empty;
};

// Makes a joined channel the one the member's audio goes to.
struct Transmit {
    static constexpr std::string_view Name = "transmit";
    using Arguments = ChannelArguments;
    using Result = Empty;
};

struct Mute {
    static constexpr std::string_view Name = "mute";
    struct Arguments {
        bool Muted = false;
        Object Encode() const;
        static Arguments Decode(const Object& arguments);
    };
    using Result = Arguments;
};

// A message to every member of the channel, the sender included.
struct Text {
    static constexpr std::string_view Name = "text";
    struct Arguments {
        std::string Channel;
        std::string Text;  // 1 to MaxTextBytes bytes
        Object Encode() const;
        static Arguments Decode(const Object& arguments);
    };
    using Result = Empty;
};

// ---------------------------------------------------------------- events

namespace event {

struct Speech {
    static constexpr std::string_view Name = "speech";
    std::string Channel;
    std::string UserId;
    bool Speaking = false;
    Object Encode() const;
    static Speech Decode(const Object& event);
};

struct Energy {
    static constexpr std::string_view Name = "energy";
    std::string Channel;
    std::string UserId;
    double Level = 0;  // 0 to 1
    Object Encode() const;
    // Bad-request without a number: such an event says nothing.
    static Energy Decode(const Object& event);
};

struct ParticipantAdded {
    static constexpr std::string_view Name = "participantAdded";
    std::string Channel;
    std::string UserId;
    std::string DisplayName;
    std::uint32_t Source = 0;
    Object Encode() const;
    static ParticipantAdded Decode(const Object& event);
};

struct ParticipantRemoved {
    static constexpr std::string_view Name = "participantRemoved";
    std::string Channel;
    std::string UserId;
    std::uint32_t Source = 0;
    Object Encode() const;
    static ParticipantRemoved Decode(const Object& event);
};

struct Text {
    static constexpr std::string_view Name = "text";
    std::string Channel;
    std::string UserId;
    std::string DisplayName;
    std::string Message;
    Object Encode() const;
    static Text Decode(const Object& event);
};

// The member is out of the channel (kicked, the room went, or the channel moved): join again.
struct ChannelClosed {
    static constexpr std::string_view Name = "channelClosed";
    std::string Channel;
    std::string Reason;
    Object Encode() const;
    static ChannelClosed Decode(const Object& event);
};

}  // namespace event

using Event = std::variant<event::Speech, event::Energy, event::ParticipantAdded,
                           event::ParticipantRemoved, event::Text, event::ChannelClosed>;

// Nothing for an event of a kind this build does not know, or one that says nothing.
std::optional<Event> DecodeEvent(const Object& frame);

}  // namespace valskarn::protocol::voice::control
