#pragma once
// What a chat panel may know of a sender's side: only what the screen under it already shows
// (the table's reveal for the local player), asked by the sender's user id. A screen that shows
// no sides gives no lookup, and the names stay plain.

#include <functional>
#include <optional>
#include <string>

#include "engine/Color.hpp"

namespace valskarn::chat {

enum class Side { Good, Evil };

// None where the screen shows nothing of that user's side.
using SideOfUser = std::function<std::optional<Side>(const std::string& userId)>;

// Names in the two sides' accents, after the sides' shapes: a ringed dot, a downward triangle.
inline constexpr engine::Color GoodSideName{94, 160, 220, 255};
inline constexpr engine::Color EvilSideName{246, 29, 29, 255};
inline constexpr const char* GoodSideMark = "markerGood";
inline constexpr const char* EvilSideMark = "markerEvil";

}  // namespace valskarn::chat
