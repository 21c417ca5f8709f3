/*
 * Turns a stream of room snapshots into a printed account of each game. Observe is the way in: it
 * tracks whether a game is on, announces a new one, then lets each Tell method compare the
 * snapshot with what has been told already. Snapshots may repeat the same facts, so the told sets
 * and flags let each fact through once per game. TellGameStart clears them all, and must run
 * before the others in a new game.
 */
#include "tools/bot/Narrator.hpp"

#include "bots/Stats.hpp"
#include "model/Phase.hpp"
#include "model/Rules.hpp"

namespace valskarn::bot {

using model::GameRoundStatus;

void Narrator::Observe(const model::Room& room) {
    if (!room.InGame) {
        if (inGame_) {
            out_ << "-- back in the lobby\n";
        }
        inGame_ = false;
        return;
    }
    // A snapshot without the game or its players is skipped before inGame_ changes, so the start
    // is still announced on the first complete one. The methods below rely on this check when they
    // dereference both.
    if (!room.GamePlay || !room.Players) {
        return;
    }
    if (!inGame_) {
        inGame_ = true;
        TellGameStart(room);
    }
    // The order matters when one snapshot brings several news at once: votes come before the
    // battle's outcome, and that before the ending.
    TellPhase(room);
    TellFinishedBattles(room);
    TellMerlinHunt(room);
    TellEnding(room);
    out_.flush();
}

void Narrator::TellGameStart(const model::Room& room) {
    ++game_;
    // The sets are keyed by round, so keys left from the last game would silence the same rounds
    // of this one.
    toldCrown_.clear();
    toldTeam_.clear();
    toldVotes_.clear();
    toldBattles_.clear();
    toldMerlinHunt_ = false;
    toldEnding_ = false;
    const auto n = static_cast<std::int32_t>(room.Players->size());
    out_ << "=== Game " << game_ << " in room " << room.RoomId << ": " << n << " players";
    if (const auto sides = model::GetSideCounts(n)) {
        out_ << " (" << sides->Good << " good, " << sides->Evil << " evil)";
    }
    out_ << "; team sizes";
    for (std::int32_t round = 1; round <= 5; ++round) {
        out_ << " " << model::getMaxPlayerRound(n, round);
    }
    out_ << " ===\n";
}

void Narrator::TellPhase(const model::Room& room) {
    const auto round = room.GamePlay->CurrentRound;
    const auto& current = model::GetRound(room, round);
    // A rejected team keeps the round but raises SkipCount, so the pair names one proposal. The
    // second proposal of battle 3 is {3, 1} and prints as team 2 of 5.
    const Attempt attempt{round, current.SkipCount};
    const auto phase = model::getGameRoundStatus(room);
    const auto crown = model::CrownHolder(room);
    // The insert stands last in the condition, so an attempt is marked as told only when the line
    // is really printed. The team and vote checks below work the same way.
    if (phase == GameRoundStatus::TEAM_SELCTION && crown && toldCrown_.insert(attempt).second) {
        out_ << "Battle " << round << ", team " << current.SkipCount + 1
             << " of 5: " << NameOf(room, crown->UserId) << " holds the crown and picks "
             << model::getMaxPlayerRound(static_cast<std::int32_t>(room.Players->size()), round)
             << "\n";
    }
    if (current.SelectFinished && current.SelectedPlayers && toldTeam_.insert(attempt).second) {
        out_ << "  team: " << Names(room, *current.SelectedPlayers) << "\n";
    }
    const auto n = std::ssize(*room.Players);
    // Votes are held back until there is one entry per player: at a table of 5, four entries print
    // nothing.
    if (current.AcceptOrReject && std::ssize(*current.AcceptOrReject) == n &&
        toldVotes_.insert(attempt).second) {
        const auto count = model::CountVotes(current.AcceptOrReject);
        out_ << "  votes:";
        for (const auto& element : *current.AcceptOrReject) {
            for (const auto& [voter, accept] : element) {
                out_ << " " << NameOf(room, voter) << (accept ? "+" : "-");
            }
        }
        // A tie rejects the team. With 6 votes and 3 against, 3 >= 3 prints "rejected 3-3"; with 5
        // votes and 2 against, 2 >= 3 is false and it prints "accepted 3-2".
        const bool rejected = count.Against >= count.Total - count.Against;
        out_ << " -> " << (rejected ? "rejected" : "accepted") << " " << count.Total - count.Against
             << "-" << count.Against;
        if (rejected) {
            out_ << " (skip track " << current.SkipCount + 1 << " of 5)";
        }
        out_ << "\n";
    }
}

void Narrator::TellFinishedBattles(const model::Room& room) {
    const auto n = static_cast<std::int32_t>(room.Players->size());
    // Looks at every round up to the current one, because a snapshot may already have moved on to
    // the next battle when the last one's result is first seen.
    for (std::int32_t round = 1; round <= room.GamePlay->CurrentRound; ++round) {
        if (toldBattles_.contains(round) || !model::IsRoundFinished(room, round)) {
            continue;
        }
        toldBattles_.insert(round);
        // In the PassFail votes, those counted as Against are the fail cards.
        const auto fails = model::CountVotes(model::GetRound(room, round).PassFail).Against;
        out_ << "  battle " << round << (model::IsRoundPassed(room, round) ? " PASSED" : " FAILED")
             << " with " << fails << " fail" << (fails == 1 ? "" : "s") << " ("
             << model::FailsNeeded(n, round) << " needed to fail); good side "
             << model::getGoodTeamPassCount(room) << " passed\n";
    }
}

void Narrator::TellMerlinHunt(const model::Room& room) {
    if (toldMerlinHunt_ || model::getGameRoundStatus(room) != GameRoundStatus::MERLIN_SELECT) {
        return;
    }
    toldMerlinHunt_ = true;
    const auto assassin = model::CharacterOf(room, model::GameCharacter::Assassin);
    // If no player is found for the Assassin, the sentence is printed without a name.
    out_ << "The good side has won three battles; the Assassin"
         << (assassin ? " (" + NameOf(room, assassin->UserId) + ")" : std::string())
         << " must name Merlin\n";
}

void Narrator::TellEnding(const model::Room& room) {
    const auto phase = model::getGameRoundStatus(room);
    if (toldEnding_ ||
        (phase != GameRoundStatus::GOOD_TEAM_WINS && phase != GameRoundStatus::BAD_TEAM_WINS)) {
        return;
    }
    toldEnding_ = true;
    const auto& play = *room.GamePlay;
    // The naming is told only if it took place, since a game can also end without it. A missing id
    // becomes an empty one, which NameOf prints as "nobody".
    if (play.MerlinSelected) {
        out_ << "The Assassin names " << NameOf(room, play.MerlinId.value_or("")) << "\n";
    }
    const auto ending = EndingOf(room);
    out_ << "=== Game " << game_ << " over: the " << (GoodWins(ending) ? "good" : "evil")
         << " side wins (" << EndingName(ending) << ") ===\n";
    out_ << "roles:";
    for (const auto& player : *room.Players) {
        // Roles are printed only here, once the game is decided. A player without a character
        // entry shows as "?".
        const auto entry = model::CharacterOfUser(room, player.UserId);
        out_ << " " << player.Name << "="
             << (entry ? model::CharacterName(static_cast<model::GameCharacter>(entry->Character))
                       : "?");
    }
    out_ << "\n";
}

// Needs room.Players to be set, which Observe has checked. An id that matches no player gives
// "nobody" if empty and "a stranger" otherwise, so a line can always be printed.
std::string Narrator::NameOf(const model::Room& room, const std::string& userId) const {
    for (const auto& player : *room.Players) {
        if (player.UserId == userId) {
            return player.Name;
        }
    }
    return userId.empty() ? "nobody" : "a stranger";
}

std::string Narrator::Names(const model::Room& room, const std::vector<std::string>& ids) const {
    std::string names;
    for (const auto& id : ids) {
        names += (names.empty() ? "" : ", ") + NameOf(room, id);
    }
    return names;
}

}  // namespace valskarn::bot
