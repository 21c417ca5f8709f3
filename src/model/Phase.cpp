/*
 * Derives the phase of a game from a room document and, from the phase, the moves a given user
 * still owes. getGameRoundStatus tests the lobby, the skip limit and a decided game in that order,
 * then falls back to the progress of the current round. DueMoves switches on that result and adds
 * the crown, the seats and the votes already cast. Nothing is cached or changed here, so an answer
 * holds for the room exactly as passed in. A game that lacks data a step needs raises
 * RoomStateError, while the character lookups give an empty optional instead.
 */
#include "model/Phase.hpp"

#include <algorithm>
#include <array>

#include "model/FieldPaths.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"

namespace valskarn::model {

namespace {

std::int32_t PlayerCount(const Room& room) {
    return room.Players ? static_cast<std::int32_t>(room.Players->size()) : 0;
}

std::int32_t ListSize(const std::optional<VoteList>& votes) {
    return votes ? static_cast<std::int32_t>(votes->size()) : 0;
}

bool HoldsAgainst(const VoteElement& element) {
    return std::any_of(element.begin(), element.end(),
                       [](const auto& entry) { return !entry.second; });
}

// The reference points into `room`, so it lasts no longer than the room does. Code that may run in
// the lobby must test GamePlay itself, as FindCharacter does.
const GamePlay& RequireGamePlay(const Room& room) {
    if (!room.GamePlay) {
        throw RoomStateError(
            "Room \"" + room.RoomId + "\"" +
            (room.InGame ? " is in a game but has no GamePlay" : " has no GamePlay"));
    }
    return *room.GamePlay;
}

const GameRound& CurrentRound(const Room& room) {
    return GetRound(room, RequireGamePlay(room).CurrentRound);
}

bool IsSeated(const Room& room, const std::string& userId) {
    return room.Players && std::any_of(room.Players->begin(), room.Players->end(),
                                       [&](const Player& p) { return p.UserId == userId; });
}

bool Contains(const std::optional<std::vector<std::string>>& ids, const std::string& userId) {
    return ids && std::find(ids->begin(), ids->end(), userId) != ids->end();
}

// Returns a copy of the first match. A missing GamePlay gives an empty result and not an
// exception, which lets DueMoves ask for the crown before it knows whether a game is running.
template <typename Predicate>
std::optional<CharacterPlayerMap> FindCharacter(const Room& room, Predicate matches) {
    if (!room.GamePlay) {
        return std::nullopt;
    }
    const auto& characters = room.GamePlay->Characters;
    const auto found = std::find_if(characters.begin(), characters.end(), matches);
    if (found == characters.end()) {
        return std::nullopt;
    }
    return *found;
}

// The result once the Assassin has confirmed a pick: evil wins when the pick is Merlin.
GameRoundStatus MerlinPickResult(const Room& room) {
    const auto merlin = CharacterOf(room, GameCharacter::Merlin);
    if (!merlin) {
        throw RoomStateError("Room \"" + room.RoomId +
                             "\" has no Merlin entry in GamePlay.Characters");
    }
    // A confirmed pick without a MerlinId counts as a miss, so good wins.
    const auto& merlinId = room.GamePlay->MerlinId;
    return (merlinId && *merlinId == merlin->UserId) ? GameRoundStatus::BAD_TEAM_WINS
                                                     : GameRoundStatus::GOOD_TEAM_WINS;
}

// The result of a decided game, or none while it is still open. GamePlay must be present, which
// getGameRoundStatus ensures by calling CurrentRound first.
std::optional<GameRoundStatus> WinTest(const Room& room) {
    const GamePlay& gamePlay = *room.GamePlay;
    const std::int32_t round = gamePlay.CurrentRound;
    // Either side needs three rounds, so the rounds cannot decide the game before round 3.
    if (round < 3) {
        return std::nullopt;
    }
    const std::int32_t passed = getGoodTeamPassCount(room);
    // Three passed rounds do not end the game: the status stays MERLIN_SELECT until MerlinSelected
    // is set, and then the pick decides.
    if (passed >= 3) {
        return gamePlay.MerlinSelected ? MerlinPickResult(room) : GameRoundStatus::MERLIN_SELECT;
    }
    // With the current round finished, round - passed is the number of failed rounds: round 4 with
    // one pass gives 3, and evil wins. While round 4 is still being played, the same sum would
    // count it as failed, hence the IsRoundFinished test.
    if (IsRoundFinished(room, round) && round - passed > 2) {
        return GameRoundStatus::BAD_TEAM_WINS;
    }
    return std::nullopt;
}

GameRoundStatus RoundProgress(const Room& room, const GameRound& round) {
    const std::int32_t total = PlayerCount(room);
    if (!round.SelectFinished) {
        return GameRoundStatus::TEAM_SELCTION;
    }
    // The count must match exactly: at a table of 5, four votes leave the phase at
    // TEAM_SELECT_FINISHED and the fifth moves it on.
    const bool everyoneVoted = round.AcceptOrReject && ListSize(round.AcceptOrReject) == total;
    if (everyoneVoted && IsRoundFinished(room, room.GamePlay->CurrentRound)) {
        return GameRoundStatus::ROUND_FINISHED;
    }
    if (!round.AcceptOrReject) {
        return GameRoundStatus::TEAM_SELECT_FINISHED;
    }
    // Reached for accepted and rejected teams alike; IsTeamRejected tells them apart.
    if (everyoneVoted) {
        return GameRoundStatus::TEAM_SELECT_VOTE_FINISHED;
    }
    return GameRoundStatus::TEAM_SELECT_FINISHED;
}

// Seat numbers per table size, positions in Players order.
const std::array<std::vector<std::int32_t>, 10> SeatsByTableSize = {{
    {1},
    {1, 9},
    {1, 9, 13},
    {1, 5, 9, 13},
    {1, 5, 9, 11, 15},
    {1, 3, 7, 9, 11, 15},
    {1, 3, 7, 9, 11, 13, 15},
    {1, 3, 5, 7, 9, 11, 13, 15},
    {1, 3, 5, 7, 9, 10, 12, 14, 16},
    {1, 2, 4, 6, 8, 9, 10, 12, 14, 16},
}};

void AddMerlinSelectMoves(const Room& room, const std::string& userId,
                          std::vector<MoveKind>& moves) {
    const auto assassin = CharacterOf(room, GameCharacter::Assassin);
    if (!assassin) {
        throw RoomStateError("Room \"" + room.RoomId +
                             "\" has no Assassin entry in GamePlay.Characters");
    }
    // The pick waits for the crown, which the server gives the Assassin as the hunt begins.
    if (assassin->IsTurn && assassin->UserId == userId) {
        moves.push_back(MoveKind::NameMerlin);
    }
}

void AddVoteFinishedMoves(const Room& room, const std::string& userId,
                          std::vector<MoveKind>& moves) {
    // A rejected team may still be listed in SelectedPlayers, so without this return its members
    // would be asked for quest votes.
    if (IsTeamRejected(room)) {
        return;  // the server counts the skip
    }
    const GameRound& round = CurrentRound(room);
    // FindVote returns an optional, so the negation means that no vote was cast; a vote of false
    // counts as cast.
    if (Contains(round.SelectedPlayers, userId) && !FindVote(round.PassFail, userId)) {
        moves.push_back(MoveKind::VoteQuest);
    }
}

}  // namespace

VoteCount CountVotes(const std::optional<VoteList>& votes) {
    VoteCount count;
    if (!votes) {
        return count;
    }
    count.Total = static_cast<std::int32_t>(votes->size());
    count.Against =
        static_cast<std::int32_t>(std::count_if(votes->begin(), votes->end(), HoldsAgainst));
    return count;
}

const GameRound& GetRound(const Room& room, std::int32_t round) {
    const GamePlay& gamePlay = RequireGamePlay(room);
    const std::string key = paths::RoundKey(round);
    const auto found = gamePlay.GameRounds.find(key);
    if (found == gamePlay.GameRounds.end()) {
        throw RoomStateError("Room \"" + room.RoomId + "\" has no round \"" + key +
                             "\" in GamePlay.GameRounds");
    }
    return found->second;
}

bool IsRoundFinished(const Room& room, std::int32_t round) {
    const GameRound& stored = GetRound(room, round);
    return stored.PassFail &&
           ListSize(stored.PassFail) == getMaxPlayerRound(PlayerCount(room), round);
}

// Ask this of finished rounds: a round without votes has 0 fails and reads as passed whenever
// FailsNeeded is above 0.
bool IsRoundPassed(const Room& room, std::int32_t round) {
    const std::int32_t fails = CountVotes(GetRound(room, round).PassFail).Against;
    return fails < FailsNeeded(PlayerCount(room), round);
}

bool IsTeamRejected(const Room& room) {
    const std::int32_t rejects = CountVotes(CurrentRound(room).AcceptOrReject).Against;
    // The other votes are taken as table size minus rejects, so votes still missing count as
    // accepts. A tie rejects: 3 rejects of 6 give 3 >= 3, while 3 of 7 give 3 >= 4 and the team
    // stands.
    return rejects >= PlayerCount(room) - rejects;
}

std::int32_t getGoodTeamPassCount(const Room& room) {
    if (!room.InGame) {
        return 0;
    }
    std::int32_t passed = 0;
    // All five rounds are looked up, the unplayed ones too, so each must be stored by the time
    // this runs or GetRound throws.
    for (std::int32_t round = 1; round <= 5; ++round) {
        if (IsRoundFinished(room, round) && IsRoundPassed(room, round)) {
            ++passed;
        }
    }
    return passed;
}

GameRoundStatus getGameRoundStatus(const Room& room) {
    if (!room.InGame) {
        return GameRoundStatus::NOT_STARTED;
    }
    const GameRound& round = CurrentRound(room);
    // Counts the skips of this round, not GamePlay.SkipCount: four leave the game open and a fifth
    // gives it to evil.
    if (round.SkipCount > 4) {
        return GameRoundStatus::BAD_TEAM_WINS;
    }
    // Tested before the round's progress, because the round that decides the game is itself
    // finished and would otherwise read as ROUND_FINISHED.
    if (const auto result = WinTest(room)) {
        return *result;
    }
    return RoundProgress(room, round);
}

std::optional<std::int32_t> getPlayerAtIndex(std::int32_t index, std::int32_t total) {
    if (total < 1 || total > static_cast<std::int32_t>(SeatsByTableSize.size()) || index < 0 ||
        index >= total) {
        return std::nullopt;
    }
    // Row total - 1 holds the seats for that table size: index 2 of 5 players reads row 4, {1, 5,
    // 9, 11, 15}, and gives seat 9.
    return SeatsByTableSize[static_cast<std::size_t>(total - 1)][static_cast<std::size_t>(index)];
}

std::string SeatName(std::int32_t seat) {
    return "player" + std::to_string(seat);
}

std::optional<CharacterPlayerMap> CrownHolder(const Room& room) {
    return FindCharacter(room, [](const CharacterPlayerMap& entry) { return entry.IsTurn; });
}

std::optional<CharacterPlayerMap> CharacterOf(const Room& room, GameCharacter character) {
    const auto value = static_cast<std::int32_t>(character);
    return FindCharacter(room,
                         [&](const CharacterPlayerMap& entry) { return entry.Character == value; });
}

std::optional<CharacterPlayerMap> CharacterOfUser(const Room& room, const std::string& userId) {
    return FindCharacter(room,
                         [&](const CharacterPlayerMap& entry) { return entry.UserId == userId; });
}

std::vector<MoveKind> DueMoves(const Room& room, const std::string& userId) {
    std::vector<MoveKind> moves;
    const auto crown = CrownHolder(room);
    const bool holdsCrown = crown && crown->UserId == userId;
    switch (getGameRoundStatus(room)) {
        case GameRoundStatus::TEAM_SELCTION:
            if (holdsCrown) {
                moves.push_back(MoveKind::PickTeam);
            }
            break;
        case GameRoundStatus::TEAM_SELECT_FINISHED:
            // The crown holder is not asked to vote, yet the phase moves on only when the list
            // holds one element per player, so the holder's vote has to enter the list by another
            // path.
            if (IsSeated(room, userId) && !holdsCrown &&
                !FindVote(CurrentRound(room).AcceptOrReject, userId)) {
                moves.push_back(MoveKind::VoteTeam);
            }
            break;
        case GameRoundStatus::TEAM_SELECT_VOTE_FINISHED:
            AddVoteFinishedMoves(room, userId, moves);
            break;
        case GameRoundStatus::MERLIN_SELECT:
            AddMerlinSelectMoves(room, userId, moves);
            break;
        case GameRoundStatus::ROUND_FINISHED:  // the server opens the next round
        case GameRoundStatus::NOT_STARTED:
        case GameRoundStatus::GOOD_TEAM_WINS:
        case GameRoundStatus::BAD_TEAM_WINS:
        case GameRoundStatus::UNDEFINED:
            break;
    }
    return moves;
}

// The switch has no default, so a compiler can warn when an enumerator is added without a name;
// the last return catches values outside the enum.
std::string_view StatusName(GameRoundStatus status) {
    switch (status) {
        case GameRoundStatus::NOT_STARTED:
            return "NOT_STARTED";
        case GameRoundStatus::TEAM_SELCTION:
            return "TEAM_SELCTION";
        case GameRoundStatus::TEAM_SELECT_FINISHED:
            return "TEAM_SELECT_FINISHED";
        case GameRoundStatus::TEAM_SELECT_VOTE_FINISHED:
            return "TEAM_SELECT_VOTE_FINISHED";
        case GameRoundStatus::ROUND_FINISHED:
            return "ROUND_FINISHED";
        case GameRoundStatus::MERLIN_SELECT:
            return "MERLIN_SELECT";
        case GameRoundStatus::GOOD_TEAM_WINS:
            return "GOOD_TEAM_WINS";
        case GameRoundStatus::BAD_TEAM_WINS:
            return "BAD_TEAM_WINS";
        case GameRoundStatus::UNDEFINED:
            return "UNDEFINED";
    }
    return "UNDEFINED";
}

std::string_view MoveName(MoveKind move) {
    switch (move) {
        case MoveKind::PickTeam:
            return "PickTeam";
        case MoveKind::VoteTeam:
            return "VoteTeam";
        case MoveKind::VoteQuest:
            return "VoteQuest";
        case MoveKind::NameMerlin:
            return "NameMerlin";
    }
    return "unknown";
}

}  // namespace valskarn::model
