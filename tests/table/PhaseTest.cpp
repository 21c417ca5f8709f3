// What the table shows and lets the local player tap in each phase, and the owner's automatic
// moves: once per event, again after a failure.

#include "table/TableFixture.hpp"

namespace valskarn::table {
namespace {

using model::testing::RoomBuilder;
using PhaseTest = testing::TableFixture;

// Every flag defaults to false, so a case names only what it expects to see, and an empty {}
// asserts that the player is offered nothing at all.
struct Shown {
    bool confirmBar = false;
    // Compared only when confirmBar is true; set on its own it would check nothing.
    bool tickEnabled = false;
    bool teamVote = false;
    bool questVote = false;
    bool merlinConfirm = false;
    // One value stands for all five seats, the local player's own included.
    bool seatsClickable = false;
};

struct PhaseCase {
    const char* what;
    // A RoomBuilder id such as "u1". Cast gets the same id for the lobby and for the case's room,
    // so the player keeps one place through both snapshots.
    std::string as;  // the local player's place at the table
    RoomBuilder room;
    Shown shown;
};

// Each case compares the whole set of controls, so a popup that should be absent fails the test
// just as a missing one does.
TEST_F(PhaseTest, EachPhaseShowsTheLocalPlayerWhatToAnswer) {
    Open(/*localOwnsTheRoom=*/false);
    // Five players; u0 Merlin, u1 and u2 servants, u3 Mordred, u4 the Assassin. Round 1 takes two.
    const PhaseCase cases[] = {
        {"crown holder, nothing picked",
         "u1",
         RoomBuilder(5).Crown("u1"),
         {.seatsClickable = true}},
        {"crown holder, team half in the document",
         "u1",
         RoomBuilder(5).Crown("u1").Team(1, {"u1"}, false),
         {.seatsClickable = true}},
        {"crown holder, whole team in the document",
         "u1",
         RoomBuilder(5).Crown("u1").Team(1, {"u1", "u2"}, false),
         {.confirmBar = true, .tickEnabled = true, .seatsClickable = true}},
        {"picking, not the crown holder", "u2", RoomBuilder(5).Crown("u1"), {}},
        {"team vote, not voted",
         "u2",
         RoomBuilder(5).Crown("u1").Team(1, {"u1", "u3"}).TeamVote(1, "-A---"),
         {.teamVote = true}},
        {"team vote, the crown holder",
         "u1",
         RoomBuilder(5).Crown("u1").Team(1, {"u1", "u3"}).TeamVote(1, "-A---"),
         {}},
        {"team vote, voted already",
         "u2",
         RoomBuilder(5).Crown("u1").Team(1, {"u1", "u3"}).TeamVote(1, "-AR--"),
         {}},
        {"accepted, team member without a quest vote",
         "u3",
         RoomBuilder(5).Team(1, {"u0", "u3"}).TeamVote(1, "AARAR"),
         {.questVote = true}},
        {"accepted, team member who voted",
         "u3",
         RoomBuilder(5).Team(1, {"u0", "u3"}).TeamVote(1, "AARAR").QuestVote(1, "-F"),
         {}},
        {"accepted, not on the team",
         "u2",
         RoomBuilder(5).Team(1, {"u0", "u3"}).TeamVote(1, "AARAR"),
         {}},
        {"hunt for Merlin, the Assassin",
         "u4",
         RoomBuilder(5).Played(1, true).Played(2, true).Played(3, true).CurrentRound(3).Crown("u4"),
         {.merlinConfirm = true, .seatsClickable = true}},
        {"hunt for Merlin, anybody else",
         "u2",
         RoomBuilder(5).Played(1, true).Played(2, true).Played(3, true).CurrentRound(3).Crown("u4"),
         {}},
        {"good side won",
         "u4",
         RoomBuilder(5).Played(1, true).Played(2, true).Played(3, true).CurrentRound(3).MerlinPick(
             std::string("u2"), true),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one open table, so a lobby snapshot goes in between: each case then
        // starts from a room with no game instead of from the phase the previous case left behind.
        Show(Cast(RoomBuilder(5).Lobby(), c.as));
        Show(Cast(c.room, c.as));
        EXPECT_EQ(Get("SelectTeam").Flag("IsQuestion"), c.shown.confirmBar);
        if (c.shown.confirmBar) {
            EXPECT_EQ(Get("SelectTeam/buttonTick").Interactable(), c.shown.tickEnabled);
        }
        EXPECT_EQ(Get("VoteForTeam").Flag("IsTeamOkay"), c.shown.teamVote);
        EXPECT_EQ(Get("PassFailVote").Flag("IsPassFail"), c.shown.questVote);
        EXPECT_EQ(Get("MerlinSelectConfirm").Flag("IsMerlinConfirm"), c.shown.merlinConfirm);
        // The table's own flag is expected exactly when one of the four popups is up. Clickable
        // seats alone do not count: with the crown held and nothing picked, seatsClickable is true
        // and popup is false.
        const bool popup =
            c.shown.confirmBar || c.shown.teamVote || c.shown.questVote || c.shown.merlinConfirm;
        EXPECT_EQ(Get("TableMovement").Flag("IsQuestion"), popup);
        if (c.shown.teamVote) {
            EXPECT_TRUE(Get("VoteForTeam/accept").Interactable());
            EXPECT_TRUE(Get("VoteForTeam/reject").Interactable());
        }
        if (c.shown.merlinConfirm) {
            // The hunt case sets no MerlinPick, so the bar is up while both of its buttons stay
            // disabled.
            EXPECT_FALSE(Get("MerlinSelectConfirm/accept").Interactable()) << "nothing named yet";
            EXPECT_FALSE(Get("MerlinSelectConfirm/reject").Interactable());
        }
        // The 5 has to match the RoomBuilder(5) of every case, as SeatOf takes the table size
        // along with the player's index.
        for (std::int32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(SeatOf(i, 5).Root->Interactable(), c.shown.seatsClickable) << "seat " << i;
        }
    }
}

// The vote string has one letter per player in order: "-A-R-" means u1 accepted, u3 rejected and
// the rest have not voted. Team and voters are the same two seats here, so one index test serves
// both checks in the loop; changing the team or the votes means splitting it.
TEST_F(PhaseTest, TeamMarksVotersLightUpAndTheEndShowsEachSideItsResult) {
    Open(/*localOwnsTheRoom=*/false);
    Show(Cast(RoomBuilder(5).Crown("u1").Team(1, {"u1", "u3"}).TeamVote(1, "-A-R-"), "u2"));
    for (std::int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(SeatOf(i, 5).Selected->ActiveSelf(), i == 1 || i == 3) << "seat " << i;
        EXPECT_EQ(SeatOf(i, 5).Root->Tint(), i == 1 || i == 3 ? Tints::White : Tints::Dark);
    }
    EXPECT_TRUE(SeatOf(1, 5).Crown->ActiveSelf());

    // Three passed battles leave the result to the Assassin's pick.
    auto over = RoomBuilder(5).Played(1, true).Played(2, true).Played(3, true).CurrentRound(3);
    // u0 is Merlin, so this pick hands the game to evil, and u2, a servant, is told that good
    // lost.
    Show(Cast(over.MerlinPick(std::string("u0"), true), "u2"));
    EXPECT_TRUE(Get("GoodLost").Flag("IsGoodLost"));
    // u1 is only a servant, so the pick misses, good wins, and u3, who is Mordred, sees the evil
    // side's defeat.
    Show(Cast(over.MerlinPick(std::string("u1"), true), "u3"));
    EXPECT_TRUE(Get("BadLost").Flag("IsBadLost"));
}

// The moves no player owns are the server's: shown the snapshots that call for them, not even
// the owner's client writes anything.
TEST_F(PhaseTest, NotEvenTheOwnersClientMakesTheAutomaticMoves) {
    Open(/*localOwnsTheRoom=*/true);
    // Two accepts against three rejects: a finished vote that turns the team down.
    Show(Cast(RoomBuilder(5).Crown("u0").Team(1, {"u0", "u1"}).TeamVote(1, "ARRRA"), "u0"));
    Show(Cast(RoomBuilder(5).Played(1, false), "u0"));
    // Three passed battles and no pick yet: the hunt is due to begin.
    Show(
        Cast(RoomBuilder(5).Played(1, true).Played(2, true).Played(3, true).CurrentRound(3), "u0"));
    const auto before = valskarn::testing::ReadRoom(world, roomId);
    // Twenty rounds of delivering messages and then running a frame give a delayed write time to
    // reach the stored room before it is compared.
    for (int i = 0; i < 20; ++i) {
        world.PumpAll();
        app->Step();
    }
    EXPECT_EQ(valskarn::testing::ReadRoom(world, roomId), before);
    // An unchanged room alone would not rule out an attempt that failed, so the error popup is
    // checked too.
    EXPECT_FALSE(Get("connectionError").ActiveSelf());
}

TEST_F(PhaseTest, NobodyElseMakesTheAutomaticMoves) {
    Open(/*localOwnsTheRoom=*/false);
    // Three accepts of six are not a majority, so this vote calls for a skip.
    Show(Cast(RoomBuilder(6).Team(1, {"u0", "u1"}).TeamVote(1, "AAARRR"), "u2"));  // a tie
    Show(Cast(RoomBuilder(6).Played(1, true), "u2"));
    for (int i = 0; i < 20; ++i) {
        world.PumpAll();
        app->Step();
    }
    EXPECT_EQ(logs().Count(LogLevel::Info, "Skipped count updated and changed is turn"), 0u);
    EXPECT_EQ(logs().Count(LogLevel::Info, "Roundcount updated and changed is turn"), 0u);
    // Read from the stored room, not from the snapshots shown, so a skip written by this client
    // would appear here as a count above 0.
    EXPECT_EQ(model::GetRound(valskarn::testing::ReadRoom(world, roomId), 1).SkipCount, 0);
}

}  // namespace
}  // namespace valskarn::table
