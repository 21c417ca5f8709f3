#pragma once
// The room's options beyond "Public", read and checked in one place: the write rules refuse a
// room whose options these functions cannot read, and the server's timers read them the same way.

#include <cstdint>
#include <optional>

#include "model/Room.hpp"

namespace valskarn::model {

// How long a seated player may be offline before the table moves on without them (the owner
// role passes on, a sit-in takes the seat). Absent: DefaultGraceSeconds. 0: off (none). Any
// other value lies in [MinGraceSeconds, MaxGraceSeconds]; anything else throws
// DocumentFormatError.
inline constexpr std::int32_t DefaultGraceSeconds = 60;
inline constexpr std::int32_t MinGraceSeconds = 10;
inline constexpr std::int32_t MaxGraceSeconds = 600;
std::optional<std::int32_t> GraceSeconds(const Room& room);

}  // namespace valskarn::model
