#pragma once
// Moves the server makes itself, in the same commit as the write that calls for them.

#include <boost/json/object.hpp>
#include <optional>

namespace valskarn::server::rules {

// The room after the server's moves that fall due in it, or none when none does: counting a
// rejected team (with the crown passed on), opening the next round after a finished one, and the
// crown going to the Assassin once the Merlin hunt begins. No player owns these moves, so a table
// must not wait on any one phone to make them; made here, in the first seat's name, they land in
// the very commit that calls for them, and no client ever sees them due.
std::optional<boost::json::object> AfterServerMoves(const boost::json::object& room);

}  // namespace valskarn::server::rules
