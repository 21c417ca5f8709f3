#pragma once
// Passing the crown: from the current holder to the next seat in Players order, wrapping from
// the last seat to the owner's, as the moves that pass it define it. Pure functions on a Room;
// no I/O.

#include <stdexcept>
#include <vector>

#include "model/Room.hpp"

namespace valskarn::game {

// A Characters or Players entry a move needs is missing.
class LookupError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// The room's Characters with the crown moved to the seat after the current holder. A holder
// missing from Players hands the crown to position 0. Throws LookupError when nobody holds the
// crown, Players is empty, or the next player has no Characters entry.
std::vector<model::CharacterPlayerMap> PassCrown(const model::Room& room);

// The room's Characters with the crown on the Assassin; throws LookupError when none is dealt.
std::vector<model::CharacterPlayerMap> CrownToAssassin(const model::Room& room);

}  // namespace valskarn::game
