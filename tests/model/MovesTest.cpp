/*
 * Pins what Apply makes of a move on a room: the room it leaves, or the kind of its refusal.
 * RoomBuilder chains set up the room before and, for an allowed move, the room after; Rows pairs
 * them with the move, and one parameterized test runs them all. Whole rooms are compared, so a
 * move that writes an extra field fails its row too. Two further tests cover ApplyToDocument on
 * stored JSON and rooms whose broken state raises RoomStateError instead of giving a refusal.
 */
#include "model/Moves.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "RoomBuilder.hpp"
#include "model/Phase.hpp"

namespace valskarn::model {
namespace {

using testing::RoomBuilder;
using Kind = Refusal::Kind;
using namespace moves;

// One situation: a move on a room, and either the room it leaves or the kind of its refusal.
struct MoveRow {
    std::string Name;
    Room Before;
    Move Made;
    // Set by Allowed() and empty in a row from Refused(), so it may be dereferenced once the
    // outcome is known to match the row.
    std::optional<Room> Leaves;
    std::optional<Kind> Refused;
};

void PrintTo(const MoveRow& row, std::ostream* out) {
    *out << row.Name;
}

MoveRow Allowed(std::string name, const RoomBuilder& before, Move move, const RoomBuilder& after) {
    return {std::move(name), before.Build(), std::move(move), after.Build(), std::nullopt};
}

MoveRow Refused(std::string name, const RoomBuilder& before, Move move, Kind why) {
    return {std::move(name), before.Build(), std::move(move), std::nullopt, why};
}

// An empty kind gets a word of its own, so one string comparison catches both an unexpected
// refusal and an unexpected success, and a failure shows words rather than enum values.
std::string KindName(std::optional<Kind> kind) {
    if (!kind) {
        return "allowed";
    }
    switch (*kind) {
        case Kind::NotYours:
            return "not yours";
        case Kind::NotNow:
            return "not now";
        case Kind::AlreadyMade:
            return "already made";
        case Kind::Malformed:
            return "malformed";
    }
    return "unknown";
}

// A lobby of `players`, everyone ready; u0 owns it.
RoomBuilder Lobby(std::int32_t players) {
    // Lobby() drops GamePlay, so builder calls that reach into it, such as Crown or Team, must not
    // be chained onto the result.
    RoomBuilder builder(players);
    builder.Lobby();
    return builder;
}

// What startGame leaves when the deal is the table order with the crown on u0.
RoomBuilder Started(std::int32_t players) {
    return RoomBuilder(players);
}

RoomBuilder Stopped(std::int32_t players) {
    RoomBuilder builder(players);
    // InGame alone changes and GamePlay stays, unlike in Lobby(); the row for stopping a game
    // relies on this difference.
    builder.Edit([](Room& room) { room.InGame = false; });
    return builder;
}

// Round 1 at five: u2 holds the crown and has picked u2 and u3.
RoomBuilder Picked(bool confirmed) {
    RoomBuilder builder(5);
    // Two players are a full team for round 1 at five, so Picked(false) is ready to be confirmed,
    // and Picked(true) is what confirming it must leave.
    builder.Crown("u2").Team(1, {"u2", "u3"}, confirmed);
    return builder;
}

// Rounds 1 to 3 passed at five: the hunt, u4 the Assassin, the crown still on u1.
RoomBuilder Hunt() {
    RoomBuilder builder(5);
    // Played fills in a round without moving CurrentRound, so the round is set separately. With
    // the crown off u4, CrownToAssassin still has something to change.
    builder.Played(1, true).Played(2, true).Played(3, true).CurrentRound(3).Crown("u1");
    return builder;
}

RoomBuilder With(RoomBuilder builder, const std::function<void(Room&)>& edit) {
    builder.Edit(edit);
    return builder;
}

// The Assassin has named the wrong player: the good side has won.
void HuntOver(Room& room) {
    room.GamePlay->MerlinId = "u1";
    room.GamePlay->MerlinSelected = true;
}

void OwnerAtThirdSeat(Room& room) {
    room.RoomOwner = (*room.Players)[2];
}

// Team vote letters go by seat, quest vote letters by team order: with the team u2 and u3, "-F" is
// a fail from u3. "AAAAR" is four to one and opens the quest. "AARRR" is two to three and rejects
// the team, which SkipTeam then counts: the crown goes from u2 to u3, the round's SkipCount
// becomes 1, and its team and votes must be gone, since the expected room starts from a fresh
// builder.
std::vector<MoveRow> Rows() {
    // The same list RoomBuilder deals from at five, role i going to seat i, so a start with it
    // must reproduce Started(5) exactly.
    const auto five = RolesInPlay(5);
    return {
        // Start and stop.
        Allowed("the owner starts", Lobby(5), StartGame{"u0", five, 0}, Started(5)),
        Allowed("the owner starts without being ready",
                With(Lobby(5), [](Room& r) { r.Players->front().IsReady = false; }),
                StartGame{"u0", five, 0},
                With(Started(5), [](Room& r) { r.Players->front().IsReady = false; })),
        Refused("a guest starts", Lobby(5), StartGame{"u1", five, 0}, Kind::NotYours),
        Refused("start during a game", Started(5), StartGame{"u0", five, 0}, Kind::NotNow),
        Refused("start with four players", Lobby(4), StartGame{"u0", RolesInPlay(4), 0},
                Kind::NotNow),
        Refused("start with a player not ready",
                With(Lobby(5), [](Room& r) { (*r.Players)[3].IsReady = false; }),
                StartGame{"u0", five, 0}, Kind::NotNow),
        Allowed("the owner stops, keeping the game's state", Started(5), StopGame{"u0"},
                Stopped(5)),
        Refused("stop in the lobby", Lobby(5), StopGame{"u0"}, Kind::AlreadyMade),
        Refused("a guest stops", Started(5), StopGame{"u1"}, Kind::NotYours),
        Allowed("a guest stops a finished game", With(Hunt(), HuntOver), StopGame{"u1"},
                With(With(Hunt(), HuntOver), [](Room& r) { r.InGame = false; })),
        Refused("a stranger stops a finished game", With(Hunt(), HuntOver), StopGame{"u9"},
                Kind::NotYours),
        Allowed("the owner the role passed to starts from the third seat",
                With(Lobby(5), OwnerAtThirdSeat), StartGame{"u2", five, 0},
                With(Started(5), OwnerAtThirdSeat)),
        Refused("the first seat starts once the role has passed", With(Lobby(5), OwnerAtThirdSeat),
                StartGame{"u0", five, 0}, Kind::NotYours),

        // Picking and confirming the team.
        Allowed("the crown holder picks", RoomBuilder(5).Crown("u2"),
                PickTeam{"u2", 1, {"u2", "u3"}}, Picked(false)),
        Refused("another player picks", RoomBuilder(5).Crown("u2"), PickTeam{"u1", 1, {"u1"}},
                Kind::NotYours),
        Refused("pick more than the round's team", RoomBuilder(5).Crown("u2"),
                PickTeam{"u2", 1, {"u1", "u2", "u3"}}, Kind::Malformed),
        Refused("pick a stranger", RoomBuilder(5).Crown("u2"), PickTeam{"u2", 1, {"stranger"}},
                Kind::Malformed),
        Refused("pick a player twice", RoomBuilder(5).Crown("u2"), PickTeam{"u2", 1, {"u3", "u3"}},
                Kind::Malformed),
        Refused("pick for a later round", RoomBuilder(5).Crown("u2"), PickTeam{"u2", 2, {"u3"}},
                Kind::NotNow),
        Refused("change the team after confirming", Picked(true), PickTeam{"u2", 1, {"u0", "u1"}},
                Kind::AlreadyMade),
        Allowed("the crown holder confirms a full team", Picked(false), ConfirmTeam{"u2", 1},
                Picked(true)),
        Refused("confirm a team short of the round's size",
                RoomBuilder(5).Crown("u2").Team(1, {"u2"}, false), ConfirmTeam{"u2", 1},
                Kind::Malformed),
        Refused("another player confirms", Picked(false), ConfirmTeam{"u3", 1}, Kind::NotYours),

        // The team vote. A repeat is found before the phase, whatever the phase has become.
        Allowed("a player votes on the team", Picked(true), TeamVote{"u1", 1, false},
                Picked(true).TeamVote(1, "-R---")),
        Refused("vote before the team is confirmed", Picked(false), TeamVote{"u1", 1, true},
                Kind::NotNow),
        Refused("vote on another round", Picked(true), TeamVote{"u1", 2, true}, Kind::NotNow),
        Refused("a stranger votes", Picked(true), TeamVote{"stranger", 1, true}, Kind::NotYours),
        Refused("vote again", Picked(true).TeamVote(1, "-A---"), TeamVote{"u1", 1, false},
                Kind::AlreadyMade),
        Refused("vote again once everyone has voted", Picked(true).TeamVote(1, "AAAAA"),
                TeamVote{"u1", 1, false}, Kind::AlreadyMade),

        // The quest vote.
        Allowed("a team member votes on the quest", Picked(true).TeamVote(1, "AAAAR"),
                QuestVote{"u3", 1, false}, Picked(true).TeamVote(1, "AAAAR").QuestVote(1, "-F")),
        Refused("a player off the team votes on the quest", Picked(true).TeamVote(1, "AAAAR"),
                QuestVote{"u1", 1, true}, Kind::NotYours),
        Refused("a quest vote before the team vote is over", Picked(true).TeamVote(1, "AAAA-"),
                QuestVote{"u3", 1, true}, Kind::NotNow),
        Refused("a quest vote on a rejected team", Picked(true).TeamVote(1, "AARRR"),
                QuestVote{"u3", 1, true}, Kind::NotNow),
        Refused("a second quest vote", Picked(true).TeamVote(1, "AAAAA").QuestVote(1, "-P"),
                QuestVote{"u3", 1, false}, Kind::AlreadyMade),

        // The owner's moves: the skip, the next round, the crown for the hunt.
        Allowed("the owner counts a rejected team", Picked(true).TeamVote(1, "AARRR"),
                SkipTeam{"u0"}, RoomBuilder(5).Crown("u3").Skips(1, 1)),
        Allowed("a skip from the last seat passes the crown to the first",
                RoomBuilder(5).Crown("u4").Team(1, {"u0", "u4"}).TeamVote(1, "RRRRR"),
                SkipTeam{"u0"}, RoomBuilder(5).Crown("u0").Skips(1, 1)),
        Refused("a player counts a skip", Picked(true).TeamVote(1, "AARRR"), SkipTeam{"u2"},
                Kind::NotYours),
        Refused("count a skip after an accepted team", Picked(true).TeamVote(1, "AAAAR"),
                SkipTeam{"u0"}, Kind::NotNow),
        Allowed("the owner opens the next round", RoomBuilder(5).Crown("u3").Played(1, false),
                NextRound{"u0"}, RoomBuilder(5).Crown("u4").Played(1, false).CurrentRound(2)),
        Refused("open the next round during team selection", RoomBuilder(5), NextRound{"u0"},
                Kind::NotNow),
        Refused("a player opens the next round", RoomBuilder(5).Played(1, true), NextRound{"u1"},
                Kind::NotYours),
        Allowed("the owner gives the crown to the Assassin", Hunt(), CrownToAssassin{"u0"},
                Hunt().Crown("u4")),
        Refused("the Assassin holds the crown already", Hunt().Crown("u4"), CrownToAssassin{"u0"},
                Kind::AlreadyMade),
        Refused("the crown goes to the Assassin before the hunt", RoomBuilder(5).Played(1, true),
                CrownToAssassin{"u0"}, Kind::NotNow),
        Refused("a player gives the crown to the Assassin", Hunt(), CrownToAssassin{"u4"},
                Kind::NotYours),

        // The Assassin's pick, which does not wait for the crown.
        Allowed("the Assassin points at a player", Hunt(), NameMerlin{"u4", "u2", std::nullopt},
                Hunt().MerlinPick("u2", false)),
        Allowed("the Assassin names and confirms at once", Hunt(), NameMerlin{"u4", "u0", true},
                Hunt().MerlinPick("u0", true)),
        Refused("another player names Merlin", Hunt(), NameMerlin{"u3", "u0", std::nullopt},
                Kind::NotYours),
        Refused("the Assassin names a stranger", Hunt(), NameMerlin{"u4", "stranger", std::nullopt},
                Kind::Malformed),
        Refused("the Assassin names Merlin before the hunt", RoomBuilder(5).Played(1, true),
                NameMerlin{"u4", "u0", true}, Kind::NotNow),
    };
}

// Adds nothing but the row parameter. The instantiation below names its suite
// Moves/MoveDefinitions, so the plain tests that also use the name MoveDefinitions form a separate
// suite and do not clash with it.
class MoveDefinitions : public ::testing::TestWithParam<MoveRow> {};

TEST_P(MoveDefinitions, AllowOrRefuseTheMove) {
    const auto& row = GetParam();
    const auto outcome = Apply(row.Before, row.Made);
    // Asserted rather than expected: if an unwanted success got past this line, the branch below
    // would dereference an empty Leaves.
    ASSERT_EQ(KindName(outcome.Allowed() ? std::nullopt : std::optional(outcome.Refused().Why)),
              KindName(row.Refused))
        << (outcome.Allowed() ? "" : outcome.Refused().Reason);
    if (outcome.Allowed()) {
        EXPECT_EQ(outcome.Value(), *row.Leaves) << Describe(row.Made);
    } else {
        EXPECT_FALSE(outcome.Refused().Reason.empty());
    }
}

// No name generator is given, so tests are numbered by their place in Rows(), and inserting a row
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Moves, MoveDefinitions, ::testing::ValuesIn(Rows()));

// The server keeps a stored document as it is beyond what a move writes.
TEST(MoveDefinitions, ADocumentKeepsEverythingTheMoveDoesNotWrite) {
    auto document = ToJson(Picked(true).Build()).as_object();
    document["Options"].as_object()["Later"] = "kept";
    // Stored key order differs from the one the model writes.
    auto round = document["GamePlay"].as_object()["GameRounds"].as_object()["1"].as_object();
    boost::json::object reordered;
    // Boost.JSON objects keep insertion order, so this puts SkipCount, which the model writes
    // last, in front. The loop meets the key again and overwrites its value in place, giving
    // SkipCount, SelectedPlayers, SelectFinished, AcceptOrReject, PassFail.
    reordered["SkipCount"] = round["SkipCount"];
    for (const auto& entry : round) {
        reordered[entry.key()] = entry.value();
    }
    document["GamePlay"].as_object()["GameRounds"].as_object()["1"] = reordered;

    const auto outcome = ApplyToDocument(document, TeamVote{"u1", 1, true});
    ASSERT_TRUE(outcome.Allowed());
    auto expected = document;
    // Assigning to an existing key keeps its place, so the expected text differs from the stored
    // one in this value alone. It was null before, so the first vote also has to create the list.
    expected["GamePlay"].as_object()["GameRounds"].as_object()["1"].as_object()["AcceptOrReject"] =
        boost::json::array{boost::json::object{{"u1", true}}};
    // Compared as text because Boost.JSON objects are equal whatever their key order; the
    // serialized form also shows a key that has moved.
    EXPECT_EQ(boost::json::serialize(outcome.Value()), boost::json::serialize(expected));
}

TEST(MoveDefinitions, AMoveOnARoomThatBreaksItsInvariantsRaises) {
    // The builder makes rounds 1 to 5, so round 7 has no entry and the check raises. Round 2
    // exists, and voting on it too early is an ordinary NotNow refusal in the table.
    EXPECT_THROW(Check(Picked(true).Build(), TeamVote{"u1", 7, true}), RoomStateError);
    const auto noCrown = Picked(true).TeamVote(1, "RRRRR").Edit([](Room& r) {
        for (auto& entry : r.GamePlay->Characters) {
            entry.IsTurn = false;
        }
    });
    // Five rejections and a call by the owner meet the conditions the table sets for a skip, so
    // what is left to raise is the missing crown: there is no holder to pass it on from.
    EXPECT_THROW(Apply(noCrown.Build(), SkipTeam{"u0"}), RoomStateError);
}

}  // namespace
}  // namespace valskarn::model
