#pragma once
// Moves the server makes itself, in the same commit as the write that calls for them.

#include <boost/json/object.hpp>

namespace valskarn::server::rules {

// Gives the crown to the Assassin once the Merlin hunt begins. The move needs to know who the
// Assassin is, which the owner's client no longer sees in its view when the hunt begins; made
// here, the owner's client finds nothing to do. True when the crown moved; a room that is not
// hunting Merlin, or whose Assassin holds the crown, is left as it is.
bool GiveCrownToAssassinWhenDue(boost::json::object& room);

}  // namespace valskarn::server::rules
