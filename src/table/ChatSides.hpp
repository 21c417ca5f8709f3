#pragma once
// What the table shows of each player's side, handed to the chat panel on the same screen so
// that a name in the talk says no more than the seats do.

#include <map>
#include <string>
#include <vector>

#include "chat/panel/SenderSide.hpp"
#include "model/Reveal.hpp"

namespace valskarn::table {

// The sides the local player sees, by user id, from the reveal of one snapshot: the own role,
// the seats marked evil, the evil side once the Merlin hunt shows it, every role at the end.
// Percival's two candidates are one of each side, so they show none.
std::map<std::string, chat::Side> SidesShown(const std::vector<model::SeatReveal>& reveals);

// A lookup over `sides` that owns its copy.
chat::SideOfUser SideLookup(std::map<std::string, chat::Side> sides);

}  // namespace valskarn::table
