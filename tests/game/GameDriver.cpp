/*
 * Plays a scripted game by looping over the stored room. Play reads a merged snapshot with
 * Current, derives the phase from it and hands the same snapshot to MakeDueMoves, which asks the
 * model what each seat owes and has Choose fill in the answer. Choose and its helpers work from
 * that snapshot and the script alone, so the driver itself remembers nothing but the phases seen.
 * The world and the table are held by reference and must outlive the driver.
 */
#include "game/GameDriver.hpp"

#include <algorithm>
#include <stdexcept>

#include "model/Rules.hpp"
#include "platform/CloudApp.hpp"

namespace valskarn::testing {

using model::GameRoundStatus;
using model::MoveKind;

std::string_view EndingName(Ending ending) {
    switch (ending) {
        case Ending::GoodSideWins:
            return "GoodSideWins";
        case Ending::EvilNamesMerlin:
            return "EvilNamesMerlin";
        case Ending::ThreeFailedBattles:
            return "ThreeFailedBattles";
        case Ending::FiveRejectedTeams:
            return "FiveRejectedTeams";
    }
    return "unknown";
}

// Each seat's view is a separate read, so the merged room is one consistent state only while no
// move is in flight. Play keeps to that, because MakeDueMoves waits for its whole batch before the
// next read.
model::Room GameDriver::Current() const {
    auto viewOf = [&](std::size_t seat) {
        auto store = platform::CloudApp::DefaultInstance(*table_.Devices.at(seat))->Documents();
        const auto snapshot =
            world_.Await(store->Collection("room").Document(table_.RoomId).GetSnapshotAsync());
        return snapshot.ToRoom();
    };
    auto room = viewOf(0);
    if (!room.GamePlay) {
        return room;
    }
    for (std::size_t seat = 1; seat < table_.Devices.size(); ++seat) {
        // A seat whose view lacks its own entry changes nothing; the role from seat 0's view then
        // stays.
        const auto own = model::CharacterOfUser(viewOf(seat), table_.UserIds[seat]);
        for (auto& entry : room.GamePlay->Characters) {
            if (own && entry.UserId == own->UserId) {
                entry.Character = own->Character;
            }
        }
    }
    return room;
}

// Stops at the shorter of finalRound and the plan list, so a finalRound beyond the plans reads
// nothing out of range. EvilNamesMerlin gives 0 + 0 + 2 = 2.
std::int32_t GameScript::TotalRejections() const {
    std::int32_t total = 0;
    for (std::int32_t round = 0; round < finalRound && round < std::ssize(rounds); ++round) {
        total += rounds[round].rejectedTeams;
    }
    return total;
}

// Each inner pair is rejectedTeams, then questPasses. The last number is the 1-based round in
// which the game ends, equal to the number of plans.
GameScript ScriptFor(Ending ending) {
    switch (ending) {
        case Ending::GoodSideWins:
            // One failed battle and a rejected team on the way; the Assassin misses.
            return {{{1, true}, {0, false}, {0, true}, {0, true}},
                    false,
                    GameRoundStatus::GOOD_TEAM_WINS,
                    4};
        case Ending::EvilNamesMerlin:
            return {{{0, true}, {0, true}, {2, true}}, true, GameRoundStatus::BAD_TEAM_WINS, 3};
        case Ending::ThreeFailedBattles:
            return {{{0, false}, {0, true}, {0, false}, {1, false}},
                    false,
                    GameRoundStatus::BAD_TEAM_WINS,
                    4};
        // The fifth rejection ends round 2, so the true in its plan is never used.
        case Ending::FiveRejectedTeams:
            return {{{0, true}, {5, true}}, false, GameRoundStatus::BAD_TEAM_WINS, 2};
    }
    throw std::logic_error("unknown ending");
}

GameDriver::GameDriver(TestWorld& world, const Table& table, GameScript script)
    : world_(world), table_(table), script_(std::move(script)) {}

// The phase is stored before the win check, so the winning phase is also the last entry of
// Phases(). A win caused by the last allowed batch needs one more step to be seen.
GameRoundStatus GameDriver::Play(std::int32_t maxSteps) {
    for (std::int32_t step = 0; step < maxSteps; ++step) {
        const auto room = Current();
        const auto phase = model::getGameRoundStatus(room);
        phases_.push_back(phase);
        if (phase == GameRoundStatus::GOOD_TEAM_WINS || phase == GameRoundStatus::BAD_TEAM_WINS) {
            return phase;
        }
        MakeDueMoves(room);
    }
    throw std::runtime_error("the game did not end in time");
}

void GameDriver::MakeDueMoves(const model::Room& room) {
    std::vector<Task<void>> moves;
    for (std::size_t seat = 0; seat < table_.Devices.size(); ++seat) {
        for (const auto move : model::DueMoves(room, table_.UserIds[seat])) {
            moves.push_back(game::MakeDueMove(table_.Game(seat), move, room, table_.UserIds[seat],
                                              Choose(move, room)));
        }
    }
    // Without this check a stuck game would reread the same room until maxSteps ran out, and the
    // error would not name the phase.
    if (moves.empty()) {
        throw std::runtime_error("no move is due in phase " +
                                 std::string(model::StatusName(model::getGameRoundStatus(room))));
    }
    // Waiting starts after the whole batch has been created; waiting inside the loop above would
    // make the moves run one by one.
    for (const auto& move : moves) {
        world_.Await(move);
    }
}

// The script's choice for a move; the mapping to service calls is the game's own.
game::MoveChoice GameDriver::Choose(MoveKind move, const model::Room& room) const {
    game::MoveChoice choice;
    switch (move) {
        case MoveKind::PickTeam:
            choice.Team = TeamFor(room);
            break;
        case MoveKind::VoteTeam:
            // All voters get the same answer. With two planned rejections, SkipCount 0 and 1 give
            // a reject and 2 gives an accept.
            choice.Vote = model::GetRound(room, room.GamePlay->CurrentRound).SkipCount >=
                          PlanFor(room).rejectedTeams;
            break;
        case MoveKind::VoteQuest:
            choice.Vote = PlanFor(room).questPasses;
            break;
        case MoveKind::NameMerlin:
            choice.MerlinGuess = MerlinGuess(room);
            break;
    }
    return choice;
}

// The team: as many players as the round takes, in seat order from the crown holder on.
std::vector<std::string> GameDriver::TeamFor(const model::Room& room) const {
    const auto& players = *room.Players;
    const auto n = static_cast<std::int32_t>(players.size());
    const auto holder = model::CrownHolder(room);
    // Stays at seat 0 when nobody holds the crown or the holder is not seated.
    std::int32_t start = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        if (holder && players[i].UserId == holder->UserId) {
            start = i;
        }
    }
    std::vector<std::string> team;
    const auto size = model::getMaxPlayerRound(n, room.GamePlay->CurrentRound);
    for (std::int32_t i = 0; i < size; ++i) {
        // The modulo wraps past the last seat: with n = 5, start = 4 and size = 2 the team is
        // seats 4 and 0.
        team.push_back(players[(start + i) % n].UserId);
    }
    return team;
}

// Needs the roles that Current merges in; value() throws if nobody in the room has the wanted
// role.
std::string GameDriver::MerlinGuess(const model::Room& room) const {
    if (script_.assassinFindsMerlin) {
        return model::CharacterOf(room, model::GameCharacter::Merlin).value().UserId;
    }
    return model::CharacterOf(room, model::GameCharacter::Servent1).value().UserId;
}

// Rounds count from 1 and plans from 0, so round 1 reads rounds[0]. The reference points into
// script_ and lives as long as the driver.
const RoundPlan& GameDriver::PlanFor(const model::Room& room) const {
    const auto round = room.GamePlay->CurrentRound;
    if (round < 1 || round > std::ssize(script_.rounds)) {
        throw std::runtime_error("the script has no plan for round " + std::to_string(round));
    }
    return script_.rounds[round - 1];
}

}  // namespace valskarn::testing
