/*
 * Checks how a room document is read into a phase of the game, and the smaller questions behind
 * that: whether a round is finished and passed, whether a team is rejected, how many rounds the
 * good side has won, which seat a position gets and who holds a role or the crown. No game is
 * played; RoomBuilder puts together the document for a state, Edit changes what a row needs beyond
 * that, and the result goes straight to the function under test. The tables follow one pattern of
 * row struct, printer, parameterised test and list of rows. Documents that break an invariant have
 * a table of their own, where an error is the expected result.
 */
#include "model/Phase.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RoomBuilder.hpp"

namespace valskarn::model {
namespace {

using ::testing::HasSubstr;
using testing::RoomBuilder;
using enum GameRoundStatus;

// Rounds 1 to 3 played at a table of `total`, each passed or failed as given; play is in round 3.
RoomBuilder ThreeRoundsPlayed(std::int32_t total, bool first, bool second, bool third) {
    RoomBuilder builder(total);
    // Round 3 stays the current round even though it is already played, which is the moment just
    // before the owner advances. Rows that go on to round 4 call CurrentRound again on the
    // returned builder.
    builder.Played(1, first).Played(2, second).Played(3, third).CurrentRound(3);
    return builder;
}

struct PhaseRow {
    std::string Name;
    model::Room Document;
    GameRoundStatus Expected;
};

void PrintTo(const PhaseRow& row, std::ostream* out) {
    *out << row.Name;
}

// After a third pass the phase stays MERLIN_SELECT until the pick is confirmed. Then the pick is
// compared with Merlin, who is u0 in these rooms: u0 gives BAD_TEAM_WINS, while u1, the Assassin
// u4 or no pick at all gives GOOD_TEAM_WINS. Three fails end the game at once, whether in rounds 1
// to 3 or, as in one row, in rounds 2, 4 and 5.
class PhaseDerivation : public ::testing::TestWithParam<PhaseRow> {};

TEST_P(PhaseDerivation, GivesThePhase) {
    // Compares names instead of enum values so that a failure shows the phase in words.
    EXPECT_EQ(StatusName(getGameRoundStatus(GetParam().Document)), StatusName(GetParam().Expected));
}

// "AAR-A" leaves u3 without a vote, so the phase stays TEAM_SELECT_FINISHED; with all five votes
// in it moves on, accepted or not. The team vote comes before the quest: a full "PP" behind only
// four team votes does not finish the round. Five skips lose the game even in round two, but won
// rounds are not weighed that early: passes in rounds 1, 3 and 4 with round 2 current still give
// TEAM_SELCTION.
INSTANTIATE_TEST_SUITE_P(
    Rooms, PhaseDerivation,
    ::testing::Values(
        PhaseRow{"Lobby", RoomBuilder(5).Lobby().Build(), NOT_STARTED},
        PhaseRow{
            "OutOfGameWhateverGamePlayHolds",
            ThreeRoundsPlayed(5, true, true, true).Edit([](Room& r) { r.InGame = false; }).Build(),
            NOT_STARTED},
        PhaseRow{"FreshGame", RoomBuilder(5).Build(), TEAM_SELCTION},
        PhaseRow{"TeamBeingPicked", RoomBuilder(5).Team(1, {"u0"}, false).Build(), TEAM_SELCTION},
        PhaseRow{"ConfirmedWithoutVotes", RoomBuilder(5).Team(1, {"u0", "u1"}).Build(),
                 TEAM_SELECT_FINISHED},
        PhaseRow{"OnlyCrownHoldersAccept",
                 RoomBuilder(5).Team(1, {"u0", "u1"}).TeamVote(1, "A").Build(),
                 TEAM_SELECT_FINISHED},
        PhaseRow{"OneVoteMissing",
                 RoomBuilder(5).Team(1, {"u0", "u1"}).TeamVote(1, "AAR-A").Build(),
                 TEAM_SELECT_FINISHED},
        PhaseRow{"EveryoneVotedAccepted",
                 RoomBuilder(5).Team(1, {"u0", "u1"}).TeamVote(1, "AARRA").Build(),
                 TEAM_SELECT_VOTE_FINISHED},
        PhaseRow{"EveryoneVotedRejected",
                 RoomBuilder(5).Team(1, {"u0", "u1"}).TeamVote(1, "ARRRA").Build(),
                 TEAM_SELECT_VOTE_FINISHED},
        PhaseRow{
            "QuestVotePartial",
            RoomBuilder(5).Team(1, {"u0", "u1"}).TeamVote(1, "AAAAA").QuestVote(1, "P-").Build(),
            TEAM_SELECT_VOTE_FINISHED},
        PhaseRow{
            "QuestVoteComplete",
            RoomBuilder(5).Team(1, {"u0", "u1"}).TeamVote(1, "AAAAA").QuestVote(1, "PF").Build(),
            ROUND_FINISHED},
        PhaseRow{
            "QuestCompleteButTeamVoteIncomplete",
            RoomBuilder(5).Team(1, {"u0", "u1"}).TeamVote(1, "AAAA").QuestVote(1, "PP").Build(),
            TEAM_SELECT_FINISHED},
        PhaseRow{"FourthRejectionPlaysOn", RoomBuilder(5).CurrentRound(2).Skips(2, 4).Build(),
                 TEAM_SELCTION},
        PhaseRow{"FifthRejectionInRoundTwo",
                 RoomBuilder(5).Played(1, true).CurrentRound(2).Skips(2, 5).Build(), BAD_TEAM_WINS},
        PhaseRow{"ThirdPassAwaitsTheAssassin", ThreeRoundsPlayed(5, true, true, true).Build(),
                 MERLIN_SELECT},
        PhaseRow{"AssassinNamedMerlin",
                 ThreeRoundsPlayed(5, true, true, true).MerlinPick("u0", true).Build(),
                 BAD_TEAM_WINS},
        PhaseRow{"AssassinNamedAServant",
                 ThreeRoundsPlayed(5, true, true, true).MerlinPick("u1", true).Build(),
                 GOOD_TEAM_WINS},
        PhaseRow{"AssassinNamedThemself",
                 ThreeRoundsPlayed(5, true, true, true).MerlinPick("u4", true).Build(),
                 GOOD_TEAM_WINS},
        PhaseRow{"ConfirmedWithoutAPick",
                 ThreeRoundsPlayed(5, true, true, true).MerlinPick(std::nullopt, true).Build(),
                 GOOD_TEAM_WINS},
        PhaseRow{"PickNotConfirmedYet",
                 ThreeRoundsPlayed(5, true, true, true).MerlinPick("u0", false).Build(),
                 MERLIN_SELECT},
        PhaseRow{"ThreeFailedRounds", ThreeRoundsPlayed(5, false, false, false).Build(),
                 BAD_TEAM_WINS},
        PhaseRow{"ThirdRoundFinishedTwoToOne", ThreeRoundsPlayed(5, true, true, false).Build(),
                 ROUND_FINISHED},
        PhaseRow{"SecondFailInRoundThreePlaysOn", ThreeRoundsPlayed(5, true, false, false).Build(),
                 ROUND_FINISHED},
        PhaseRow{"TwoFailsThenRoundThreeInPlay",
                 RoomBuilder(5).Played(1, false).Played(2, false).CurrentRound(3).Build(),
                 TEAM_SELCTION},
        PhaseRow{"RoundFourAfterTwoPassesAndAFail",
                 ThreeRoundsPlayed(7, true, false, true)
                     .CurrentRound(4)
                     .Team(4, {"u0", "u1", "u2", "u3"})
                     .TeamVote(4, "AAR")
                     .Build(),
                 TEAM_SELECT_FINISHED},
        PhaseRow{"SingleFailInRoundFourAtSevenIsAThirdPass",
                 ThreeRoundsPlayed(7, true, false, true)
                     .CurrentRound(4)
                     .Team(4, {"u0", "u1", "u2", "u3"})
                     .TeamVote(4, "AAAAAAA")
                     .QuestVote(4, "PPPF")
                     .Build(),
                 MERLIN_SELECT},
        PhaseRow{"FifthRoundFailedGivesEvilTheThird",
                 RoomBuilder(5)
                     .Played(1, true)
                     .Played(2, false)
                     .Played(3, true)
                     .Played(4, false)
                     .Played(5, false)
                     .CurrentRound(5)
                     .Build(),
                 BAD_TEAM_WINS},
        PhaseRow{
            "NoWinTestBeforeRoundThree",
            RoomBuilder(5).Played(1, true).Played(3, true).Played(4, true).CurrentRound(2).Build(),
            TEAM_SELCTION}),
    [](const auto& info) { return info.param.Name; });

// One quest vote on its own. The number of letters in Quest also sets the size of the team, so a
// row can describe a team that is too small for its round.
struct RoundRow {
    std::string Name;
    std::int32_t Total;
    std::int32_t Round;
    std::string Quest;  // letters of RoomBuilder::QuestVote
    bool Finished;
    // Read only when Finished is true; in the unfinished rows the value has no effect.
    bool Passed;
};

void PrintTo(const RoundRow& row, std::ostream* out) {
    *out << row.Name;
}

class RoundOutcome : public ::testing::TestWithParam<RoundRow> {};

TEST_P(RoundOutcome, FollowsTheFailsThatFailIt) {
    const auto& row = GetParam();
    std::vector<std::string> team;
    // Seats the first players in order, one for each letter: "PPPF" gives the team u0 to u3, with
    // the fail cast by u3.
    for (std::size_t i = 0; i < row.Quest.size(); ++i) {
        team.push_back(testing::User(static_cast<std::int32_t>(i)));
    }
    // The team vote is left out: completeness looks at the quest votes alone.
    const Room room =
        RoomBuilder(row.Total).Team(row.Round, team).QuestVote(row.Round, row.Quest).Build();
    // The round is passed in explicitly, so the room's current round need not be moved to the
    // row's round.
    EXPECT_EQ(IsRoundFinished(room, row.Round), row.Finished);
    // An unfinished round has no outcome to compare, so the question is put only for finished
    // ones.
    if (row.Finished) {
        EXPECT_EQ(IsRoundPassed(room, row.Round), row.Passed);
    }
}

// Round 4 with seven or more players takes two fails to fail: "PPPF" passes at seven and "PFPF"
// does not. At six players, or in round 3 at seven, a single fail is enough. The last row has
// three votes from a team of three, yet the round is not finished, because round 2 at a table of
// eight needs a larger team.
INSTANTIATE_TEST_SUITE_P(
    Quests, RoundOutcome,
    ::testing::Values(RoundRow{"SevenRoundFourOneFail", 7, 4, "PPPF", true, true},
                      RoundRow{"SevenRoundFourTwoFails", 7, 4, "PFPF", true, false},
                      RoundRow{"TenRoundFourOneFail", 10, 4, "PPFPP", true, true},
                      RoundRow{"SixRoundFourOneFail", 6, 4, "PPF", true, false},
                      RoundRow{"SevenRoundThreeOneFail", 7, 3, "PFP", true, false},
                      RoundRow{"FiveRoundOneAllPass", 5, 1, "PP", true, true},
                      RoundRow{"FiveRoundOneVoteMissing", 5, 1, "P-", false, false},
                      RoundRow{"EightRoundTwoShortTeam", 8, 2, "PPP", false, false}),
    [](const auto& info) { return info.param.Name; });

struct TeamVoteRow {
    std::string Name;
    std::int32_t Total;
    std::string Votes;
    bool Rejected;
};

void PrintTo(const TeamVoteRow& row, std::ostream* out) {
    *out << row.Name;
}

class TeamVoteOutcome : public ::testing::TestWithParam<TeamVoteRow> {};

// A team goes through only with more accepts than rejects. At five players "ARARA" has three
// accepts to two rejects and passes, while "AARRRA" at six is three to three and counts as
// rejected.
TEST_P(TeamVoteOutcome, TieRejects) {
    const auto& row = GetParam();
    // IsTeamRejected takes no round and looks at the one in play, which is round 1 for a room
    // where CurrentRound was not called.
    const Room room = RoomBuilder(row.Total).Team(1, {"u0", "u1"}).TeamVote(1, row.Votes).Build();
    EXPECT_EQ(IsTeamRejected(room), row.Rejected);
}

INSTANTIATE_TEST_SUITE_P(Votes, TeamVoteOutcome,
                         ::testing::Values(TeamVoteRow{"FiveTwoRejects", 5, "ARARA", false},
                                           TeamVoteRow{"FiveThreeRejects", 5, "RARAR", true},
                                           TeamVoteRow{"SixThreeRejectsTie", 6, "AARRRA", true},
                                           TeamVoteRow{"SixTwoRejects", 6, "AARRAA", false},
                                           TeamVoteRow{"TenAllAccept", 10, "AAAAAAAAAA", false}),
                         [](const auto& info) { return info.param.Name; });

TEST(GoodTeamPassCount, CountsFinishedPassedRoundsOnly) {
    EXPECT_EQ(getGoodTeamPassCount(RoomBuilder(5).Lobby().Build()), 0);
    // Rounds 1 and 3 passed and round 2 failed, so the failed round in between neither counts nor
    // stops the count.
    EXPECT_EQ(getGoodTeamPassCount(ThreeRoundsPlayed(5, true, false, true).Build()), 2);
    // Out of a game nothing counts, whatever the rounds hold.
    EXPECT_EQ(
        getGoodTeamPassCount(
            ThreeRoundsPlayed(5, true, true, true).Edit([](Room& r) { r.InGame = false; }).Build()),
        0);
    // An unfinished round with no fails yet counts for neither side.
    EXPECT_EQ(getGoodTeamPassCount(RoomBuilder(5)
                                       .Played(1, true)
                                       .CurrentRound(2)
                                       .Team(2, {"u0", "u1", "u2"})
                                       .QuestVote(2, "PP-")
                                       .Build()),
              1);
}

// Message is a part of the expected error text, not the whole of it, so a row can name the broken
// piece and leave the rest of the wording free.
struct BrokenRow {
    std::string Name;
    model::Room Document;
    std::string Message;
};

void PrintTo(const BrokenRow& row, std::ostream* out) {
    *out << row.Name;
}

class BrokenDocument : public ::testing::TestWithParam<BrokenRow> {};

// Catches the error by hand because the text matters as well as the type: several rows raise the
// same RoomStateError for different reasons. An exception of another type is not caught here and
// fails the test through GoogleTest.
TEST_P(BrokenDocument, DerivationRaises) {
    try {
        getGameRoundStatus(GetParam().Document);
        // Reached only if the derivation returned a phase for a broken document.
        FAIL() << "no error raised";
    } catch (const RoomStateError& error) {
        EXPECT_THAT(error.what(), HasSubstr(GetParam().Message));
    }
}

// Round keys are strings, so the rows erase "2" and "5". Erasing "5" while round 3 is in play
// still raises, since counting the results looks up later rounds too. In the last row the pick u1
// is confirmed but u0 no longer has Merlin's role; with nobody to compare the pick to, the
// derivation raises instead of awarding the game to the good side.
INSTANTIATE_TEST_SUITE_P(
    Invariants, BrokenDocument,
    ::testing::Values(BrokenRow{"CurrentRoundKeyMissing",
                                RoomBuilder(5)
                                    .CurrentRound(2)
                                    .Edit([](Room& r) { r.GamePlay->GameRounds.erase("2"); })
                                    .Build(),
                                "has no round \"2\" in GamePlay.GameRounds"},
                      BrokenRow{"LaterRoundKeyMissingWhenCounting",
                                RoomBuilder(5)
                                    .CurrentRound(3)
                                    .Edit([](Room& r) { r.GamePlay->GameRounds.erase("5"); })
                                    .Build(),
                                "has no round \"5\""},
                      BrokenRow{"InGameWithoutGamePlay",
                                RoomBuilder(5).Edit([](Room& r) { r.GamePlay.reset(); }).Build(),
                                "is in a game but has no GamePlay"},
                      BrokenRow{
                          "NoMerlinWhenThePickIsConfirmed",
                          ThreeRoundsPlayed(5, true, true, true)
                              .MerlinPick("u1", true)
                              .Edit([](Room& r) { r.GamePlay->Characters.front().Character = 2; })
                              .Build(),
                          "has no Merlin entry"}),
    [](const auto& info) { return info.param.Name; });

// The seats for one table size, listed by position: the entry at index 0 belongs to position 0,
// and there must be exactly Total of them.
struct SeatRow {
    std::int32_t Total;
    std::vector<std::string> Seats;
};

void PrintTo(const SeatRow& row, std::ostream* out) {
    *out << "n=" << row.Total;
}

class SeatTable : public ::testing::TestWithParam<SeatRow> {};

TEST_P(SeatTable, PlacesEachPositionAndNoneBeyond) {
    const auto& row = GetParam();
    std::vector<std::string> seats;
    for (std::int32_t index = 0; index < row.Total; ++index) {
        const auto seat = getPlayerAtIndex(index, row.Total);
        // The assertion has to stop the test here, because the next line reads the optional's
        // value.
        ASSERT_TRUE(seat.has_value()) << "position " << index;
        seats.push_back(SeatName(*seat));
    }
    EXPECT_EQ(seats, row.Seats);
    // Positions run from 0 to Total - 1, so Total itself is the first one past the end. It and -1
    // must give no seat instead of wrapping round.
    EXPECT_EQ(getPlayerAtIndex(row.Total, row.Total), std::nullopt);
    EXPECT_EQ(getPlayerAtIndex(-1, row.Total), std::nullopt);
}

// Each size has its own layout, and a larger table does not simply add seats to a smaller one.
// Position 1, for example, is player9 at two or three players, player5 at four or five, player3
// from six to nine and player2 at ten.
INSTANTIATE_TEST_SUITE_P(
    TableSizes, SeatTable,
    ::testing::Values(
        SeatRow{1, {"player1"}}, SeatRow{2, {"player1", "player9"}},
        SeatRow{3, {"player1", "player9", "player13"}},
        SeatRow{4, {"player1", "player5", "player9", "player13"}},
        SeatRow{5, {"player1", "player5", "player9", "player11", "player15"}},
        SeatRow{6, {"player1", "player3", "player7", "player9", "player11", "player15"}},
        SeatRow{7,
                {"player1", "player3", "player7", "player9", "player11", "player13", "player15"}},
        SeatRow{8,
                {"player1", "player3", "player5", "player7", "player9", "player11", "player13",
                 "player15"}},
        SeatRow{9,
                {"player1", "player3", "player5", "player7", "player9", "player10", "player12",
                 "player14", "player16"}},
        SeatRow{10,
                {"player1", "player2", "player4", "player6", "player8", "player9", "player10",
                 "player12", "player14", "player16"}}));

// Position 0 would be valid at a table of one to ten, so here it is the table size, 0 or 11, that
// leads to no seat.
TEST(Seats, NoneOutsideOneToTen) {
    EXPECT_EQ(getPlayerAtIndex(0, 0), std::nullopt);
    EXPECT_EQ(getPlayerAtIndex(0, 11), std::nullopt);
}

// At seven players the builder gives Percival to u1 and the Assassin to the last seat, u6, and
// deals no Oberon. A role nobody holds, or a crown asked for in the lobby, gives an empty optional
// and not an error, so callers have to check before reading it.
TEST(CharacterLookup, FindsCrownRoleAndUser) {
    const Room room = RoomBuilder(7).Crown("u3").Build();
    EXPECT_EQ(CrownHolder(room)->UserId, "u3");
    EXPECT_EQ(CharacterOf(room, GameCharacter::Assassin)->UserId, "u6");
    EXPECT_EQ(CharacterOfUser(room, "u1")->Character,
              static_cast<std::int32_t>(GameCharacter::Percival));
    EXPECT_EQ(CharacterOf(room, GameCharacter::Oberon), std::nullopt);
    EXPECT_EQ(CrownHolder(RoomBuilder(5).Lobby().Build()), std::nullopt);
}

}  // namespace
}  // namespace valskarn::model
