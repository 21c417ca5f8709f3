#include "model/RoomOptions.hpp"

#include <algorithm>
#include <string>

#include "model/FieldPaths.hpp"
#include "model/RoomJson.hpp"

namespace valskarn::model {

std::optional<std::int32_t> GraceSeconds(const Room& room) {
    const auto* value = room.Options.if_contains(fields::GraceSeconds);
    if (value == nullptr || value->is_null()) {
        return DefaultGraceSeconds;
    }
    const std::string what = "Options." + std::string(fields::GraceSeconds);
    if (!value->is_int64() && !value->is_uint64()) {
        throw DocumentFormatError(what + " is a whole number of seconds");
    }
    const auto seconds = value->is_int64() ? value->get_int64()
                                           : static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                 value->get_uint64(), MaxGraceSeconds + 1));
    if (seconds == 0) {
        return std::nullopt;
    }
    if (seconds < MinGraceSeconds || seconds > MaxGraceSeconds) {
        throw DocumentFormatError(what + " is 0 (off) or " + std::to_string(MinGraceSeconds) +
                                  " to " + std::to_string(MaxGraceSeconds));
    }
    return static_cast<std::int32_t>(seconds);
}

}  // namespace valskarn::model
