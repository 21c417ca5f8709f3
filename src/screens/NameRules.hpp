#pragma once
// The checks the home screen and the public list make before anything is sent: the display
// name (3 to 8 characters, counted in 16-bit text units as typed) and the room id (6
// characters), and the case change both screens apply to what they send.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/Localised.hpp"

namespace valskarn::screens {

enum class NameProblem { Empty, TooShort, TooLong };

// The length of UTF-8 text in UTF-16 code units (a character outside the basic plane counts
// two). Bytes that are not UTF-8 count one each.
std::size_t Utf16Length(std::string_view utf8);

// None when the name may be used.
std::optional<NameProblem> CheckDisplayName(std::string_view name);
// The message for a refused name in language `lang`.
std::string NameMessage(NameProblem problem, std::string_view lang);

// A room id as typed: exactly 6 letters or digits (A-Z, a-z, 0-9).
bool IsRoomIdShape(std::string_view text);
inline constexpr std::size_t RoomIdLength = 6;

// Upper case for the scripts players type names in (Latin, Greek, Cyrillic); other
// characters, Hangul and Arabic among them, have no case and stay as they are.
std::string ToUpperText(std::string_view utf8);

}  // namespace valskarn::screens
