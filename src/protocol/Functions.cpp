/*
 * Translates the arguments and results of the callable functions between their structs and JSON
 * objects. Each Encode writes the members that its Decode reads back, with small helpers doing the
 * type checks and building the refusals. Required members throw bad-request when missing or
 * mistyped, while the counts, port, lifetime and relay of a result fall back to a default. Nothing
 * is kept between calls.
 */
#include "protocol/Functions.hpp"

#include "protocol/Messages.hpp"

namespace valskarn::protocol::fn {

namespace {

ServiceError NotAString(std::string_view name) {
    return BadRequest("The argument \"" + std::string(name) + "\" must be a string");
}

// An empty string passes here, unlike in RoomArguments::Decode; a missing member and one of
// another type, null included, get the same refusal.
std::string StringArgument(const Object& arguments, std::string_view name) {
    const auto* value = arguments.if_contains(name);
    if (value == nullptr || !value->is_string()) {
        throw NotAString(name);
    }
    return std::string(value->get_string());
}

// A member of a function's result, for the caller's decode.
const Value& ResultMember(const Object& result, std::string_view name) {
    // The reference returned points into `result`, so it is good for as long as that object lives
    // unchanged.
    const auto* value = result.if_contains(name);
    if (value == nullptr) {
        throw BadRequest("The member \"" + std::string(name) + "\" is missing");
    }
    return *value;
}

std::string ResultString(const Object& result, std::string_view name) {
    const auto& value = ResultMember(result, name);
    if (!value.is_string()) {
        throw BadRequest("The member \"" + std::string(name) + "\" must be a string");
    }
    return std::string(value.get_string());
}

// Never throws: a missing member, or a number not held as int64, reads as 0. So "players": 7 gives
// 7, while 7.0 or "7" gives 0.
std::int64_t OptionalInteger(const Object& result, std::string_view name) {
    const auto* value = result.if_contains(name);
    return value != nullptr && value->is_int64() ? value->get_int64() : 0;
}

constexpr std::string_view kRoomId = "roomId";
constexpr std::string_view kLogin = "login";
constexpr std::string_view kChannel = "channel";

}  // namespace

Object RoomArguments::Encode() const {
    return Object{{kRoomId, RoomId}};
}
// Missing, mistyped and empty ids share one refusal. The kind is tested before get_string, which
// needs a value known to be a string.
RoomArguments RoomArguments::Decode(const Object& arguments) {
    const auto* id = arguments.if_contains(kRoomId);
    if (id == nullptr || !id->is_string() || id->get_string().empty()) {
        throw BadRequest("The argument \"roomId\" must be a non-empty string");
    }
    return {std::string(id->get_string())};
}

Object GenerateRoomId::Arguments::Encode() const {
    Object arguments;
    if (UserId) {
        arguments["userid"] = *UserId;
    }
    return arguments;
}
GenerateRoomId::Arguments GenerateRoomId::Arguments::Decode(const Object& arguments) {
    const auto* user = arguments.if_contains("userid");
    // An absent "userid" is fine and leaves UserId unset, but a null one is present without being
    // a string and is refused.
    if (user == nullptr) {
        return {};
    }
    if (!user->is_string()) {
        throw NotAString("userid");
    }
    return {std::string(user->get_string())};
}

Object GenerateRoomId::Result::Encode() const {
    // This result spells its member "room_id", not the "roomId" of kRoomId used by the others;
    // Decode must look for the same spelling.
    return Object{{"room_id", RoomId}};
}
GenerateRoomId::Result GenerateRoomId::Result::Decode(const Value& data) {
    return {ResultString(AsMap(data, "The result of generateRoomId"), "room_id")};
}

Object StartGame::Result::Encode() const {
    // "started" is a constant that Decode doesn't read: a failed start arrives as an error, not as
    // false here.
    return Object{{kRoomId, RoomId}, {"started", true}, {"players", Players}};
}
StartGame::Result StartGame::Result::Decode(const Value& data) {
    const auto& result = AsMap(data, "The result of startGame");
    return {ResultString(result, kRoomId),
            static_cast<std::int32_t>(OptionalInteger(result, "players"))};
}

Object StopGame::Result::Encode() const {
    return Object{{kRoomId, RoomId}, {"stopped", true}};
}
StopGame::Result StopGame::Result::Decode(const Value& data) {
    return {ResultString(AsMap(data, "The result of stopGame"), kRoomId)};
}

Object HostPracticeBots::Arguments::Encode() const {
    return Object{{kRoomId, RoomId}, {"count", Count}};
}
HostPracticeBots::Arguments HostPracticeBots::Arguments::Decode(const Object& arguments) {
    // The room id is checked first, so a call with both arguments wrong is refused for its
    // "roomId".
    Arguments decoded{RoomArguments::Decode(arguments).RoomId, 0};
    const auto* count = arguments.if_contains("count");
    // The kind comes first because get_int64 needs an int64. 0, 10 and 3.0 are refused, and the
    // range makes the narrowing below lossless.
    if (count == nullptr || !count->is_int64() || count->get_int64() < 1 ||
        count->get_int64() > 9) {
        throw BadRequest("The argument \"count\" must be a whole number from 1 to 9");
    }
    decoded.Count = static_cast<std::int32_t>(count->get_int64());
    return decoded;
}
Object HostPracticeBots::Result::Encode() const {
    return Object{{kRoomId, RoomId}, {"asked", Asked}};
}
HostPracticeBots::Result HostPracticeBots::Result::Decode(const Value& data) {
    const auto& result = AsMap(data, "The result of hostPracticeBots");
    return {ResultString(result, kRoomId),
            static_cast<std::int32_t>(OptionalInteger(result, "asked"))};
}

Object VoiceToken::Arguments::Encode() const {
    if (What == Kind::Login) {
        return Object{{"kind", kLogin}};
    }
    // The same word is both the kind and the name of the member with the room: {"kind": "channel",
    // "channel": "R1"}.
    return Object{{"kind", kChannel}, {kChannel, Channel}};
}
VoiceToken::Arguments VoiceToken::Arguments::Decode(const Object& arguments) {
    const auto kind = StringArgument(arguments, "kind");
    // A login request isn't looked at further: a "channel" sent along is ignored, whatever its
    // type.
    if (kind == kLogin) {
        return {Kind::Login, {}};
    }
    if (kind == kChannel) {
        return {Kind::Channel, StringArgument(arguments, kChannel)};
    }
    throw BadRequest("The argument \"kind\" must be \"login\" or \"channel\"");
}

Object VoiceToken::Result::Encode() const {
    Object result{{"token", Token}, {"expiresInSeconds", ExpiresInSeconds}, {"port", Port}};
    if (Relay) {
        result["relay"] = *Relay;
    }
    return result;
}
VoiceToken::Result VoiceToken::Result::Decode(const Value& data) {
    const auto& result = AsMap(data, "The result of voiceToken");
    Result decoded;
    decoded.Token = ResultString(result, "token");
    decoded.ExpiresInSeconds = OptionalInteger(result, "expiresInSeconds");
    decoded.Port = OptionalInteger(result, "port");
    // A relay that is missing or no string leaves the member unset rather than failing the whole
    // token.
    if (const auto* relay = result.if_contains("relay"); relay && relay->is_string()) {
        decoded.Relay = std::string(relay->get_string());
    }
    return decoded;
}

}  // namespace valskarn::protocol::fn
