#pragma once
// The callable functions, sent as a CallFunction request: each one's name, arguments and result
// as value types with an encode/decode pair. The client's services encode the arguments and
// decode the result, the server's handlers the other way round, so both read the same members.
//
// A function refuses with a ServiceError: bad-request for malformed arguments (decode throws
// it, with the message the caller sees), unauthenticated before sign-in, and the function's own
// refusals (failed-precondition, permission-denied, not-found) as each one says.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/Frames.hpp"

namespace valskarn::protocol::fn {

// The arguments of the functions that act on one room.
struct RoomArguments {
    std::string RoomId;
    Object Encode() const;
    // Bad-request unless "roomId" is a non-empty string.
    static RoomArguments Decode(const Object& arguments);
};

// A fresh room id for the caller: unused, and kept for the caller until it creates the room or
// the id expires. Internal when no unused id is found.
struct GenerateRoomId {
    static constexpr std::string_view Name = "generateRoomId";
    struct Arguments {
        // The app sends it; the server goes by the signed-in caller and only checks its type.
        std::optional<std::string> UserId;
        Object Encode() const;
        static Arguments Decode(const Object& arguments);
    };
    struct Result {
        std::string RoomId;
        Object Encode() const;
        // Bad-request when `data` is no map or holds no string "room_id".
        static Result Decode(const Value& data);
    };
};

// Deals the roles and puts the room in a game. The owner only (permission-denied); a room
// already in a game, with 5 to 10 players not all ready, is refused (failed-precondition).
struct StartGame {
    static constexpr std::string_view Name = "startGame";
    using Arguments = RoomArguments;
    struct Result {
        std::string RoomId;
        std::int32_t Players = 0;
        Object Encode() const;
        static Result Decode(const Value& data);
    };
};

// Back to the lobby; the owner only. A room already there is left as it is.
struct StopGame {
    static constexpr std::string_view Name = "stopGame";
    using Arguments = RoomArguments;
    struct Result {
        std::string RoomId;
        Object Encode() const;
        static Result Decode(const Value& data);
    };
};

// Seats `Count` practice bots in the owner's lobby, hosted beside the server so that they play
// on whatever happens to the owner's phone. The owner only (permission-denied); a room in a
// game, or too few free seats, is refused (failed-precondition); a server without a bot host
// answers unavailable.
struct HostPracticeBots {
    static constexpr std::string_view Name = "hostPracticeBots";
    struct Arguments {
        std::string RoomId;
        std::int32_t Count = 0;
        Object Encode() const;
        // Bad-request unless "roomId" is a non-empty string and "count" a whole number 1 to 9.
        static Arguments Decode(const Object& arguments);
    };
    struct Result {
        std::string RoomId;
        std::int32_t Asked = 0;
        Object Encode() const;
        static Result Decode(const Value& data);
    };
};

// A token for the voice relay, minted for the signed-in caller: a login token, or a channel
// token for a player of that room (permission-denied otherwise).
struct VoiceToken {
    static constexpr std::string_view Name = "voiceToken";
    struct Arguments {
        enum class Kind { Login, Channel };
        Kind What = Kind::Login;
        std::string Channel;  // Channel tokens: the room id
        Object Encode() const;
        // Bad-request for a kind other than "login" or "channel", or a channel that is no
        // string; the channel name's own bounds are the relay's to check.
        static Arguments Decode(const Object& arguments);
    };
    struct Result {
        std::string Token;
        std::int64_t ExpiresInSeconds = 0;
        std::int64_t Port = 0;
        // With several server nodes: the relay ("host:port") to use the token at.
        std::optional<std::string> Relay;
        Object Encode() const;
        // Bad-request when `data` holds no string "token"; the other members are optional.
        static Result Decode(const Value& data);
    };
};

}  // namespace valskarn::protocol::fn
