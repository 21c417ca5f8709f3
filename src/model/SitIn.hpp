#pragma once
// Who a user plays as at a table: a bot sitting in for a seat plays as that seat's player (it
// reads the room as that player and makes that player's moves); anyone else plays as themselves.

#include <algorithm>
#include <string_view>

#include "model/Room.hpp"

namespace valskarn::model {

// The seat `userId` sits in for; none when they sit in for nobody.
inline const Player* SeatSatInBy(const Room& room, std::string_view userId) {
    if (!room.Players || userId.empty()) {
        return nullptr;
    }
    const auto found = std::find_if(room.Players->begin(), room.Players->end(),
                                    [&](const Player& p) { return p.SitIn && *p.SitIn == userId; });
    return found == room.Players->end() ? nullptr : &*found;
}

// The user whose seat `userId` plays: the absent player's for a sit-in, otherwise `userId`.
inline std::string_view PlaysAs(const Room& room, std::string_view userId) {
    const auto* seat = SeatSatInBy(room, userId);
    return seat ? std::string_view(seat->UserId) : userId;
}

}  // namespace valskarn::model
