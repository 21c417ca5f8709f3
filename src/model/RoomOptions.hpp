#pragma once
// The room's options that pace a table: how long a seat may stay empty before the table moves on
// without its player (the owner role passes on, a bot sits in), and how long a present player may
// take over a move. Both live under the room's Options and are written once, when the room is
// made; the write rules and the server's timers read them through these functions alone.

#include <cstdint>
#include <optional>

#include "model/Room.hpp"

namespace valskarn::model {

inline constexpr std::int32_t DefaultGraceSeconds = 60;
inline constexpr std::int32_t MinGraceSeconds = 10;
inline constexpr std::int32_t MaxGraceSeconds = 600;
inline constexpr std::int32_t MinTurnSeconds = 30;
inline constexpr std::int32_t MaxTurnSeconds = 120;

// How long a seated player may be offline before the owner role passes on and a bot plays their
// seat: 60 when the room says nothing, none when the room turned it off (0). Throws DocumentFormatError for a value that is
// no whole number of seconds or lies outside MinGraceSeconds..MaxGraceSeconds.
std::optional<std::int32_t> GraceSeconds(const Room& room);

// How long a present player may leave a due move before a bot makes that one move: off (none)
// unless the room sets it. Throws DocumentFormatError for a value that is no whole number of
// seconds or lies outside MinTurnSeconds..MaxTurnSeconds (0 is off).
std::optional<std::int32_t> TurnSeconds(const Room& room);

}  // namespace valskarn::model
