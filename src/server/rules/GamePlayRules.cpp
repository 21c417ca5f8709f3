// Rules for the moves of a running game: who may change which part of GamePlay, and how.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "model/FieldPaths.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"
#include "server/rules/RoomRuleParts.hpp"

namespace valskarn::server::rules::detail {

namespace json = boost::json;

namespace {

using model::GamePlay;
using model::GameRound;
using model::GameRoundStatus;
using model::Room;
using model::VoteList;

constexpr std::string_view kGamePlayFields[] = {
    "GameStarted", "AnnonRejects", "PassRoundCount", "FailRoundCount", "Characters",
    "SkipCount",   "GameRounds",   "CurrentRound",   "MerlinId",       "MerlinSelected"};
constexpr std::string_view kCharacterFields[] = {"UserId", "Character", "IsTurn"};
constexpr std::string_view kRoundFields[] = {"SelectedPlayers", "SelectFinished", "AcceptOrReject",
                                             "PassFail", "SkipCount"};
constexpr std::int32_t kLastRound = 5;

// What the client wrote under GamePlay holds only the game's own fields, and every vote element
// names exactly one voter.
void RequireKnownGameKeys(const json::value& gamePlay) {
    RequireKnownKeys(gamePlay, kGamePlayFields, "GamePlay");
    const auto& object = gamePlay.get_object();
    if (const auto* characters = object.if_contains("Characters");
        characters && characters->is_array()) {
        for (const auto& entry : characters->get_array()) {
            RequireKnownKeys(entry, kCharacterFields, "a Characters entry");
        }
    }
    const auto* rounds = object.if_contains("GameRounds");
    if (rounds == nullptr || !rounds->is_object()) {
        return;
    }
    for (const auto& round : rounds->get_object()) {
        RequireKnownKeys(round.value(), kRoundFields, "a round");
        if (!round.value().is_object()) {
            continue;
        }
        for (const auto* list : {round.value().get_object().if_contains("AcceptOrReject"),
                                 round.value().get_object().if_contains("PassFail")}) {
            if (list == nullptr || !list->is_array()) {
                continue;
            }
            for (const auto& element : list->get_array()) {
                Require(element.is_object() && element.get_object().size() == 1,
                        "a vote names exactly one voter");
            }
        }
    }
}

GameRoundStatus PhaseOf(const Room& room) {
    try {
        return model::getGameRoundStatus(room);
    } catch (const model::RoomStateError& error) {
        throw RuleRefusal(std::string("the stored game is inconsistent: ") + error.what());
    }
}

const VoteList& VotesOf(const std::optional<VoteList>& votes) {
    static const VoteList kNoVotes;
    return votes ? *votes : kNoVotes;
}

std::vector<std::string> TeamOf(const GameRound& round) {
    return round.SelectedPlayers.value_or(std::vector<std::string>{});
}

std::int32_t TableSize(const Room& room) {
    return static_cast<std::int32_t>(room.Players ? room.Players->size() : 0);
}

// ---- fields only the functions write ----------------------------------------------------------

void RequireCarriedFieldsUnchanged(const GamePlay& old, const GamePlay& now) {
    Require(now.GameStarted == old.GameStarted,
            "GameStarted is written by the game functions only");
    Require(now.AnnonRejects == old.AnnonRejects,
            "AnnonRejects is written by the game functions only");
    Require(now.PassRoundCount == old.PassRoundCount,
            "PassRoundCount is written by the game functions only");
    Require(now.FailRoundCount == old.FailRoundCount,
            "FailRoundCount is written by the game functions only");
    Require(now.SkipCount == old.SkipCount,
            "GamePlay.SkipCount is written by the game functions only");
}

// ---- the room owner's moves -------------------------------------------------------------------

void CheckCrownPass(const Caller& caller, const Room& before, const GamePlay& old,
                    const GamePlay& now) {
    Require(caller.userId == OwnerOf(before), "only the room owner passes the crown");
    Require(now.Characters.size() == old.Characters.size(),
            "the roles and players of a game never change");
    for (std::size_t i = 0; i < old.Characters.size(); ++i) {
        Require(now.Characters[i].UserId == old.Characters[i].UserId &&
                    now.Characters[i].Character == old.Characters[i].Character,
                "the roles and players of a game never change");
    }
    const auto holders =
        std::count_if(now.Characters.begin(), now.Characters.end(),
                      [](const model::CharacterPlayerMap& entry) { return entry.IsTurn; });
    Require(holders == 1, "exactly one player holds the crown");
}

void CheckRoundAdvance(const Caller& caller, const Room& before, const GamePlay& old,
                       const GamePlay& now) {
    Require(caller.userId == OwnerOf(before), "only the room owner moves to the next round");
    Require(now.CurrentRound == old.CurrentRound + 1 && now.CurrentRound <= kLastRound,
            "the round only advances by one");
}

// A rejected team: the owner counts a skip and may clear the round's team and votes with it.
void CheckSkip(const Caller& caller, const Room& before, const GameRound& old,
               const GameRound& now) {
    Require(caller.userId == OwnerOf(before), "only the room owner counts a rejected team");
    Require(now.SkipCount == old.SkipCount + 1, "a round's skip count only grows by one");
    const bool teamKept = now.SelectedPlayers == old.SelectedPlayers || TeamOf(now).empty();
    const bool votesKept = VotesOf(now.AcceptOrReject) == VotesOf(old.AcceptOrReject) ||
                           VotesOf(now.AcceptOrReject).empty();
    const bool questKept =
        VotesOf(now.PassFail) == VotesOf(old.PassFail) || VotesOf(now.PassFail).empty();
    const bool finishedKept = now.SelectFinished == old.SelectFinished || !now.SelectFinished;
    Require(teamKept && votesKept && questKept && finishedKept,
            "counting a skip only clears the round's team and votes");
}

// ---- the players' moves -----------------------------------------------------------------------

void CheckTeamPick(const Caller& caller, const Room& before, std::int32_t round,
                   const GameRound& old, const GameRound& now) {
    const auto crown = model::CrownHolder(before);
    Require(crown && crown->UserId == caller.userId, "only the crown holder picks the team");
    Require(!old.SelectFinished, "the team is already confirmed");
    const auto team = TeamOf(now);
    const auto teamSize = model::getMaxPlayerRound(TableSize(before), round);
    Require(team.size() <= static_cast<std::size_t>(teamSize),
            "the team is larger than this round allows");
    std::set<std::string> seen;
    for (const auto& member : team) {
        Require(IsMember(before, member), "the team holds a player who is not in this room");
        Require(seen.insert(member).second, "the team names a player twice");
    }
}

void CheckAppendedVote(const Caller& caller, const VoteList& old, const VoteList& now) {
    Require(now.size() >= old.size(), "votes are cleared only when a rejected team is counted");
    Require(now.size() == old.size() + 1, "a vote adds exactly one element");
    Require(std::equal(old.begin(), old.end(), now.begin()), "earlier votes never change");
    const auto& added = now.back();
    Require(added.size() == 1 && added.begin()->first == caller.userId,
            "a player votes only in their own name");
    Require(!model::FindVote(old, caller.userId).has_value(), "this player has already voted");
}

void CheckTeamVote(const Caller& caller, const Room& before, const GameRound& old,
                   const GameRound& now) {
    Require(IsMember(before, caller.userId), "only players of the room vote on a team");
    Require(now.SelectFinished, "the team is not confirmed yet");
    CheckAppendedVote(caller, VotesOf(old.AcceptOrReject), VotesOf(now.AcceptOrReject));
}

void CheckQuestVote(const Caller& caller, const Room& before, const GameRound& old,
                    const GameRound& now) {
    const auto team = TeamOf(old);
    Require(std::find(team.begin(), team.end(), caller.userId) != team.end(),
            "only members of the team vote on the quest");
    const bool teamVoteComplete =
        old.SelectFinished &&
        VotesOf(old.AcceptOrReject).size() == static_cast<std::size_t>(TableSize(before));
    Require(teamVoteComplete && !model::IsTeamRejected(before), "the team has not been accepted");
    CheckAppendedVote(caller, VotesOf(old.PassFail), VotesOf(now.PassFail));
}

void CheckRoundChange(const Caller& caller, const Room& before, const std::string& key,
                      const GameRound& old, const GameRound& now) {
    const auto current = before.GamePlay->CurrentRound;
    Require(key == model::paths::RoundKey(current), "only the current round can change");
    if (now.SkipCount != old.SkipCount) {
        CheckSkip(caller, before, old, now);
        return;
    }
    if (now.SelectedPlayers != old.SelectedPlayers || now.SelectFinished != old.SelectFinished) {
        CheckTeamPick(caller, before, current, old, now);
    }
    if (VotesOf(now.AcceptOrReject) != VotesOf(old.AcceptOrReject)) {
        CheckTeamVote(caller, before, old, now);
    }
    if (VotesOf(now.PassFail) != VotesOf(old.PassFail)) {
        CheckQuestVote(caller, before, old, now);
    }
}

void CheckRounds(const Caller& caller, const Room& before, const GamePlay& old,
                 const GamePlay& now) {
    std::set<std::string> oldKeys;
    std::set<std::string> newKeys;
    for (const auto& [key, round] : old.GameRounds) {
        oldKeys.insert(key);
    }
    for (const auto& [key, round] : now.GameRounds) {
        newKeys.insert(key);
    }
    Require(oldKeys == newKeys, "the rounds of a game are fixed when it starts");
    for (const auto& [key, round] : old.GameRounds) {
        const auto& written = now.GameRounds.at(key);
        if (written != round) {
            CheckRoundChange(caller, before, key, round, written);
        }
    }
}

// ---- the Assassin's pick ----------------------------------------------------------------------

void CheckMerlinPick(const Caller& caller, const Room& before, GameRoundStatus phase,
                     const GamePlay& old, const GamePlay& now) {
    const auto assassin = model::CharacterOf(before, model::GameCharacter::Assassin);
    Require(assassin && assassin->UserId == caller.userId, "only the Assassin names Merlin");
    Require(phase == GameRoundStatus::MERLIN_SELECT,
            "Merlin is named only after the good side has won three rounds");
    if (now.MerlinId != old.MerlinId) {
        Require(now.MerlinId && IsMember(before, *now.MerlinId),
                "the named player is not in this room");
    }
}

}  // namespace

void CheckGamePlayChange(const Caller& caller, const Room& before, const Room& after,
                         const json::object& afterJson) {
    Require(before.InGame, "no game is running in this room");
    Require(before.GamePlay.has_value(), "the game state is created by the game functions only");
    Require(after.GamePlay.has_value(), "the game state is removed by the game functions only");
    RequireKnownGameKeys(afterJson.at("GamePlay"));
    Require(before.Players && !before.Players->empty(), "the room has no players");
    const auto phase = PhaseOf(before);
    Require(phase != GameRoundStatus::GOOD_TEAM_WINS && phase != GameRoundStatus::BAD_TEAM_WINS,
            "the game is over");

    const auto& old = *before.GamePlay;
    const auto& now = *after.GamePlay;
    RequireCarriedFieldsUnchanged(old, now);
    if (now.Characters != old.Characters) {
        CheckCrownPass(caller, before, old, now);
    }
    if (now.CurrentRound != old.CurrentRound) {
        CheckRoundAdvance(caller, before, old, now);
    }
    CheckRounds(caller, before, old, now);
    if (now.MerlinId != old.MerlinId || now.MerlinSelected != old.MerlinSelected) {
        CheckMerlinPick(caller, before, phase, old, now);
    }
}

}  // namespace valskarn::server::rules::detail
