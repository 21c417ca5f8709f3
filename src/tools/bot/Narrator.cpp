/*
 * Turns a stream of room snapshots into a running text account, writing each fact of a game once
 * however often a snapshot repeats it. Observe is the way in: the first usable in-game snapshot
 * resets what has been told, then every such snapshot goes through the record and after it the
 * crown. The told sets and flags are the memory between calls: a key is inserted as its line is
 * written, and a failed insert means the line is already out. The private methods dereference
 * GamePlay and Players unchecked, so they rely on the null test in Observe.
 */
#include "tools/bot/Narrator.hpp"

#include "model/Phase.hpp"
#include "model/Rules.hpp"

namespace valskarn::bot {

using model::GameRoundStatus;

namespace {

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// added later. Unknown and values outside the enum both end at the last return.
std::string_view ReasonText(model::GameEndReason reason) {
    switch (reason) {
        case model::GameEndReason::ThreeBattlesFailed:
            return "three battles failed";
        case model::GameEndReason::FiveTeamsRejected:
            return "five teams rejected";
        case model::GameEndReason::SeerNamed:
            return "the Assassin named Merlin";
        case model::GameEndReason::SeerMissed:
            return "Merlin survived the hunt";
        case model::GameEndReason::Stopped:
            return "stopped";
        case model::GameEndReason::Unknown:
            break;
    }
    return "unknown";
}

}  // namespace

void Narrator::Observe(const model::Room& room) {
    if (!room.InGame) {
        if (inGame_) {
            out_ << "-- back in the lobby\n";
        }
        inGame_ = false;
        return;
    }
    // This test comes before inGame_ is set, so an incomplete snapshot leaves the state alone and
    // the game header waits for the first one that has both parts.
    if (!room.GamePlay || !room.Players) {
        return;
    }
    if (!inGame_) {
        inGame_ = true;
        TellGameStart(room);
    }
    // What the last move settled comes before the crown it hands on.
    if (room.GamePlay->Record) {
        TellRecord(room, *room.GamePlay->Record);
    }
    TellCrown(room);
    out_.flush();
}

void Narrator::TellGameStart(const model::Room& room) {
    ++game_;
    // The keys are only round and attempt numbers, which recur in every game. Left uncleared,
    // battle 1 of the second game would count as already told.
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

void Narrator::TellCrown(const model::Room& room) {
    const auto round = room.GamePlay->CurrentRound;
    const auto& current = model::GetRound(room, round);
    const Attempt attempt{round, current.SkipCount};
    const auto crown = model::CrownHolder(room);
    // The insert stands last in the condition on purpose: an attempt is marked as told only when
    // the phase is right and a crown holder is known. Put earlier, it would use up the key on a
    // snapshot that prints nothing.
    if (model::getGameRoundStatus(room) == GameRoundStatus::TEAM_SELCTION && crown &&
        toldCrown_.insert(attempt).second) {
        out_ << "Battle " << round << ", team " << current.SkipCount + 1
             << " of 5: " << NameOf(room, crown->UserId) << " holds the crown and picks "
             << model::getMaxPlayerRound(static_cast<std::int32_t>(room.Players->size()), round)
             << "\n";
    }
}

void Narrator::TellRecord(const model::Room& room, const model::GameRecord& record) {
    const auto n = static_cast<std::int32_t>(room.Players->size());
    // A snapshot adds one fact at a time, so they come out in the order they were played.
    for (const auto& team : record.Teams) {
        const Attempt attempt{team.Round, team.Attempt};
        if (toldTeam_.insert(attempt).second) {
            out_ << "  team: " << Names(room, team.Team) << " (picked by "
                 << NameOf(room, team.Crown) << ")\n";
        }
        // Votes have a set of their own because a team can be on record before its votes are.
        // While Votes is empty nothing is inserted, so a later snapshot can still print them,
        // without the team line being repeated.
        if (!team.Votes.empty() && toldVotes_.insert(attempt).second) {
            TellVotes(room, team);
        }
    }
    std::int32_t passed = 0;
    for (const auto& result : record.Battles) {
        // Counted before the skip below, so battles already told still add to the sum. With
        // battles 1 and 2 passed and told and battle 3 newly failed, the new line ends in "good
        // side 2 passed".
        passed += result.Passed ? 1 : 0;
        if (!toldBattles_.insert(result.Round).second) {
            continue;
        }
        out_ << "  battle " << result.Round << (result.Passed ? " PASSED" : " FAILED") << " with "
             << result.Fails << " fail" << (result.Fails == 1 ? "" : "s") << " ("
             << model::FailsNeeded(n, result.Round) << " needed to fail); good side " << passed
             << " passed\n";
    }
    TellMerlinHunt(room);
    TellEnding(room, record);
}

void Narrator::TellVotes(const model::Room& room, const model::TeamProposal& team) {
    std::int32_t accepts = 0;
    out_ << "  votes:";
    // In seat order, as the table shows them.
    for (const auto& player : *room.Players) {
        const auto vote = team.Votes.find(player.UserId);
        // A player with no entry in Votes is left out of the line instead of being shown as a
        // rejection.
        if (vote == team.Votes.end()) {
            continue;
        }
        accepts += vote->second ? 1 : 0;
        out_ << " " << player.Name << (vote->second ? "+" : "-");
    }
    const auto rejects = static_cast<std::int32_t>(team.Votes.size()) - accepts;
    out_ << " -> " << (team.Accepted ? "accepted" : "rejected") << " " << accepts << "-" << rejects;
    if (!team.Accepted) {
        out_ << " (skip track " << team.Attempt << " of 5)";
    }
    out_ << "\n";
}

void Narrator::TellMerlinHunt(const model::Room& room) {
    // The phase alone triggers this line, not the record, and the flag keeps it to one line while
    // the phase lasts.
    if (toldMerlinHunt_ || model::getGameRoundStatus(room) != GameRoundStatus::MERLIN_SELECT) {
        return;
    }
    toldMerlinHunt_ = true;
    const auto assassin = model::CharacterOf(room, model::GameCharacter::Assassin);
    out_ << "The good side has won three battles; the Assassin"
         << (assassin ? " (" + NameOf(room, assassin->UserId) + ")" : std::string())
         << " must name Merlin\n";
}

void Narrator::TellEnding(const model::Room& room, const model::GameRecord& record) {
    // A stopped game gets no closing line and no roles; the return to the lobby is what Observe
    // reports for it.
    if (toldEnding_ || !record.Ending || record.Ending->Reason == model::GameEndReason::Stopped) {
        return;
    }
    toldEnding_ = true;
    if (record.AssassinPick) {
        out_ << "The Assassin names " << NameOf(room, *record.AssassinPick) << "\n";
    }
    out_ << "=== Game " << game_ << " over: the " << (record.Ending->GoodWins ? "good" : "evil")
         << " side wins (" << ReasonText(record.Ending->Reason) << ") ===\n";
    out_ << "roles:";
    for (const auto& player : *room.Players) {
        // Looked up with find so that a player missing from Roles shows as "?" and the const map
        // is left as it is.
        const auto role = record.Roles.find(player.UserId);
        out_ << " " << player.Name << "="
             << (role != record.Roles.end()
                     ? model::CharacterName(static_cast<model::GameCharacter>(role->second))
                     : "?");
    }
    out_ << "\n";
}

std::string Narrator::NameOf(const model::Room& room, const std::string& userId) const {
    for (const auto& player : *room.Players) {
        if (player.UserId == userId) {
            return player.Name;
        }
    }
    // An empty id means that no user was set; any other id that matches no seated player gets the
    // second text. Neither case throws, so a line is still completed.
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
