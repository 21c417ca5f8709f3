/*
 * Reads the two pacing options out of a room's Options and turns each into a number of seconds or
 * none. GraceSeconds and TurnSeconds both go through SecondsOption, which checks type and range;
 * they differ only in what a missing key means. Nothing is cached, so a bad value throws on each
 * call.
 */
#include "model/RoomOptions.hpp"

#include <string>

#include "model/FieldPaths.hpp"
#include "model/RoomJson.hpp"

namespace valskarn::model {

namespace {

// The option's whole seconds; none when absent or 0 (off).
std::optional<std::int32_t> SecondsOption(const Room& room, std::string_view key,
                                          std::int32_t least, std::int32_t most) {
    const auto* value = room.Options.if_contains(key);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    const auto range = std::to_string(least) + " to " + std::to_string(most);
    if (!value->is_int64() && !value->is_uint64()) {
        throw DocumentFormatError("Options." + std::string(key) +
                                  " must be a whole number of seconds (0 for off, or " + range +
                                  ")");
    }
    // An unsigned value too large for int64 turns negative in this cast, so the range check below
    // still rejects it.
    const auto seconds =
        value->is_int64() ? value->get_int64() : static_cast<std::int64_t>(value->get_uint64());
    // Tested before the range, because 0 lies below both minimums and would otherwise throw.
    if (seconds == 0) {
        return std::nullopt;
    }
    if (seconds < least || seconds > most) {
        throw DocumentFormatError("Options." + std::string(key) + " is " + std::to_string(seconds) +
                                  " s; it must be 0 (off) or " + range + " s");
    }
    return static_cast<std::int32_t>(seconds);
}

}  // namespace

std::optional<std::int32_t> GraceSeconds(const Room& room) {
    // SecondsOption returns none for a missing key as well as for 0, so the default has to be
    // applied first; a stored 0 passes on and stays off.
    if (const auto* value = room.Options.if_contains(fields::GraceSeconds);
        value == nullptr || value->is_null()) {
        return DefaultGraceSeconds;
    }
    return SecondsOption(room, fields::GraceSeconds, MinGraceSeconds, MaxGraceSeconds);
}

std::optional<std::int32_t> TurnSeconds(const Room& room) {
    return SecondsOption(room, fields::TurnSeconds, MinTurnSeconds, MaxTurnSeconds);
}

}  // namespace valskarn::model
