/*
 * Turns the voice relay's control messages into JSON and back: requests, their answers, and events
 * that answer no request. Requests and answers are encoded to whole lines, while arguments,
 * results and events become objects that their sender places in a frame. Request arguments are
 * read strictly, and a bad one throws a bad-request error. Answers and events are mostly read
 * leniently, with defaults for missing members, but a login answer must be complete and an energy
 * event needs its number. A reader of incoming frames can use IsEvent to choose between
 * DecodeEvent and Answer::Decode.
 */
#include "protocol/voice/VoiceControl.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace valskarn::protocol::voice::control {

namespace {

constexpr std::string_view kId = "id";
constexpr std::string_view kOp = "op";
constexpr std::string_view kArgs = "args";
constexpr std::string_view kOk = "ok";
constexpr std::string_view kResult = "result";
constexpr std::string_view kError = "error";
constexpr std::string_view kCode = "code";
constexpr std::string_view kMessage = "message";
constexpr std::string_view kEvent = "event";
constexpr std::string_view kChannel = "channel";
constexpr std::string_view kToken = "token";
constexpr std::string_view kUserId = "userId";
constexpr std::string_view kName = "name";
constexpr std::string_view kSource = "source";
constexpr std::string_view kText = "text";

// The newline ends the frame. Serializing escapes line breaks inside strings, so a text holding
// one still travels as a single line.
std::string Line(const Object& frame) {
    return boost::json::serialize(frame) + "\n";
}

// An empty string passes here, so callers that need content must check the length themselves.
std::string RequiredString(const Object& arguments, std::string_view name) {
    const auto* value = arguments.if_contains(name);
    if (value == nullptr || !value->is_string()) {
        throw BadRequest("The argument \"" + std::string(name) + "\" must be a string");
    }
    return std::string(value->get_string());
}

// The fallback covers only an absent member. One that is present with another type, null included,
// throws even when a fallback is given.
bool Bool(const Object& arguments, std::string_view name, std::optional<bool> fallback) {
    const auto* value = arguments.if_contains(name);
    if (value == nullptr && fallback) {
        return *fallback;
    }
    if (value == nullptr || !value->is_bool()) {
        throw BadRequest("The argument \"" + std::string(name) + "\" must be true or false");
    }
    return value->get_bool();
}

std::string ChannelArgument(const Object& arguments) {
    return CheckedChannelName(RequiredString(arguments, kChannel));
}

// What the relay sends, read leniently.
std::string StringOf(const Object& object, std::string_view name) {
    const auto* value = object.if_contains(name);
    return value != nullptr && value->is_string() ? std::string(value->get_string()) : "";
}

// Reads 0 for a source that is missing, negative, too large or no integer, so 4294967296 becomes 0
// and is not cut down to its low 32 bits. Both integer kinds are tested because Boost.JSON parses
// a number as signed when it fits, but stores one built from an unsigned value as unsigned.
std::uint32_t SourceOf(const Object& object) {
    const auto* value = object.if_contains(kSource);
    if (value == nullptr) {
        return 0;
    }
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if (value->is_int64() && value->get_int64() > 0 && value->get_int64() <= kMax) {
        return static_cast<std::uint32_t>(value->get_int64());
    }
    if (value->is_uint64() && value->get_uint64() <= kMax) {
        return static_cast<std::uint32_t>(value->get_uint64());
    }
    return 0;
}

// Writes two lowercase digits for each byte, high half first, so 0x4F becomes "4f" and leading
// zeros are kept. FromHex relies on that fixed width.
std::string Hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

ServiceError MalformedLogin() {
    return {ErrorCode::Internal, "The relay's login answer is malformed"};
}

// Exactly `out.size()` bytes in hex digits, or the answer is malformed.
void FromHex(const Object& result, std::string_view name, std::span<std::uint8_t> out) {
    const auto* value = result.if_contains(name);
    // The length is checked before any digit is read, so the loop below can index two characters
    // for each output byte without passing the end of the text.
    if (value == nullptr || !value->is_string() || value->get_string().size() != out.size() * 2) {
        throw MalformedLogin();
    }
    const auto& text = value->get_string();
    // Takes either case, so 'f' and 'F' both give 15. The casts to unsigned char matter because
    // the character functions are undefined for negative values, which a plain char may hold.
    const auto digit = [](char c) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw MalformedLogin();
        }
        return static_cast<std::uint8_t>(std::isdigit(static_cast<unsigned char>(c))
                                             ? c - '0'
                                             : std::tolower(static_cast<unsigned char>(c)) - 'a' +
                                                   10);
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The first digit of a pair is the high half: "4f" gives 4 << 4 | 15, which is 79. A bad
        // digit throws midway and leaves the earlier bytes already written, so the output is
        // usable only when the call returns.
        out[i] = static_cast<std::uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
    }
}

}  // namespace

// The limit of 64 counts bytes. An empty name fails on its own test, since all_of is true for an
// empty range.
bool IsChannelName(std::string_view name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    });
}

std::string CheckedChannelName(std::string name) {
    if (!IsChannelName(name)) {
        throw BadRequest("A channel name holds 1 to 64 letters, digits, '-' or '_'");
    }
    return name;
}

// ---------------------------------------------------------------- envelope

std::string Request::Encode() const {
    return Line(Object{{kId, Id}, {kOp, Op}, {kArgs, Args}});
}

// Fills `id` as soon as it is found, before the operation and arguments are checked, so that a
// caller catching the error can still address its failure answer. The integer test reads the
// caller's variable, so pass in a null value: an integer left there from an earlier line would
// stand in for a missing id.
Request Request::Decode(std::string_view line, Value& id) {
    boost::system::error_code parseError;
    // Parsing with an error code keeps Boost.JSON from throwing its own exception on bad syntax,
    // so malformed text and a non-object end in the same bad-request error.
    auto parsed = boost::json::parse(line, parseError);
    if (parseError || !parsed.is_object()) {
        throw BadRequest("A control line must be one JSON object");
    }
    auto& request = parsed.get_object();
    if (const auto* given = request.if_contains(kId)) {
        id = *given;
    }
    if (!id.is_int64() && !id.is_uint64()) {
        throw BadRequest("A request needs an integer \"id\"");
    }
    const auto* op = request.if_contains(kOp);
    if (op == nullptr || !op->is_string()) {
        throw BadRequest("A request needs a string \"op\"");
    }
    auto* args = request.if_contains(kArgs);
    if (args != nullptr && !args->is_object()) {
        throw BadRequest("\"args\" must be a map");
    }
    // Absent arguments become an empty map, which leaves it to the operation's own Decode to say
    // what is missing. The operation's name is not compared with any list here.
    return {id, std::string(op->get_string()), args ? std::move(args->get_object()) : Object()};
}

Answer Answer::Success(Value id, Object result) {
    Answer answer;
    answer.Id = std::move(id);
    answer.Result = std::move(result);
    return answer;
}

// Clearing Ok is what makes Encode write the "error" member in place of "result".
Answer Answer::Failure(Value id, ErrorCode code, std::string message) {
    Answer answer;
    answer.Id = std::move(id);
    answer.Ok = false;
    answer.Code = code;
    answer.Message = std::move(message);
    return answer;
}

std::string Answer::Encode() const {
    if (Ok) {
        return Line(Object{{kId, Id}, {kOk, true}, {kResult, Result}});
    }
    return Line(Object{{kId, Id},
                       {kOk, false},
                       {kError, Object{{kCode, ErrorCodeName(Code)}, {kMessage, Message}}}});
}

// Gives none only when the frame has no signed integer id, as it then cannot be matched to a
// request. With an id it always yields an answer: a success whose result is no map gets an empty
// one, and anything but a true "ok" counts as a failure.
std::optional<Answer> Answer::Decode(const Object& frame) {
    const auto* id = frame.if_contains(kId);
    if (id == nullptr || !id->is_int64()) {
        return std::nullopt;
    }
    const auto* ok = frame.if_contains(kOk);
    if (ok != nullptr && ok->is_bool() && ok->get_bool()) {
        const auto* result = frame.if_contains(kResult);
        return Success(*id, result && result->is_object() ? result->get_object() : Object());
    }
    // These defaults stand for whatever the error member lacks. Code and message are read
    // separately, so an unknown code name becomes Internal while the relay's message is still
    // kept.
    auto code = ErrorCode::Internal;
    std::string message = "The voice relay refused the request";
    if (const auto* failure = frame.if_contains(kError); failure && failure->is_object()) {
        if (const auto* c = failure->get_object().if_contains(kCode); c && c->is_string()) {
            code = ErrorCodeNamed(c->get_string()).value_or(code);
        }
        if (const auto* m = failure->get_object().if_contains(kMessage); m && m->is_string()) {
            message = std::string(m->get_string());
        }
    }
    return Failure(*id, code, std::move(message));
}

// Looks only for the member's presence. Whether its value names a known event is settled in
// DecodeEvent.
bool IsEvent(const Object& frame) {
    return frame.contains(kEvent);
}

// ---------------------------------------------------------------- requests

Object ChannelArguments::Encode() const {
    return Object{{kChannel, Channel}};
}
ChannelArguments ChannelArguments::Decode(const Object& arguments) {
    return {ChannelArgument(arguments)};
}

Object Login::Arguments::Encode() const {
    return Object{{kToken, Token}};
}
Login::Arguments Login::Arguments::Decode(const Object& arguments) {
    return {RequiredString(arguments, kToken)};
}

Object Login::Result::Encode() const {
    std::uint8_t session[8];
    for (int i = 0; i < 8; ++i) {
        // Takes the highest byte first: the shift runs from 56 down to 0, so a session of 258 is
        // written as "0000000000000102".
        session[i] = static_cast<std::uint8_t>(Session >> (56 - 8 * i));
    }
    return Object{{kUserId, UserId},
                  {"session", Hex(session, sizeof session)},
                  {"key", Hex(Key.data(), Key.size())},
                  {"udpPort", UdpPort}};
}
// Stricter than the other result readers: a session, key or port that is missing or malformed
// fails the whole login, while a missing user id merely reads as empty.
Login::Result Login::Result::Decode(const Object& result) {
    Result decoded;
    decoded.UserId = StringOf(result, kUserId);
    std::array<std::uint8_t, 8> session{};
    FromHex(result, "session", session);
    for (auto b : session) {
        // Rebuilds the number from the highest byte down. For "0000000000000102" the last two
        // steps give 1, then 1 << 8 | 2, which is 258.
        decoded.Session = (decoded.Session << 8) | b;
    }
    FromHex(result, "key", decoded.Key);
    const auto* port = result.if_contains("udpPort");
    if (port == nullptr || !(port->is_int64() || port->is_uint64())) {
        throw MalformedLogin();
    }
    try {
        // The conversion throws when the number does not fit 16 bits, as with 65536 or -1, and the
        // catch turns that into the same error as a missing port.
        decoded.UdpPort = port->to_number<std::uint16_t>();
    } catch (const std::exception&) {
        throw MalformedLogin();
    }
    return decoded;
}

Object Join::Arguments::Encode() const {
    return Object{{kChannel, Channel}, {kToken, Token}, {"transmit", Transmit}};
}
Join::Arguments Join::Arguments::Decode(const Object& arguments) {
    Arguments decoded;
    decoded.Channel = ChannelArgument(arguments);
    decoded.Token = RequiredString(arguments, kToken);
    // A join that does not mention transmitting counts as one that does.
    decoded.Transmit = Bool(arguments, "transmit", true);
    return decoded;
}

Object Join::Result::Encode() const {
    Array participants;
    for (const auto& each : Participants) {
        participants.push_back(
            Object{{kUserId, each.UserId}, {kName, each.Name}, {kSource, each.Source}});
    }
    return Object{
        {kChannel, Channel}, {kSource, Source}, {"participants", std::move(participants)}};
}
// Never rejects an answer: without a participant array the list stays empty, and an entry that is
// no map is skipped while the others keep their order.
Join::Result Join::Result::Decode(const Object& result) {
    Result decoded;
    decoded.Channel = StringOf(result, kChannel);
    decoded.Source = SourceOf(result);
    if (const auto* list = result.if_contains("participants"); list && list->is_array()) {
        for (const auto& entry : list->get_array()) {
            if (entry.is_object()) {
                const auto& item = entry.get_object();
                decoded.Participants.push_back(
                    {StringOf(item, kUserId), StringOf(item, kName), SourceOf(item)});
            }
        }
    }
    return decoded;
}

Object Mute::Arguments::Encode() const {
    return Object{{"muted", Muted}};
}
Mute::Arguments Mute::Arguments::Decode(const Object& arguments) {
    // No fallback is given, so a request that leaves out "muted" is refused and never taken as
    // either state.
    return {Bool(arguments, "muted", std::nullopt)};
}

Object Text::Arguments::Encode() const {
    return Object{{kChannel, Channel}, {kText, Text}};
}
Text::Arguments Text::Arguments::Decode(const Object& arguments) {
    Arguments decoded;
    decoded.Channel = ChannelArgument(arguments);
    decoded.Text = RequiredString(arguments, kText);
    // The size is in bytes of UTF-8, not characters, so an accented letter such as "é" uses two of
    // them.
    if (decoded.Text.empty() || decoded.Text.size() > MaxTextBytes) {
        throw BadRequest("A channel message holds 1 to " + std::to_string(MaxTextBytes) + " bytes");
    }
    return decoded;
}

// ---------------------------------------------------------------- events

namespace event {

Object Speech::Encode() const {
    return Object{{kEvent, Name}, {kChannel, Channel}, {kUserId, UserId}, {"speaking", Speaking}};
}
// Anything but a true "speaking" reads as silence, so a damaged event cannot leave a user shown as
// talking.
Speech Speech::Decode(const Object& event) {
    const auto* speaking = event.if_contains("speaking");
    return {StringOf(event, kChannel), StringOf(event, kUserId),
            speaking != nullptr && speaking->is_bool() && speaking->get_bool()};
}

Object Energy::Encode() const {
    return Object{{kEvent, Name}, {kChannel, Channel}, {kUserId, UserId}, {"energy", Level}};
}
// Has no default level to fall back on, so it throws without a number, and Try then drops the
// event. Integers are accepted as well and converted to double.
Energy Energy::Decode(const Object& event) {
    const auto* energy = event.if_contains("energy");
    if (energy == nullptr || !energy->is_number()) {
        throw BadRequest("The member \"energy\" must be a number");
    }
    return {StringOf(event, kChannel), StringOf(event, kUserId), energy->to_number<double>()};
}

Object ParticipantAdded::Encode() const {
    return Object{{kEvent, Name},
                  {kChannel, Channel},
                  {kUserId, UserId},
                  {kName, DisplayName},
                  {kSource, Source}};
}
ParticipantAdded ParticipantAdded::Decode(const Object& event) {
    return {StringOf(event, kChannel), StringOf(event, kUserId), StringOf(event, kName),
            SourceOf(event)};
}

Object ParticipantRemoved::Encode() const {
    return Object{{kEvent, Name}, {kChannel, Channel}, {kUserId, UserId}, {kSource, Source}};
}
ParticipantRemoved ParticipantRemoved::Decode(const Object& event) {
    return {StringOf(event, kChannel), StringOf(event, kUserId), SourceOf(event)};
}

Object Text::Encode() const {
    return Object{{kEvent, Name},
                  {kChannel, Channel},
                  {kUserId, UserId},
                  {kName, DisplayName},
                  {kText, Message}};
}
Text Text::Decode(const Object& event) {
    return {StringOf(event, kChannel), StringOf(event, kUserId), StringOf(event, kName),
            StringOf(event, kText)};
}

Object ChannelClosed::Encode() const {
    return Object{{kEvent, Name}, {kChannel, Channel}, {"reason", Reason}};
}
ChannelClosed ChannelClosed::Decode(const Object& event) {
    return {StringOf(event, kChannel), StringOf(event, "reason")};
}

}  // namespace event

namespace {

// The result says whether the kind matched, not whether decoding worked. A matching event that
// fails to decode still returns true, which ends the search in DecodeEvent with `out` left empty.
// Only ServiceError is swallowed; other exceptions pass through.
template <class E>
bool Try(std::string_view kind, const Object& frame, std::optional<Event>& out) {
    if (kind != E::Name) {
        return false;
    }
    try {
        out = E::Decode(frame);
    } catch (const ServiceError&) {
        // Says nothing: left out.
    }
    return true;
}

}  // namespace

// Tries the event types in turn, and the || chain stops at the first whose Name equals the frame's
// "event" member. The outcome is in `decoded`, so the chain's own value is discarded. An unknown
// kind and a known one with unusable content both give none. A new event type must be added to
// this chain to be received.
std::optional<Event> DecodeEvent(const Object& frame) {
    const auto kind = StringOf(frame, kEvent);
    std::optional<Event> decoded;
    (void)(Try<event::Speech>(kind, frame, decoded) || Try<event::Energy>(kind, frame, decoded) ||
           Try<event::ParticipantAdded>(kind, frame, decoded) ||
           Try<event::ParticipantRemoved>(kind, frame, decoded) ||
           Try<event::Text>(kind, frame, decoded) ||
           Try<event::ChannelClosed>(kind, frame, decoded));
    return decoded;
}

}  // namespace valskarn::protocol::voice::control
