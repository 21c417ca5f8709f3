#pragma once
// Plays a scripted game through the services: at every step it reads the room document, derives
// the phase and the moves that are due, makes all of them at once from the devices whose moves
// they are, and waits for them. The script says, per round, how many teams are rejected before
// one is accepted and whether the accepted team passes its quest, and whom the Assassin names.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "game/DueMove.hpp"
#include "model/Phase.hpp"
#include "model/Room.hpp"
#include "rooms/RoomTestKit.hpp"

namespace valskarn::testing {

enum class Ending { GoodSideWins, EvilNamesMerlin, ThreeFailedBattles, FiveRejectedTeams };
std::string_view EndingName(Ending ending);

struct RoundPlan {
    std::int32_t rejectedTeams = 0;
    bool questPasses = true;
};

struct GameScript {
    std::vector<RoundPlan> rounds;
    bool assassinFindsMerlin = false;
    model::GameRoundStatus expected = model::GameRoundStatus::UNDEFINED;
    std::int32_t finalRound = 0;
    // Teams rejected over the whole game, i.e. the skips the owner counts.
    std::int32_t TotalRejections() const;
};
GameScript ScriptFor(Ending ending);

class GameDriver {
public:
    GameDriver(TestWorld& world, const Table& table, GameScript script);

    // Plays until the derived phase is a win for either side and returns it; throws when no move
    // is due in a phase that is not final, or after `maxSteps` steps.
    model::GameRoundStatus Play(std::int32_t maxSteps = 400);

    // The room as its players see it: the owner's view, with every player's own role taken
    // from their own view. That is all the moves need, and all a server sends.
    model::Room Current() const;
    // Every phase seen, one per step.
    const std::vector<model::GameRoundStatus>& Phases() const { return phases_; }

private:
    void MakeDueMoves(const model::Room& room);
    game::MoveChoice Choose(model::MoveKind move, const model::Room& room) const;
    std::vector<std::string> TeamFor(const model::Room& room) const;
    std::string MerlinGuess(const model::Room& room) const;
    const RoundPlan& PlanFor(const model::Room& room) const;

    TestWorld& world_;
    const Table& table_;
    GameScript script_;
    std::vector<model::GameRoundStatus> phases_;
};

}  // namespace valskarn::testing
