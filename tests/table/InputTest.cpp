// Taps on the table: what each writes through the real server, and the taps that write nothing.

#include "table/TableFixture.hpp"

namespace valskarn::table {
namespace {

using model::testing::RoomBuilder;
using InputTest = testing::TableFixture;

class TableInput : public InputTest {
protected:
    model::Room Stored() { return valskarn::testing::ReadRoom(world, roomId); }
    static const model::GameRound& Round1(const model::Room& room) {
        return model::GetRound(room, 1);
    }
    // Runs frames until the stored room satisfies `done` and the screen has drawn it.
    bool Until(const std::function<bool(const model::Room&)>& done) {
        return Settle([&] {
            return done(Stored()) && Screen()->room() && done(*Screen()->room()) &&
                   !Screen()->HasPendingOperation();
        });
    }
    // Runs frames until no tap's move is in flight any more.
    bool SeatsOpen() {
        return Settle([&] { return SeatOf(0, 5).Root->Interactable(); });
    }
    void Quiet() {
        for (int i = 0; i < 20; ++i) {
            world.PumpAll();
            app->Step();
        }
    }
    std::string Player(std::int32_t position) {
        return (*Screen()->room()->Players)[static_cast<std::size_t>(position)].UserId;
    }
};

TEST_F(TableInput, CrownHolderPicksTheTeamAndConfirmsItOnceTheDocumentHoldsIt) {
    Open(/*localOwnsTheRoom=*/false);
    Show(Cast(RoomBuilder(5).Crown("u1"), "u1"));
    ASSERT_TRUE(app->Click("player" + std::to_string(*model::getPlayerAtIndex(1, 5))));
    // The seats stay locked while the pick is in flight: a second tap writes nothing.
    EXPECT_FALSE(SeatOf(2, 5).Root->Interactable());
    Screen()->OnSelectPlayer(SeatOf(2, 5));
    ASSERT_TRUE(Until([&](const model::Room& r) { return Round1(r).SelectedPlayers.has_value(); }));
    ASSERT_TRUE(SeatsOpen());
    EXPECT_EQ(*Round1(Stored()).SelectedPlayers, (std::vector<std::string>{localId}));

    Screen()->OnSelectPlayer(SeatOf(2, 5));
    EXPECT_TRUE(Get("SelectTeam").Flag("IsQuestion")) << "the bar opens with the last pick";
    EXPECT_FALSE(Get("SelectTeam/buttonTick").Interactable()) << "until the document holds it";
    ASSERT_TRUE(Until([](const model::Room& r) { return Round1(r).SelectedPlayers->size() == 2; }));
    EXPECT_TRUE(Get("SelectTeam/buttonTick").Interactable());
    // The pick's own answer can come after the snapshot that holds it.
    ASSERT_TRUE(SeatsOpen());

    Screen()->OnSelectPlayer(SeatOf(3, 5));  // a third pick for a team of two
    ASSERT_TRUE(SeatsOpen());
    EXPECT_TRUE(logs().Contains(LogLevel::Info, "Full selected"));
    EXPECT_EQ(Round1(Stored()).SelectedPlayers->size(), 2u);

    // Taking one off closes the bar; putting it back opens it again.
    Screen()->OnSelectPlayer(SeatOf(2, 5));
    EXPECT_FALSE(Get("SelectTeam").Flag("IsQuestion"));
    ASSERT_TRUE(Until([](const model::Room& r) { return Round1(r).SelectedPlayers->size() == 1; }));
    ASSERT_TRUE(SeatsOpen());
    Screen()->OnSelectPlayer(SeatOf(4, 5));
    ASSERT_TRUE(Until([](const model::Room& r) { return Round1(r).SelectedPlayers->size() == 2; }));
    ASSERT_TRUE(Settle([&] { return Get("SelectTeam/buttonTick").Interactable(); }));

    ASSERT_TRUE(app->Click("SelectTeam/buttonTick"));
    ASSERT_TRUE(Until([](const model::Room& r) { return Round1(r).SelectFinished; }));
    EXPECT_EQ(*Round1(Stored()).SelectedPlayers, (std::vector<std::string>{localId, "u4"}));
    ASSERT_TRUE(Round1(Stored()).AcceptOrReject.has_value());
    EXPECT_EQ(Round1(Stored()).AcceptOrReject->size(), 1u) << "the confirmation is the accept";
    EXPECT_FALSE(Get("SelectTeam").Flag("IsQuestion"));
    EXPECT_FALSE(Get("VoteForTeam").Flag("IsTeamOkay")) << "the crown holder does not vote";
}

TEST_F(TableInput, VotesAreSentOnceAndNotAfterThePhaseMovedOn) {
    Open(/*localOwnsTheRoom=*/false);
    // A tap on a seat by someone who does not hold the crown, and votes before any team: nothing.
    Show(Cast(RoomBuilder(5).Crown("u1"), "u2"));
    const auto before = Stored();
    Screen()->OnSelectPlayer(SeatOf(3, 5));
    Screen()->yesVoteForTeamHandler();
    Screen()->noPassFailVoteHandler();
    Screen()->tickHandler();
    Quiet();
    EXPECT_EQ(Stored(), before);

    Show(Cast(RoomBuilder(5).Crown("u1").Team(1, {"u1", "u2"}).TeamVote(1, "-A---"), "u2"));
    ASSERT_TRUE(app->Click("VoteForTeam/reject"));
    EXPECT_FALSE(Get("VoteForTeam/accept").Interactable()) << "buttons lock while it is in flight";
    Screen()->yesVoteForTeamHandler();  // a second tap in flight
    ASSERT_TRUE(Until([](const model::Room& r) { return Round1(r).AcceptOrReject->size() == 2; }));
    const auto votes = *Round1(Stored()).AcceptOrReject;
    EXPECT_EQ(votes.back().at(localId), false);
    EXPECT_FALSE(Get("VoteForTeam").Flag("IsTeamOkay"));
    Screen()->yesVoteForTeamHandler();  // after the vote is in
    Quiet();
    EXPECT_EQ(*Round1(Stored()).AcceptOrReject, votes);

    // The team was accepted with the local player on it: the quest vote.
    Show(Cast(RoomBuilder(5).Crown("u1").Team(1, {"u1", "u2"}).TeamVote(1, "AAAAR"), "u2"));
    EXPECT_TRUE(Get("PassFailVote").Flag("IsPassFail"));
    ASSERT_TRUE(app->Click("PassFailVote/accept"));
    ASSERT_TRUE(Until([](const model::Room& r) { return Round1(r).PassFail.has_value(); }));
    EXPECT_EQ(Round1(Stored()).PassFail->front().at(localId), true);
    EXPECT_FALSE(Get("PassFailVote").Flag("IsPassFail"));
}

// The acknowledgement of a move can be handled before a snapshot older than the move's commit is
// drawn. That snapshot must not offer the move again: the server refuses a second quest vote
// once the quest is finished, and a second team vote or confirmation is a tap that does nothing.
TEST_F(TableInput, AnOlderSnapshotDrawnAfterAMoveIsAcknowledgedDoesNotOfferItAgain) {
    Open(/*localOwnsTheRoom=*/false);
    const auto team = RoomBuilder(5).Crown("u1").Team(1, {"u1", "u2"});
    const struct {
        const char* Move;
        model::Room Before;
        const char* Panel;
        const char* Flag;
        const char* Button;
        std::function<bool(const model::Room&)> Done;
    } cases[] = {
        {"the last team vote", Cast(RoomBuilder(team).TeamVote(1, "AAAA-"), "u4"), "VoteForTeam",
         "IsTeamOkay", "VoteForTeam/accept",
         [](const model::Room& r) { return Round1(r).AcceptOrReject->size() == 5; }},
        {"the last quest vote",
         Cast(RoomBuilder(team).TeamVote(1, "AAAAR").QuestVote(1, "P-"), "u2"), "PassFailVote",
         "IsPassFail", "PassFailVote/accept",
         [](const model::Room& r) { return model::IsRoundFinished(r, 1); }},
        {"the team confirmation",
         Cast(RoomBuilder(5).Crown("u1").Team(1, {"u1", "u2"}, /*confirmed=*/false), "u1"),
         "SelectTeam", "IsQuestion", "SelectTeam/buttonTick",
         [](const model::Room& r) { return Round1(r).SelectFinished; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Move);
        Show(Cast(RoomBuilder(5).Lobby(), "u1"));  // each case a game of its own
        Show(c.Before);
        ASSERT_TRUE(Settle([&] { return Get(c.Button).Interactable(); }));
        ASSERT_TRUE(app->Click(c.Button));
        ASSERT_TRUE(Until(c.Done));
        const auto stored = Stored();

        auto late = c.Before;
        late.RoomId = roomId;
        Screen()->OnRoomSnapshot(
            platform::DocumentSnapshot{"room", roomId, true, 1, model::ToJson(late).as_object()});
        app->Step();
        EXPECT_FALSE(Get(c.Panel).Flag(c.Flag) && Get(c.Button).Interactable());
        app->Click(c.Button);
        Quiet();
        EXPECT_EQ(Stored(), stored);
        EXPECT_EQ(TableErrors(), 0u) << logs().Lines(LogLevel::Error).back();
    }
}

// Only the move that locked the local player's moves unlocks them: another task of the screen
// completing meanwhile (the presence write, a seat tap) leaves them locked, or the next snapshot
// would offer the move in flight and it could be sent twice.
TEST_F(TableInput, AnotherTaskCompletingKeepsAMoveInFlightLocked) {
    Open(/*localOwnsTheRoom=*/false);
    Show(Cast(RoomBuilder(5).Crown("u1").Team(1, {"u1", "u2"}).TeamVote(1, "-A---"), "u2"));
    ASSERT_TRUE(app->Click("VoteForTeam/reject"));
    Screen()->WhenDone<void>(MakeCompletedTask(), {}, {});
    app->Step();
    // The vote's own answer may have come in the same frame; then nothing is in flight.
    if (!logs().Contains(LogLevel::Info, "Accept reject updated")) {
        EXPECT_TRUE(Screen()->HasPendingOperation());
    }
    ASSERT_TRUE(Until([](const model::Room& r) { return Round1(r).AcceptOrReject->size() == 2; }));
    EXPECT_FALSE(Screen()->HasPendingOperation());
}

TEST_F(TableInput, AssassinNamesASeatThenConfirms) {
    Open(/*localOwnsTheRoom=*/false);
    auto hunt =
        RoomBuilder(5).Played(1, true).Played(2, true).Played(3, true).CurrentRound(3).Crown("u4");
    Show(Cast(hunt, "u4"));
    EXPECT_FALSE(Get("MerlinSelectConfirm/accept").Interactable());
    Screen()->yesForMerlinHandler();  // nothing named yet
    Screen()->OnSelectPlayer(SeatOf(2, 5));
    EXPECT_TRUE(SeatOf(2, 5).MerlinSelected->ActiveSelf());
    ASSERT_TRUE(Until([](const model::Room& r) { return r.GamePlay->MerlinId == "u2"; }));
    ASSERT_TRUE(SeatsOpen());
    EXPECT_FALSE(Stored().GamePlay->MerlinSelected);
    EXPECT_TRUE(Get("MerlinSelectConfirm/accept").Interactable());
    EXPECT_TRUE(SeatOf(0, 5).Root->Interactable()) << "the guess may change until confirmed";

    ASSERT_TRUE(app->Click("MerlinSelectConfirm/accept"));
    ASSERT_TRUE(Until([](const model::Room& r) { return r.GamePlay->MerlinSelected; }));
    EXPECT_TRUE(Get("BadLost").Flag("IsBadLost")) << "u2 is no Seer: the good side won";
    EXPECT_FALSE(SeatOf(0, 5).Root->Interactable());
}

TEST_F(TableInput, OwnerKicksFromTheLobbyAndAKickOfSomeoneGoneWritesNothing) {
    Open(/*localOwnsTheRoom=*/true);
    Show(Cast(RoomBuilder(5).Lobby(), "u0"));
    Seat& own = SeatOf(0, 5);
    ASSERT_TRUE(app->Click(own.Root->Name()));
    EXPECT_TRUE(own.Kick->ActiveSelf());
    EXPECT_FALSE(own.Kick->Interactable()) << "the owner cannot kick themselves";

    Seat& third = SeatOf(2, 5);
    ASSERT_TRUE(app->Click(third.Root->Name()));
    ASSERT_TRUE(third.Kick->ActiveSelf());
    ASSERT_TRUE(app->Click(third.Root->Name() + "/Kick"));
    EXPECT_FALSE(third.Root->ActiveSelf()) << "the seat goes at once";
    ASSERT_TRUE(Until([](const model::Room& r) { return r.Players->size() == 4; }));
    ASSERT_TRUE(Settle([&] { return logs().Contains(LogLevel::Info, "User removed"); }));
    const auto left = Stored();
    for (const auto& p : *left.Players) {
        EXPECT_NE(p.UserId, "u2");
    }

    // A seat still showing someone who has left since.
    Seat stale = SeatOf(1, 4);
    stale.CharacterPlayerMapScript.UserId = "u2";
    const auto before = Stored();
    Screen()->OnKickClick(stale);
    Quiet();
    EXPECT_EQ(Stored(), before);
}

}  // namespace
}  // namespace valskarn::table
