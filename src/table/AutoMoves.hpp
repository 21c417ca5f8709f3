#pragma once
// The room owner's automatic moves, issued once per event. Renders repeat and one event can
// reach the screen in two snapshots before its move has landed, so each event is claimed when
// its move is issued; a move that failed gives its claim back so that the next snapshot still
// calling for it issues it again.

#include <cstdint>
#include <set>
#include <tuple>

#include "model/Phase.hpp"
#include "model/Room.hpp"

namespace valskarn::table {

// One event that calls for an automatic move: a rejected team (round and attempt), a finished
// round, or the hunt for Merlin.
struct AutoMoveEvent {
    model::MoveKind Move = model::MoveKind::NextRound;
    std::int32_t Round = 0;
    std::int32_t Attempt = 0;

    auto operator<=>(const AutoMoveEvent&) const = default;
};

// The event behind `move` in `room`.
AutoMoveEvent EventOf(model::MoveKind move, const model::Room& room);

class AutoMoves {
public:
    // True when the event has not been claimed yet; it is claimed from now on.
    bool Claim(const AutoMoveEvent& event) { return claimed_.insert(event).second; }
    // The event's move failed: the next snapshot that still calls for it issues it again.
    void Release(const AutoMoveEvent& event) { claimed_.erase(event); }
    // A new game brings new events.
    void Reset() { claimed_.clear(); }

private:
    std::set<AutoMoveEvent> claimed_;
};

}  // namespace valskarn::table
