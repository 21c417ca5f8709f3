// Rules for the moves of a running game: a write to GamePlay is taken when it is what the moves
// it makes leave, by those moves' own definitions.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "model/FieldPaths.hpp"
#include "model/Moves.hpp"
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

namespace fields = model::fields;

// A key outside these lists refuses the write. SkipCount stands in two of them: the game's own is
// held to its stored value, while a round's may change through a skip.
constexpr std::string_view kGamePlayFields[] = {
    fields::GameStarted, fields::AnnonRejects,   fields::PassRoundCount, fields::FailRoundCount,
    fields::Characters,  fields::SkipCount,      fields::GameRounds,     fields::CurrentRound,
    fields::MerlinId,    fields::MerlinSelected, fields::Record};
constexpr std::string_view kCharacterFields[] = {fields::UserId, fields::Character, fields::IsTurn};
constexpr std::string_view kRoundFields[] = {fields::SelectedPlayers, fields::SelectFinished,
                                             fields::AcceptOrReject, fields::PassFail,
                                             fields::SkipCount};

// What the client wrote under GamePlay holds only the game's own fields, and every vote element
// names exactly one voter.
void RequireKnownGameKeys(const json::value& gamePlay) {
    // The raw JSON is checked here because the typed comparisons later see only fields that
    // GamePlay and GameRound declare; an unlisted key would never show up as a difference there.
    RequireKnownKeys(gamePlay, kGamePlayFields, fields::GamePlay);
    const auto& object = gamePlay.get_object();
    if (const auto* characters = object.if_contains(fields::Characters);
        characters && characters->is_array()) {
        for (const auto& entry : characters->get_array()) {
            RequireKnownKeys(entry, kCharacterFields, "a Characters entry");
        }
    }
    const auto* rounds = object.if_contains(fields::GameRounds);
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
        for (const auto* list : {round.value().get_object().if_contains(fields::AcceptOrReject),
                                 round.value().get_object().if_contains(fields::PassFail)}) {
            if (list == nullptr || !list->is_array()) {
                continue;
            }
            for (const auto& element : list->get_array()) {
                // AppendedVote later reads only the first entry of an element, so an element such
                // as {"a": true, "b": false} is refused before any vote is looked at.
                Require(element.is_object() && element.get_object().size() == 1,
                        "a vote names exactly one voter");
            }
        }
    }
}

// Turns the model's complaint about a room it cannot place in a phase into a refusal, so a broken
// stored game ends as a refused write with a reason.
GameRoundStatus PhaseOf(const Room& room) {
    try {
        return model::getGameRoundStatus(room);
    } catch (const model::RoomStateError& error) {
        throw RuleRefusal(std::string("the stored game is inconsistent: ") + error.what());
    }
}

// Gives a missing list and an empty one the same value, so going from none to [] is no vote. The
// result refers either to the argument or to the shared static list, so the optional passed in
// must outlive it; never pass a temporary.
const VoteList& VotesOf(const std::optional<VoteList>& votes) {
    static const VoteList kNoVotes;
    return votes ? *votes : kNoVotes;
}

std::vector<std::string> TeamOf(const GameRound& round) {
    return round.SelectedPlayers.value_or(std::vector<std::string>{});
}

// ---- fields only the functions write ----------------------------------------------------------

void RequireCarriedFieldsUnchanged(const GamePlay& old, const GamePlay& now) {
    // These fields are compared with the stored game and not with what the moves leave, so a write
    // that changes one is refused whichever moves it makes. FirstDifference relies on this and
    // does not look at them.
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

// Must run before MovesOf and FirstDifference: both look up rounds of the written game with
// at(key), which throws std::out_of_range for a missing key, and CheckGamePlayChange does not
// catch that.
void RequireSameRoundKeys(const GamePlay& old, const GamePlay& now) {
    std::set<std::string> oldKeys;
    std::set<std::string> newKeys;
    for (const auto& [key, round] : old.GameRounds) {
        oldKeys.insert(key);
    }
    for (const auto& [key, round] : now.GameRounds) {
        newKeys.insert(key);
    }
    Require(oldKeys == newKeys, "the rounds of a game are fixed when it starts");
}

// The reference points into `game`, so it is valid only as long as that game is. A CurrentRound
// without an entry in GameRounds is a refusal, not a default round.
const GameRound& CurrentRoundOf(const GamePlay& game) {
    const auto found = game.GameRounds.find(model::paths::RoundKey(game.CurrentRound));
    if (found == game.GameRounds.end()) {
        throw RuleRefusal("the stored game has no current round");
    }
    return found->second;
}

// ---- which moves a write makes ----------------------------------------------------------------
// A write is read as the moves it claims to make; the moves' own definitions then say whether
// the writer may make them now and what they leave.

// The value of the one vote a list gains, refusing a list that changes any other way.
bool AppendedVote(const Caller& caller, const VoteList& old, const VoteList& now) {
    Require(now.size() >= old.size(), "votes are cleared only when a rejected team is counted");
    // With two stored votes the written list must hold three, the first two unchanged and the
    // third the caller's. The sizes are settled before std::equal, which reads as many elements
    // from `now` as `old` has, and before now.back(), which needs a non-empty list.
    Require(now.size() == old.size() + 1, "a vote adds exactly one element");
    Require(std::equal(old.begin(), old.end(), now.begin()), "earlier votes never change");
    const auto& added = now.back();
    // An element maps the voter's id to the vote, so its single key must be the caller's id and
    // its value is the vote returned.
    Require(added.size() == 1 && added.begin()->first == caller.userId,
            "a player votes only in their own name");
    return added.begin()->second;
}

// The moves a player makes in the current round: the pick, its confirmation, one vote.
void AddRoundMoves(const Caller& caller, std::int32_t round, const GameRound& old,
                   const GameRound& now, std::vector<model::Move>& made) {
    // Moves are added in the order they are later applied. A write that both picks and confirms a
    // team thus has the confirmation judged against the room with the new team in it. A team field
    // that was removed counts as picking an empty team.
    if (now.SelectedPlayers != old.SelectedPlayers) {
        made.push_back(model::moves::PickTeam{caller.userId, round, TeamOf(now)});
    }
    if (now.SelectFinished != old.SelectFinished) {
        made.push_back(model::moves::ConfirmTeam{caller.userId, round});
    }
    const bool teamVote = VotesOf(now.AcceptOrReject) != VotesOf(old.AcceptOrReject);
    const bool questVote = VotesOf(now.PassFail) != VotesOf(old.PassFail);
    // Each vote waits for the one before it has been counted.
    Require(!(teamVote && questVote), "one write holds one vote");
    if (teamVote) {
        made.push_back(model::moves::TeamVote{
            caller.userId, round,
            AppendedVote(caller, VotesOf(old.AcceptOrReject), VotesOf(now.AcceptOrReject))});
    }
    if (questVote) {
        made.push_back(model::moves::QuestVote{
            caller.userId, round,
            AppendedVote(caller, VotesOf(old.PassFail), VotesOf(now.PassFail))});
    }
}

// Compares the two games and lists the moves that would explain the differences, without deciding
// whether they are allowed. A change that no move accounts for is not lost:
// RequireWhatTheMovesLeave finds it when it compares the result. The caller becomes the author of
// every move.
std::vector<model::Move> MovesOf(const Caller& caller, const GamePlay& old, const GamePlay& now) {
    std::vector<model::Move> made;
    const auto current = model::paths::RoundKey(old.CurrentRound);
    // Moving to the next round and skipping a team are each read as a single move. Their other
    // effects on characters and rounds are not turned into further moves here; they must match
    // what that one move leaves.
    if (now.CurrentRound != old.CurrentRound) {
        // Past this test both games have the same CurrentRound, so the next branch compares the
        // same round in each.
        made.push_back(model::moves::NextRound{caller.userId});
    } else if (CurrentRoundOf(now).SkipCount != CurrentRoundOf(old).SkipCount) {
        made.push_back(model::moves::SkipTeam{caller.userId});
    } else {
        if (now.Characters != old.Characters) {
            made.push_back(model::moves::CrownToAssassin{caller.userId});
        }
        for (const auto& [key, round] : old.GameRounds) {
            // RequireSameRoundKeys has made sure that this key exists in the written game.
            const auto& written = now.GameRounds.at(key);
            if (written == round) {
                continue;
            }
            // If the stored CurrentRound is 2, a write that leaves it at 2 but touches round 1 or
            // round 3 is refused here, before any move is built from it.
            Require(key == current, "only the current round can change");
            Require(written.SkipCount == round.SkipCount,
                    "a round's skip count grows only with a skip");
            AddRoundMoves(caller, old.CurrentRound, round, written, made);
        }
    }
    // Looked at after every branch above, so naming Merlin can stand beside other moves in one
    // write; applying them in turn decides whether the combination is allowed.
    if (now.MerlinId != old.MerlinId || now.MerlinSelected != old.MerlinSelected) {
        model::moves::NameMerlin pick{caller.userId, std::nullopt, std::nullopt};
        if (now.MerlinId != old.MerlinId) {
            // A removed MerlinId becomes an empty name, while nullopt means the field was left
            // alone, so taking a name away still counts as a change the move must answer for.
            pick.Named = now.MerlinId.value_or(std::string());
        }
        if (now.MerlinSelected != old.MerlinSelected) {
            pick.Confirmed = now.MerlinSelected;
        }
        made.push_back(std::move(pick));
    }
    return made;
}

// ---- what the moves leave ---------------------------------------------------------------------

std::string DescribeAll(const std::vector<model::Move>& made) {
    if (made.empty()) {
        return "no move";
    }
    std::string text;
    for (const auto& move : made) {
        text += (text.empty() ? "" : " and ") + std::string(model::Describe(move));
    }
    return text;
}

// An empty team or vote list reads as none: the rounds' readers count them alike.
bool SameRound(const GameRound& expected, const GameRound& written) {
    return TeamOf(expected) == TeamOf(written) &&
           expected.SelectFinished == written.SelectFinished &&
           VotesOf(expected.AcceptOrReject) == VotesOf(written.AcceptOrReject) &&
           VotesOf(expected.PassFail) == VotesOf(written.PassFail) &&
           expected.SkipCount == written.SkipCount;
}

// The first field of the game where the written room differs from what the moves leave.
std::optional<std::string> FirstDifference(const GamePlay& expected, const GamePlay& written) {
    namespace paths = model::paths;
    if (written.Characters != expected.Characters) {
        return std::string(paths::Characters);
    }
    if (written.CurrentRound != expected.CurrentRound) {
        return std::string(paths::CurrentRound);
    }
    for (const auto& [key, round] : expected.GameRounds) {
        if (!SameRound(round, written.GameRounds.at(key))) {
            return "round " + key;
        }
    }
    if (written.MerlinId != expected.MerlinId) {
        return std::string(paths::MerlinId);
    }
    if (written.MerlinSelected != expected.MerlinSelected) {
        return std::string(paths::MerlinSelected);
    }
    return std::nullopt;
}

// Replays the moves on a copy of the stored room and accepts the write only if the game they
// produce agrees with the written one. With no moves the copy stays as stored, so a write that
// changes none of the compared fields passes and one that does is refused.
void RequireWhatTheMovesLeave(const Room& before, const GamePlay& written,
                              const std::vector<model::Move>& made) {
    Room expected = before;
    for (const auto& move : made) {
        // Each move is judged on the room left by the moves before it, and the first one refused
        // ends the check with the model's own reason.
        auto outcome = model::Apply(expected, move);
        if (!outcome.Allowed()) {
            throw RuleRefusal(outcome.Refused().Reason);
        }
        expected = std::move(outcome.Value());
    }
    const auto differs = FirstDifference(*expected.GamePlay, written);
    Require(!differs, "the write is not what " + DescribeAll(made) +
                          " leaves: " + differs.value_or(std::string()) + " differs");
}

}  // namespace

// Judges a client's change to a running game. Cheap conditions on both rooms come first, then the
// fields and round keys no move may change, and last the moves themselves. A refusal leaves as a
// RuleRefusal; returning normally means the change is accepted.
void CheckGamePlayChange(const Caller& caller, const Room& before, const Room& after,
                         const json::object& afterJson) {
    Require(before.InGame, "no game is running in this room");
    // Both optionals must be filled before they are dereferenced below, and the written GamePlay
    // must exist before its JSON is looked up with at().
    Require(before.GamePlay.has_value(), "the game state is created by the game functions only");
    Require(after.GamePlay.has_value(), "the game state is removed by the game functions only");
    RequireKnownGameKeys(afterJson.at(fields::GamePlay));
    Require(before.Players && !before.Players->empty(), "the room has no players");
    // The phase is taken from the stored room, so the write that brings the game to its end is
    // still accepted, while one that comes after it is not.
    const auto phase = PhaseOf(before);
    Require(phase != GameRoundStatus::GOOD_TEAM_WINS && phase != GameRoundStatus::BAD_TEAM_WINS,
            "the game is over");

    const auto& old = *before.GamePlay;
    const auto& now = *after.GamePlay;
    RequireCarriedFieldsUnchanged(old, now);
    RequireSameRoundKeys(old, now);
    const auto made = MovesOf(caller, old, now);
    try {
        // Applying a move can also find the stored game inconsistent, and that is reported the
        // same way as in PhaseOf.
        RequireWhatTheMovesLeave(before, now, made);
    } catch (const model::RoomStateError& error) {
        throw RuleRefusal(std::string("the stored game is inconsistent: ") + error.what());
    }
}

}  // namespace valskarn::server::rules::detail
