#pragma once
// Moves the server makes itself, in the same commit as the write that calls for them.

#include <boost/json/object.hpp>
#include <optional>

namespace valskarn::server::rules {

// The room after the server's moves that fall due in it, or none when none does. Today that is
// the crown going to the Assassin once the Merlin hunt begins: the move needs to know who the
// Assassin is, which the owner's client no longer sees in its view when the hunt begins; made
// here, in the owner's name, the owner's client finds nothing to do.
std::optional<boost::json::object> AfterServerMoves(const boost::json::object& room);

}  // namespace valskarn::server::rules
