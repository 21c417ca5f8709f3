/*
 * Carries a game's record forward from one state of the room to the next. RecordAfter copies the
 * earlier room's record, then reads the later room for the current team and its votes, finished
 * battles, the Assassin's pick and the ending. Each step first checks what the record already
 * holds, so feeding the result back with the same room adds nothing. Once an ending is set, the
 * record takes no further facts.
 */
#include "model/GameRecordUpdate.hpp"

#include <algorithm>

#include "model/FieldPaths.hpp"
#include "model/Phase.hpp"
#include "model/Rules.hpp"

namespace valskarn::model {

namespace {

std::int32_t TableSize(const Room& room) {
    return room.Players ? static_cast<std::int32_t>(room.Players->size()) : 0;
}

// Round and attempt together identify a proposal. The pointer goes into Teams, so adding a team
// can invalidate it.
TeamProposal* FindProposal(GameRecord& record, std::int32_t round, std::int32_t attempt) {
    const auto found = std::find_if(
        record.Teams.begin(), record.Teams.end(),
        [&](const TeamProposal& team) { return team.Round == round && team.Attempt == attempt; });
    return found == record.Teams.end() ? nullptr : &*found;
}

bool HasBattle(const GameRecord& record, std::int32_t round) {
    return std::any_of(record.Battles.begin(), record.Battles.end(),
                       [&](const BattleResult& battle) { return battle.Round == round; });
}

// Only the current round's team can be new: earlier rounds were recorded as they were played.
void RecordCurrentTeam(const Room& room, GameRecord& record) {
    const std::int32_t round = room.GamePlay->CurrentRound;
    const GameRound& stored = GetRound(room, round);
    if (!stored.SelectFinished || !stored.SelectedPlayers) {
        return;
    }
    // SkipCount counts the round's rejected teams: with 1 rejected, this is attempt 2.
    const std::int32_t attempt = stored.SkipCount + 1;
    auto* proposal = FindProposal(record, round, attempt);
    // A confirmed team is added at once without votes; a later commit finds the same entry and
    // fills them in.
    if (proposal == nullptr) {
        const auto crown = CrownHolder(room);
        record.Teams.push_back({round,
                                attempt,
                                crown ? crown->UserId : std::string(),
                                *stored.SelectedPlayers,
                                {},
                                false});
        proposal = &record.Teams.back();
    }
    const auto count = CountVotes(stored.AcceptOrReject);
    // Votes are copied once, and only when the whole table has voted, so a partial count never
    // shows in the record.
    if (!proposal->Votes.empty() || count.Total != TableSize(room)) {
        return;
    }
    for (const auto& element : *stored.AcceptOrReject) {
        proposal->Votes.insert(element.begin(), element.end());
    }
    // Accepting needs a strict majority: 2 against of 5 passes (2 < 3), while 3 against of 6 is a
    // tie and fails.
    proposal->Accepted = count.Against < count.Total - count.Against;
}

void RecordBattles(const Room& room, GameRecord& record) {
    // Starts from round 1 each time, so a finished round not yet recorded is still picked up;
    // HasBattle prevents duplicates.
    for (std::int32_t round = 1; round <= room.GamePlay->CurrentRound; ++round) {
        if (HasBattle(record, round) || !IsRoundFinished(room, round)) {
            continue;
        }
        const GameRound& stored = GetRound(room, round);
        record.Battles.push_back({round,
                                  stored.SelectedPlayers.value_or(std::vector<std::string>{}),
                                  CountVotes(stored.PassFail).Against, IsRoundPassed(room, round)});
    }
}

GameEndReason ReasonOf(const Room& room) {
    const auto& game = *room.GamePlay;
    // The fifth rejected team of a round ends the game, as the phase has it.
    if (GetRound(room, game.CurrentRound).SkipCount > 4) {
        return GameEndReason::FiveTeamsRejected;
    }
    if (getGoodTeamPassCount(room) >= 3) {
        // If no Merlin was dealt, the reason falls to SeerMissed.
        const auto seer = CharacterOf(room, GameCharacter::Merlin);
        return seer && game.MerlinId == seer->UserId ? GameEndReason::SeerNamed
                                                     : GameEndReason::SeerMissed;
    }
    return GameEndReason::ThreeBattlesFailed;
}

void RecordEnding(const Room& room, GameRoundStatus status, GameRecord& record) {
    if (record.Ending ||
        (status != GameRoundStatus::GOOD_TEAM_WINS && status != GameRoundStatus::BAD_TEAM_WINS)) {
        return;
    }
    // Roles are copied only along with the ending, so a running game's record doesn't give them
    // away.
    record.Ending = GameEnding{status == GameRoundStatus::GOOD_TEAM_WINS, ReasonOf(room)};
    for (const auto& entry : room.GamePlay->Characters) {
        record.Roles[entry.UserId] = entry.Character;
    }
}

}  // namespace

std::optional<GameRecord> RecordAfter(const Room& before, const Room& after) {
    // A game that began without a record never gains one midway.
    if (!before.GamePlay || !before.GamePlay->Record) {
        return std::nullopt;
    }
    GameRecord record = *before.GamePlay->Record;
    if (!after.InGame || !after.GamePlay || record.Ending) {
        return record;
    }
    RecordCurrentTeam(after, record);
    RecordBattles(after, record);
    const auto& game = *after.GamePlay;
    // MerlinId alone may still change; it counts as the pick once MerlinSelected is set.
    if (game.MerlinSelected && game.MerlinId && !record.AssassinPick) {
        record.AssassinPick = game.MerlinId;
    }
    RecordEnding(after, getGameRoundStatus(after), record);
    return record;
}

GameRecord StoppedRecord(GameRecord record) {
    // An ending already recorded keeps its winner and reason.
    if (!record.Ending) {
        record.Ending = GameEnding{false, GameEndReason::Stopped};
    }
    return record;
}

}  // namespace valskarn::model
