/*
 * Plays whole games between bots on a room held in memory. A table deals the room from a seed,
 * gives each player a Mind, then repeats one step: the minds observe the room, the phase is worked
 * out from it, and that phase's move is written back, until a side has won. The phase is not
 * stored here, so each move must leave the room in a state that leads on to the next one. One
 * random engine supplies the deal and then the minds' seeds, so the order of its draws decides
 * which game a seed gives.
 */
#include "bots/Simulation.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include "game/Crown.hpp"
#include "model/FieldPaths.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"

namespace valskarn::bot {

namespace {

// The roles are shuffled before the crown is drawn; swapping the two would change the game a given
// seed deals. `players` must be at least 1, since front() and the range 0 to players - 1 both need
// a player.
model::Room DealGame(std::int32_t players, std::mt19937_64& random) {
    model::Room room;
    room.RoomId = "SIMULA";
    room.InGame = true;
    room.Players.emplace();
    for (std::int32_t i = 0; i < players; ++i) {
        const auto id = "u" + std::to_string(i);
        room.Players->push_back({"P" + std::to_string(i), id, true, true});
    }
    room.RoomOwner = room.Players->front();
    auto roles = model::RolesInPlay(players);
    std::shuffle(roles.begin(), roles.end(), random);
    const auto crown = std::uniform_int_distribution<std::int32_t>(0, players - 1)(random);
    auto& play = room.GamePlay.emplace();
    play.GameStarted = true;
    play.CurrentRound = 1;
    for (std::int32_t i = 0; i < players; ++i) {
        play.Characters.push_back({(*room.Players)[static_cast<std::size_t>(i)].UserId,
                                   static_cast<std::int32_t>(roles[static_cast<std::size_t>(i)]),
                                   i == crown});
    }
    // Rounds count from 1 and are stored up front, so raising CurrentRound is enough to enter the
    // next one.
    for (std::int32_t round = 1; round <= model::RoundsPerGame; ++round) {
        play.GameRounds[model::paths::RoundKey(round)] = model::GameRound{};
    }
    return room;
}

model::GameRound& Current(model::Room& room) {
    return room.GamePlay->GameRounds[model::paths::RoundKey(room.GamePlay->CurrentRound)];
}

class SimulatedTable {
public:
    // Members are initialised in the order they are declared, and random_ has to stand before
    // room_ because DealGame draws from it.
    SimulatedTable(std::int32_t players, Policy& policy, std::uint64_t seed)
        : policy_(policy), random_(seed), room_(DealGame(players, random_)) {
        for (const auto& player : *room_.Players) {
            minds_.emplace_back(random_());
            minds_.back().StartGame(room_, player.UserId);
        }
    }

    Ending Play() {
        // The bound turns a game that stops advancing into an exception instead of an endless
        // loop.
        for (int step = 0; step < 1000; ++step) {
            // Observing comes before the move because SkipTeam wipes a rejected team and its
            // votes, which the minds would otherwise miss.
            for (auto& mind : minds_) {
                mind.Observe(room_);
            }
            switch (model::getGameRoundStatus(room_)) {
                case model::GameRoundStatus::TEAM_SELCTION:
                    PickTeam();
                    break;
                case model::GameRoundStatus::TEAM_SELECT_FINISHED:
                    VoteOnTeam();
                    break;
                case model::GameRoundStatus::TEAM_SELECT_VOTE_FINISHED:
                    model::IsTeamRejected(room_) ? SkipTeam() : GoOnQuest();
                    break;
                case model::GameRoundStatus::ROUND_FINISHED:
                    room_.GamePlay->Characters = game::PassCrown(room_);
                    ++room_.GamePlay->CurrentRound;
                    break;
                // The crown moves first, so the policy is asked for its guess on a room where the
                // Assassin already holds it. MerlinSelected is what EndingOf reads later.
                case model::GameRoundStatus::MERLIN_SELECT:
                    room_.GamePlay->Characters = game::CrownToAssassin(room_);
                    room_.GamePlay->MerlinId = policy_.NameMerlin(MindOfRole(), room_);
                    room_.GamePlay->MerlinSelected = true;
                    break;
                case model::GameRoundStatus::GOOD_TEAM_WINS:
                case model::GameRoundStatus::BAD_TEAM_WINS:
                    return EndingOf(room_);
                default:
                    throw std::logic_error("A simulated game reached no phase");
            }
        }
        throw std::logic_error("A simulated game did not end");
    }

private:
    Mind& MindOf(const std::string& userId) {
        for (auto& mind : minds_) {
            if (mind.UserId() == userId) {
                return mind;
            }
        }
        throw std::logic_error("No bot plays " + userId);
    }
    Mind& MindOfRole() {
        return MindOf(model::CharacterOf(room_, model::GameCharacter::Assassin)->UserId);
    }

    void PickTeam() {
        const auto leader = model::CrownHolder(room_)->UserId;
        const auto size = model::getMaxPlayerRound(static_cast<std::int32_t>(room_.Players->size()),
                                                   room_.GamePlay->CurrentRound);
        auto& round = Current(room_);
        round.SelectedPlayers = policy_.ChooseTeam(MindOf(leader), room_, size);
        round.SelectFinished = true;
        // The leader's accept is entered with the pick itself; VoteOnTeam therefore skips the
        // leader and the policy is not asked for that vote.
        round.AcceptOrReject = model::VoteList{model::MakeVote(leader, true)};
    }

    void VoteOnTeam() {
        const auto leader = model::CrownHolder(room_)->UserId;
        // The votes gather in a copy and are stored together at the end. Writing them one by one
        // would show later voters what earlier ones chose.
        model::VoteList votes = *Current(room_).AcceptOrReject;
        // Every vote is made on the snapshot that shows the team, as at a real table.
        for (const auto& player : *room_.Players) {
            if (player.UserId != leader) {
                votes.push_back(
                    model::MakeVote(player.UserId, policy_.VoteTeam(MindOf(player.UserId), room_)));
            }
        }
        Current(room_).AcceptOrReject = std::move(votes);
    }

    // The round number stays and only SkipCount rises, so the same round starts again under a new
    // leader. The fifth rejection takes it from 4 to 5, which EndingOf reads as a lost game.
    void SkipTeam() {
        room_.GamePlay->Characters = game::PassCrown(room_);
        auto& round = Current(room_);
        round.AcceptOrReject.reset();
        round.PassFail.reset();
        round.SelectedPlayers.reset();
        round.SelectFinished = false;
        ++round.SkipCount;
    }

    void GoOnQuest() {
        model::VoteList votes;
        for (const auto& member : *Current(room_).SelectedPlayers) {
            votes.push_back(model::MakeVote(member, policy_.VoteQuest(MindOf(member), room_)));
        }
        Current(room_).PassFail = std::move(votes);
    }

    Policy& policy_;
    std::mt19937_64 random_;
    model::Room room_;
    std::vector<Mind> minds_;
};

}  // namespace

Ending SimulateGame(std::int32_t players, Policy& policy, std::uint64_t seed) {
    return SimulatedTable(players, policy, seed).Play();
}

WinRates SimulateGames(std::int32_t players, std::int32_t games, Policy& policy,
                       std::uint64_t seed) {
    // Game i runs on seed + i: seed 100 with three games uses 100, 101 and 102, so runs whose seed
    // ranges overlap deal the same tables again.
    WinRates rates;
    for (std::int32_t i = 0; i < games; ++i) {
        const auto ending = SimulateGame(players, policy, seed + static_cast<std::uint64_t>(i));
        ++rates.Games;
        ++rates.Endings[ending];
        if (GoodWins(ending)) {
            ++rates.GoodWins;
        }
    }
    return rates;
}

}  // namespace valskarn::bot
