#pragma once
// A due move (model::DueMoves) made through the game service: the calls each kind of move takes,
// written once for every player that is not a screen (the bots, the tests' scripted tables).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Task.hpp"
#include "game/GameOperations.hpp"
#include "model/Phase.hpp"
#include "model/Room.hpp"

namespace valskarn::game {

// What the player decided; each move reads only its own field.
struct MoveChoice {
    std::vector<std::string> Team;  // PickTeam: the user ids sent on the battle
    bool Vote = true;               // VoteTeam: accept; VoteQuest: pass
    std::string MerlinGuess;        // NameMerlin: the user id the Assassin names
};

// Makes `move` as `userId` on `room`, the snapshot in which it fell due. Picking writes the team
// and then confirms it; naming Merlin points and then confirms.
Task<void> MakeDueMove(std::shared_ptr<GameOperations> game, model::MoveKind move, model::Room room,
                       std::string userId, MoveChoice choice);

// How many service calls MakeDueMove makes for `move`.
std::int32_t ServiceCallsOf(model::MoveKind move);

}  // namespace valskarn::game
