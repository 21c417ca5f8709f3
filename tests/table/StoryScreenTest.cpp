// The table's story on the screen: the role card at the deal, each event's moment over the table
// with the votes shown seat by seat, moments queued when events come at once, the ending's reason
// with the roles named, and the history panel.

#include "table/Moments.hpp"
#include "table/TableFixture.hpp"

namespace valskarn::table {
namespace {

using model::testing::RoomBuilder;

class StoryScreenTest : public testing::TableFixture {
protected:
    // The local device plays u2, a warrior at a table of seven; u0 is the host.
    void SetUp() override {
        TableFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(Open(/*localOwnsTheRoom=*/false));
        Show(Cast(RoomBuilder(7).Lobby(), As));
    }

    std::string Id(const std::string& user) const {
        return user == As ? localId : user == "u0" ? hostId : user;
    }
    // Votes in Players order: 'A' accept, 'R' reject.
    std::map<std::string, bool> Votes(std::string_view letters) const {
        std::map<std::string, bool> votes;
        for (std::size_t i = 0; i < letters.size(); ++i) {
            votes[Id(model::testing::User(static_cast<std::int32_t>(i)))] = letters[i] == 'A';
        }
        return votes;
    }
    model::TeamProposal Proposal(std::int32_t round, std::int32_t attempt,
                                 std::string_view letters) const {
        const auto accepts = std::count(letters.begin(), letters.end(), 'A');
        return {round,          attempt,
                Id("u1"),       {Id("u1"), Id("u3")},
                Votes(letters), !letters.empty() && accepts * 2 > std::ssize(letters)};
    }
    // `builder`'s room as the screen would get it with `record`, drawn at once.
    void Draw(RoomBuilder builder, model::GameRecord record) {
        model::Room room = Cast(std::move(builder), As);
        room.RoomId = roomId;
        room.GamePlay->Record = std::move(record);
        Screen()->ShowRoom(std::move(room));
        app->Step();
    }
    std::size_t MarksShown() {
        std::size_t shown = 0;
        for (std::int32_t i = 0; i < 7; ++i) {
            shown += SeatOf(i, 7).VoteMark->ActiveSelf();
        }
        return shown;
    }
    std::string MomentTitle() { return Get("MomentPanel/Title").Text(); }

    const std::string As = "u2";
};

TEST_F(StoryScreenTest, TheDealShowsTheRoleCardUntilTappedOrItsTimeIsUp) {
    Draw(RoomBuilder(7).Crown("u1"), {});
    ASSERT_TRUE(Get("RoleCard").ActiveSelf());
    EXPECT_TRUE(Get("RoleCard").Flag("IsRoleCard"));
    EXPECT_EQ(Get("RoleCard/Name").Text(), "Axe warrior");
    EXPECT_EQ(Get("RoleCard/Side").Text(), "Good side");
    EXPECT_EQ(Get("RoleCard/Sees").Text(), "You know no one: watch the votes and the battles");
    EXPECT_EQ(Get("RoleCard/Picture").Picture(), "SpriteServent1");
    app->StepSeconds(3);
    EXPECT_TRUE(Get("RoleCard").ActiveSelf()) << "read at leisure while nothing is due";
    ASSERT_TRUE(Get("RoleCard").Click());
    EXPECT_FALSE(Get("RoleCard").ActiveSelf());

    // Dealt the crown, the card makes way for the pick after its least time.
    Screen()->ShowRoom(Cast(RoomBuilder(7).Lobby(), As));
    Draw(RoomBuilder(7).Crown(As), {});
    ASSERT_TRUE(Get("RoleCard").ActiveSelf());
    app->StepSeconds(RoleCardMoment().Least + 0.1);
    EXPECT_FALSE(Get("RoleCard").ActiveSelf());
}

TEST_F(StoryScreenTest, ATeamVoteIsRevealedSeatBySeatAndItsVotesStayWhileTheCrownPassesOn) {
    Draw(RoomBuilder(7).Crown("u1").Team(1, {"u1", "u3"}), {.Teams = {Proposal(1, 1, "")}});
    Get("RoleCard").Click();
    EXPECT_FALSE(Get("MomentPanel").ActiveSelf()) << "a team not voted on yet tells nothing";

    // Rejected: the server passed the crown on in the same commit.
    Draw(RoomBuilder(7).Crown("u2").Skips(1, 1), {.Teams = {Proposal(1, 1, "AARRARR")}});
    ASSERT_TRUE(Get("MomentPanel").ActiveSelf());
    EXPECT_EQ(MomentTitle(), "Team rejected, 3 to 4");
    EXPECT_EQ(Get("MomentPanel/Line").Text(),
              "Team 1 of 5 for battle 1 turned down: the crown passes on");
    const auto early = MarksShown();
    EXPECT_GE(early, 1u);
    EXPECT_LT(early, 7u) << "the votes come seat by seat";
    app->StepSeconds(RevealStep * 7);
    EXPECT_EQ(MarksShown(), 7u);
    EXPECT_EQ(SeatOf(0, 7).VoteMark->Picture(), "voteAccept");
    EXPECT_EQ(SeatOf(2, 7).VoteMark->Picture(), "voteReject");
    // The local player holds the crown now: the moment yields after its least time.
    app->StepSeconds(MomentFor(story::Event{}, 7).Least);
    EXPECT_FALSE(Get("MomentPanel").ActiveSelf());
    EXPECT_EQ(MarksShown(), 7u) << "the votes stay while the next team is picked";

    // The next team is confirmed: the old votes go.
    Draw(RoomBuilder(7).Crown("u2").Skips(1, 1).Team(1, {"u2", "u3"}),
         {.Teams = {Proposal(1, 1, "AARRARR"), Proposal(1, 2, "")}});
    EXPECT_EQ(MarksShown(), 0u);
}

TEST_F(StoryScreenTest, EventsArrivingAtOnceAreEachShownInTurn) {
    Draw(RoomBuilder(7).Crown("u1"), {});
    Get("RoleCard").Click();
    // A bot's whole round in one snapshot: the vote, the battle, the crown moved on.
    auto after = RoomBuilder(7).Played(1, true).CurrentRound(2).Crown("u3");
    Draw(after,
         {.Teams = {Proposal(1, 1, "AAAAAAR")}, .Battles = {{1, {Id("u1"), Id("u3")}, 0, true}}});
    EXPECT_EQ(MomentTitle(), "Team accepted, 6 to 1");
    std::vector<std::string> seen{MomentTitle()};
    for (int frame = 0; frame < 200 && Get("MomentPanel").ActiveSelf(); ++frame) {
        app->Step(0.05);
        if (Get("MomentPanel").ActiveSelf() && MomentTitle() != seen.back()) {
            seen.push_back(MomentTitle());
        }
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"Team accepted, 6 to 1", "Battle 1 passed: no fail"}));
}

TEST_F(StoryScreenTest, TheBattleHoldNamesItsResult) {
    Show(Cast(RoomBuilder(7).Played(1, true).Played(2, false).CurrentRound(2), As));
    EXPECT_EQ(Get("turnText").Text(), "Battle 2 failed: 1 fail");
}

TEST_F(StoryScreenTest, TheEndSaysWhyNamesEveryRoleAndKeepsTheWholeStory) {
    Draw(RoomBuilder(7).Crown("u1"), {});
    Get("RoleCard").Click();
    auto won = RoomBuilder(7).Played(1, true).Played(2, true).Played(3, true).CurrentRound(3);
    model::GameRecord record{.Teams = {Proposal(1, 1, "AARRARR"), Proposal(1, 2, "AAAAAAA"),
                                       Proposal(2, 1, "AAAAAAA"), Proposal(3, 1, "AAAAARR")},
                             .Battles = {{1, {}, 0, true}, {2, {}, 0, true}, {3, {}, 0, true}}};
    Draw(won.Crown("u6"), record);
    EXPECT_EQ(MomentTitle(), "Team rejected, 3 to 4");

    record.AssassinPick = Id("u0");
    record.Ending = model::GameEnding{false, model::GameEndReason::SeerNamed};
    Draw(won.Crown("u6").MerlinPick(Id("u0"), true), record);
    EXPECT_TRUE(Get("GoodLost").ActiveSelf());
    EXPECT_EQ(Get("GoodLost/Reason").Text(),
              "Three battles won, but name6 named name0, the Seer: evil wins");
    EXPECT_TRUE(Get("GoodLost/Reason").ActiveSelf());
    EXPECT_FALSE(Get("GoodLost/Subtitle").ActiveSelf());
    EXPECT_TRUE(Get("roleNames").ActiveSelf());
    const auto seatOf = [](std::int32_t index) {
        return "roleName" + std::to_string(*model::getPlayerAtIndex(index, 7));
    };
    EXPECT_EQ(Get(seatOf(0)).Text(), "Seer");
    EXPECT_EQ(Get(seatOf(6)).Text(), "Assassin");

    // Every moment is still shown, the hunt last, before the table settles on the banner.
    app->StepSeconds(30);
    EXPECT_FALSE(Get("MomentPanel").ActiveSelf());

    // The whole game on one page: a row per team, a cell per player's vote, the roles above.
    ASSERT_TRUE(Get("storyButton").ActiveSelf());
    ASSERT_TRUE(Get("storyButton").Click());
    EXPECT_TRUE(Get("timelinePanel").ActiveSelf());
    auto& grid = Get("timelinePanel/timelineScroll/timelineRows");
    ASSERT_EQ(grid.ChildCount(), 1u + record.Teams.size());
    EXPECT_EQ(Get("timelinePanel/timelineHead/col0/Role").Text(), "Seer");
    EXPECT_FALSE(Get("timelinePanel/timelineHead/col7").ActiveSelf()) << "seven players";
    EXPECT_EQ(grid.Child(1).At("Result").Text(), "3–4");
    EXPECT_EQ(grid.Child(1).At("cell2/Vote").Picture(), "voteReject");
    EXPECT_TRUE(grid.Child(1).At("cell1/Crown").ActiveSelf());
    EXPECT_TRUE(grid.Child(1).At("cell3/Team").ActiveSelf());
    EXPECT_FALSE(grid.Child(1).At("cell0/Team").ActiveSelf());
    EXPECT_EQ(grid.Child(2).At("Battle").Text(), "Passed: no fail");
    ASSERT_TRUE(Get("timelinePanel/ButtonClose").Click());

    ASSERT_TRUE(Get("historyButton").Click());
    EXPECT_TRUE(Get("historyPanel").ActiveSelf());
    auto& rows = Get("historyPanel/historyScroll/historyRows");
    EXPECT_EQ(rows.ChildCount(), 1u + record.Teams.size()) << "the template and one per team";
    EXPECT_EQ(rows.Child(1).At("Result").Text(), "Team rejected, 3 to 4");
    EXPECT_EQ(rows.Child(2).At("Battle").Text(), "Battle 1 passed: no fail");
    EXPECT_TRUE(Get("historyPanel/ShareStory").ActiveSelf());
    EXPECT_NE(Get("historyPanel/RolesLine").Text().find("name0 Seer"), std::string::npos);
    ASSERT_TRUE(Get("historyPanel/ShareStory").Click());
    app->Step();
    ASSERT_EQ(app->Device().savedPictures.size(), 1u) << "the story is kept as a picture";
    EXPECT_EQ(app->Device().savedPictures.front().rfind("valskarn-story-", 0), 0u);
    ASSERT_EQ(app->Device().shares.size(), 1u) << "and then told as text";
    const auto& shared = app->Device().shares.front().text;
    EXPECT_NE(shared.find("Battle 3 passed: no fail"), std::string::npos) << shared;
    EXPECT_NE(shared.find("name6 named name0, the Seer"), std::string::npos) << shared;
    ASSERT_TRUE(Get("historyPanel/ButtonClose").Click());
    EXPECT_FALSE(Get("historyPanel").ActiveSelf());
    // Opened again, it lists the same rows, not twice as many.
    Get("historyButton").Click();
    app->Step();
    EXPECT_EQ(rows.ChildCount(), 1u + record.Teams.size());
}

TEST_F(StoryScreenTest, AGameWithoutARecordHasAnEmptyHistoryButStillShowsItsBattles) {
    Show(Cast(RoomBuilder(7).Crown("u1").Team(1, {"u0", "u1"}).TeamVote(1, "AAAAAAA"), As));
    Get("RoleCard").Click();
    Show(Cast(RoomBuilder(7).Played(1, false).CurrentRound(1), As));
    EXPECT_EQ(MomentTitle(), "Battle 1 failed: 1 fail");

    ASSERT_TRUE(Get("historyButton").Click());
    EXPECT_EQ(Get("historyPanel/historyScroll/historyRows").ChildCount(), 1u);
    EXPECT_EQ(Get("historyPanel/Empty").Text(),
              "Nothing has happened yet: the first team's vote will show here");
    EXPECT_FALSE(Get("historyPanel/ShareStory").ActiveSelf());
    EXPECT_EQ(Get("historyPanel/RoleLine").Text(),
              "Your role: Axe warrior (Good side). You know no one: watch the votes and the "
              "battles");
}

}  // namespace
}  // namespace valskarn::table
