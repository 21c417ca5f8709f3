#pragma once
// Who sees what of the roles at a table: one answer for the table screen's reveal, the bots and
// the server's per-recipient views, so that the three can never disagree.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Room.hpp"

namespace valskarn::model {

// What a viewer learns of one role at the table.
struct RoleSight {
    // The viewer sees the exact role: their own, or every role once the game is over.
    bool ShowsRole = false;
    // The viewer knows the seat is on the evil side.
    bool MarkedEvil = false;
    // The viewer sees the combined Merlin-or-Morgana picture (Percival's two candidates).
    bool Combined = false;

    bool operator==(const RoleSight&) const = default;
};

// The sight of a viewer holding `viewer` on a seat holding `seen`, during a game. `self` is true
// for the viewer's own seat. Marks of the viewer's own knowledge only; the end of the game and
// the Merlin hunt are added by RevealFor. `seen` may be a placeholder of a view (model/Hidden.hpp),
// which carries the marks itself.
RoleSight SightDuringGame(GameCharacter viewer, GameCharacter seen, bool self);

// One entry per Characters entry, in that order.
struct SeatReveal {
    std::string UserId;
    std::int32_t Character = 0;
    // The viewer's own seat.
    bool Own = false;
    RoleSight Sight;
    // The evil side is shown to everybody: the Assassin is hunting Merlin, or the game is over.
    bool SideShownToAll = false;
};

// What `viewerId` sees of every role in `room`. Empty outside a game. Throws RoomStateError when
// the viewer has no Characters entry or the phase cannot be derived.
std::vector<SeatReveal> RevealFor(const Room& room, const std::string& viewerId);

}  // namespace valskarn::model
