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

// Names a client may leave under GamePlay, its Characters and its GameRounds. The whole written
// GamePlay is checked against these lists, not just what changed, so a new field has to be listed
// here first.
constexpr std::string_view kGamePlayFields[] = {
    "GameStarted", "AnnonRejects", "PassRoundCount", "FailRoundCount", "Characters",
    "SkipCount",   "GameRounds",   "CurrentRound",   "MerlinId",       "MerlinSelected"};
constexpr std::string_view kCharacterFields[] = {"UserId", "Character", "IsTurn"};
constexpr std::string_view kRoundFields[] = {"SelectedPlayers", "SelectFinished", "AcceptOrReject",
                                             "PassFail", "SkipCount"};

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
        // An empty round would read back as a fresh one and wipe what the round holds.
        Require(round.value().is_object() && !round.value().get_object().empty(),
                "a round is a record, never null or empty");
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
                // Both {} and {"a": true, "b": true} are refused, in past rounds as well as the
                // current one.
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

// A missing list and an empty one read alike, so writing an empty list over a missing one is no
// vote change. The empty list is static because the function returns a reference.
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
    // Runs before the moves are told apart, so it binds the room owner too. GamePlay.SkipCount
    // here is separate from the SkipCount of a round, which the owner's skip does raise.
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
// The moves no single player owns. Each is allowed only in the phase that calls for it, and
// writes exactly what that phase calls for, so an owner's client cannot steer the game.

const GameRound& CurrentRoundOf(const GamePlay& game) {
    const auto found = game.GameRounds.find(model::paths::RoundKey(game.CurrentRound));
    if (found == game.GameRounds.end()) {
        throw RuleRefusal("the stored game has no current round");
    }
    return found->second;
}

// The Characters of `old` with the crown on `holder` alone.
std::vector<model::CharacterPlayerMap> CrownOn(const GamePlay& old, std::string_view holder) {
    // Rewrites IsTurn on each entry of a copy, giving the exact list the move must leave. Callers
    // compare it whole, so a changed role, user or order fails along with a misplaced crown.
    auto characters = old.Characters;
    for (auto& entry : characters) {
        entry.IsTurn = entry.UserId == holder;
    }
    return characters;
}

// The seat after the crown holder in Players order, wrapping to the first; the first seat when
// the holder is not seated.
std::string NextSeatAfterCrown(const Room& room) {
    const auto crown = model::CrownHolder(room);
    Require(crown.has_value(), "the stored game has no crown holder");
    const auto& players = *room.Players;
    const auto seat = std::find_if(players.begin(), players.end(), [&](const model::Player& p) {
        return p.UserId == crown->UserId;
    });
    // With five seats, a crown at index 1 goes to 2 and one at index 4 goes to (4 + 1) % 5 = 0.
    // The division and the dereference of Players rely on CheckGamePlayChange having refused a
    // room without players.
    const std::size_t next =
        seat == players.end()
            ? 0
            : (static_cast<std::size_t>(seat - players.begin()) + 1) % players.size();
    return players[next].UserId;
}

void RequireCrownPassed(const Room& before, const GamePlay& old, const GamePlay& now,
                        std::string_view move) {
    Require(now.Characters == CrownOn(old, NextSeatAfterCrown(before)),
            std::string(move) + " passes the crown to the next seat and changes no role");
}

// A rejected team: the skip is counted, the crown passes on and the round starts over.
void CheckSkip(const Caller& caller, const Room& before, GameRoundStatus phase, const GamePlay& old,
               const GamePlay& now) {
    Require(caller.userId == OwnerOf(before), "only the room owner counts a rejected team");
    Require(phase == GameRoundStatus::TEAM_SELECT_VOTE_FINISHED && model::IsTeamRejected(before),
            "a skip is counted only after the team vote rejected the team");
    const auto& was = CurrentRoundOf(old);
    const auto& is = CurrentRoundOf(now);
    Require(is.SkipCount == was.SkipCount + 1, "a round's skip count only grows by one");
    // Missing and empty both count as cleared. SelectFinished has to be false again, or the next
    // crown holder could not pick a team, as CheckTeamPick refuses to change a confirmed one.
    Require(TeamOf(is).empty() && VotesOf(is.AcceptOrReject).empty() &&
                VotesOf(is.PassFail).empty() && !is.SelectFinished,
            "counting a skip clears the round's team and votes");
    RequireCrownPassed(before, old, now, "counting a skip");
}

void CheckRoundAdvance(const Caller& caller, const Room& before, GameRoundStatus phase,
                       const GamePlay& old, const GamePlay& now) {
    Require(caller.userId == OwnerOf(before), "only the room owner moves to the next round");
    Require(phase == GameRoundStatus::ROUND_FINISHED,
            "the next round starts only after the current one is finished");
    // From round 2 the write must say 3, and past RoundsPerGame there is nothing to advance to.
    Require(now.CurrentRound == old.CurrentRound + 1 && now.CurrentRound <= model::RoundsPerGame,
            "the round only advances by one");
    // The rounds are compared whole, so an advance cannot carry a pick or a vote with it.
    Require(now.GameRounds == old.GameRounds, "moving to the next round changes no round");
    RequireCrownPassed(before, old, now, "moving to the next round");
}

void CheckCrownToAssassin(const Caller& caller, const Room& before, GameRoundStatus phase,
                          const GamePlay& old, const GamePlay& now) {
    Require(caller.userId == OwnerOf(before), "only the room owner passes the crown");
    // This is reached for any change to Characters that comes without a skip or a new round, so
    // outside the endgame the phase test also refuses a changed role.
    Require(phase == GameRoundStatus::MERLIN_SELECT,
            "the crown moves on its own only with a skip, a new round or to the Assassin");
    const auto assassin = model::CharacterOf(before, model::GameCharacter::Assassin);
    Require(assassin.has_value(), "the stored game has no Assassin");
    Require(now.Characters == CrownOn(old, assassin->UserId),
            "in the endgame the crown goes to the Assassin alone");
}

// ---- the players' moves -----------------------------------------------------------------------

void CheckTeamPick(const Caller& caller, const Room& before, std::int32_t round,
                   const GameRound& old, const GameRound& now) {
    const auto crown = model::CrownHolder(before);
    Require(crown && crown->UserId == caller.userId, "only the crown holder picks the team");
    Require(!old.SelectFinished, "the team is already confirmed");
    const auto team = TeamOf(now);
    const auto teamSize = model::getMaxPlayerRound(TableSize(before), round);
    // An unconfirmed team may still be short, so picks can be stored one at a time: where the
    // round calls for 3, writes with 0 to 3 names pass this test and 4 is refused.
    Require(team.size() <= static_cast<std::size_t>(teamSize),
            "the team is larger than this round allows");
    // A smaller confirmed team could never finish its quest vote.
    Require(!now.SelectFinished || team.size() == static_cast<std::size_t>(teamSize),
            "a team is confirmed only at the size this round calls for");
    std::set<std::string> seen;
    for (const auto& member : team) {
        Require(IsMember(before, member), "the team holds a player who is not in this room");
        Require(seen.insert(member).second, "the team names a player twice");
    }
}

void CheckAppendedVote(const Caller& caller, const VoteList& old, const VoteList& now) {
    // The length tests come first: they keep the comparison below inside now and make sure back()
    // has an element. With [{A: true}] stored, B may leave [{A: true}, {B: false}]; changing A's
    // vote, adding two votes or voting as C is refused.
    Require(now.size() >= old.size(), "votes are cleared only when a rejected team is counted");
    Require(now.size() == old.size() + 1, "a vote adds exactly one element");
    Require(std::equal(old.begin(), old.end(), now.begin()), "earlier votes never change");
    const auto& added = now.back();
    Require(added.size() == 1 && added.begin()->first == caller.userId,
            "a player votes only in their own name");
    // The name test above looks at the new element alone; this one searches the stored votes, so a
    // second vote by the same player is refused.
    Require(!model::FindVote(old, caller.userId).has_value(), "this player has already voted");
}

void CheckTeamVote(const Caller& caller, const Room& before, const GameRound& old,
                   const GameRound& now) {
    Require(IsMember(before, caller.userId), "only players of the room vote on a team");
    // Reads the written state, not the stored one, so the crown holder can confirm the team and
    // cast their own vote in one write; CheckRoundChange judges the pick before the vote.
    Require(now.SelectFinished, "the team is not confirmed yet");
    CheckAppendedVote(caller, VotesOf(old.AcceptOrReject), VotesOf(now.AcceptOrReject));
}

void CheckQuestVote(const Caller& caller, const Room& before, const GameRound& old,
                    const GameRound& now) {
    // The team, its confirmation and the team vote are read from the stored round, so a quest vote
    // cannot share a write with the team vote that completes the count.
    const auto team = TeamOf(old);
    Require(std::find(team.begin(), team.end(), caller.userId) != team.end(),
            "only members of the team vote on the quest");
    // At a table of five this takes five stored votes; until then the quest vote is refused
    // without asking IsTeamRejected.
    const bool teamVoteComplete =
        old.SelectFinished &&
        VotesOf(old.AcceptOrReject).size() == static_cast<std::size_t>(TableSize(before));
    Require(teamVoteComplete && !model::IsTeamRejected(before), "the team has not been accepted");
    CheckAppendedVote(caller, VotesOf(old.PassFail), VotesOf(now.PassFail));
}

// A player's move in the current round.
void CheckRoundChange(const Caller& caller, const Room& before, const std::string& key,
                      const GameRound& old, const GameRound& now) {
    const auto current = before.GamePlay->CurrentRound;
    Require(key == model::paths::RoundKey(current), "only the current round can change");
    Require(now.SkipCount == old.SkipCount, "a round's skip count grows only with a skip");
    // The parts are tested one by one, so a write touching several must pass each check. The team
    // is compared as stored, where missing and empty differ; the vote lists go through VotesOf,
    // where they do not.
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

std::size_t ChangedRoundsOtherThanCurrent(const GamePlay& old, const GamePlay& now) {
    const auto current = model::paths::RoundKey(old.CurrentRound);
    return static_cast<std::size_t>(
        std::count_if(old.GameRounds.begin(), old.GameRounds.end(), [&](const auto& entry) {
            return entry.first != current && now.GameRounds.at(entry.first) != entry.second;
        }));
}

void RequireSameRoundKeys(const GamePlay& old, const GamePlay& now) {
    std::set<std::string> oldKeys;
    std::set<std::string> newKeys;
    for (const auto& [key, round] : old.GameRounds) {
        oldKeys.insert(key);
    }
    for (const auto& [key, round] : now.GameRounds) {
        newKeys.insert(key);
    }
    // Equal key sets mean a round can be neither added nor dropped. The at() calls in CheckRounds
    // and ChangedRoundsOtherThanCurrent depend on this having run: a key missing from the written
    // game would throw there instead of giving a refusal.
    Require(oldKeys == newKeys, "the rounds of a game are fixed when it starts");
}

void CheckRounds(const Caller& caller, const Room& before, const GamePlay& old,
                 const GamePlay& now) {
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
    // MerlinSelected can change on its own, so the id is tested when it differs. Once set, it
    // cannot go back to none, because a changed id must name a member.
    if (now.MerlinId != old.MerlinId) {
        Require(now.MerlinId && IsMember(before, *now.MerlinId),
                "the named player is not in this room");
    }
}

}  // namespace

void CheckGamePlayChange(const Caller& caller, const Room& before, const Room& after,
                         const json::object& afterJson) {
    // The order matters: GamePlay must be present on both sides before it is dereferenced or
    // looked up in afterJson, and Players must be filled before seats are counted.
    Require(before.InGame, "no game is running in this room");
    Require(before.GamePlay.has_value(), "the game state is created by the game functions only");
    Require(after.GamePlay.has_value(), "the game state is removed by the game functions only");
    RequireKnownGameKeys(afterJson.at("GamePlay"));
    Require(before.Players && !before.Players->empty(), "the room has no players");
    // Taken from the room before the write, so a client cannot unlock a move by writing the state
    // that calls for it.
    const auto phase = PhaseOf(before);
    Require(phase != GameRoundStatus::GOOD_TEAM_WINS && phase != GameRoundStatus::BAD_TEAM_WINS,
            "the game is over");

    const auto& old = *before.GamePlay;
    const auto& now = *after.GamePlay;
    RequireCarriedFieldsUnchanged(old, now);
    RequireSameRoundKeys(old, now);
    // After a round change this compares two different rounds: leaving round 1 with 2 skips for
    // round 2 with 0 gives true. CurrentRound is therefore tested first, and the flag is used when
    // the round stayed the same.
    const bool skipCounted = CurrentRoundOf(now).SkipCount != CurrentRoundOf(old).SkipCount;
    if (now.CurrentRound != old.CurrentRound) {
        CheckRoundAdvance(caller, before, phase, old, now);
    } else if (skipCounted) {
        CheckSkip(caller, before, phase, old, now);
        // CheckSkip looks at the current round and the crown, so changes to other rounds have to
        // be ruled out here.
        Require(ChangedRoundsOtherThanCurrent(old, now) == 0,
                "counting a skip changes only the current round");
    } else {
        if (now.Characters != old.Characters) {
            CheckCrownToAssassin(caller, before, phase, old, now);
        }
        CheckRounds(caller, before, old, now);
    }
    // Tested outside the branches, so a pick cannot ride along unseen with another move. Joined to
    // a skip or a round advance it is refused, because those need another phase than
    // MERLIN_SELECT.
    if (now.MerlinId != old.MerlinId || now.MerlinSelected != old.MerlinSelected) {
        CheckMerlinPick(caller, before, phase, old, now);
    }
}

}  // namespace valskarn::server::rules::detail
