/*
 * Checks the game's rule functions against a hand-written table for 5 to 10 players, with 4 and 11
 * added as the sizes just outside. The same row drives the team size, role and quest board tests,
 * so a changed rule is corrected in one place. Unsupported sizes must yield zeros, an empty list
 * or no value instead of an error. Two plain tests pin the boundaries of FailsNeeded and IsGood.
 */
#include "model/Rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace valskarn::model {
namespace {

using enum GameCharacter;

// Expected results for one table size. Empty Sides marks an unsupported size, whose Roles are then
// empty and whose TeamSizes are zero.
struct TableRow {
    std::int32_t Total;
    std::array<std::int32_t, 5> TeamSizes;
    std::optional<SideCounts> Sides;
    // Compared in order, because RoomBuilder deals roles to players by their position in this
    // list.
    std::vector<GameCharacter> Roles;
};

// The cases are named only by index, so this shows which table size failed.
void PrintTo(const TableRow& row, std::ostream* out) {
    *out << "n=" << row.Total;
}

class TableSizeRules : public ::testing::TestWithParam<TableRow> {};

TEST_P(TableSizeRules, TeamSizesFollowTheTable) {
    const auto& row = GetParam();
    // Rounds count from 1 and the array from 0: round 4 with seven players reads TeamSizes[3],
    // which is 4.
    for (std::int32_t round = 1; round <= 5; ++round) {
        EXPECT_EQ(getMaxPlayerRound(row.Total, round), row.TeamSizes[round - 1])
            << "round " << round;
    }
    // Rounds just outside 1 to 5 give 0 and must not read past the table.
    EXPECT_EQ(getMaxPlayerRound(row.Total, 0), 0);
    EXPECT_EQ(getMaxPlayerRound(row.Total, 6), 0);
}

TEST_P(TableSizeRules, SidesAndRolesAgree) {
    const auto& row = GetParam();
    EXPECT_EQ(GetSideCounts(row.Total), row.Sides);
    const auto roles = RolesInPlay(row.Total);
    EXPECT_EQ(roles, row.Roles);
    if (!row.Sides) {
        return;
    }
    // The sides are counted from the roles themselves, so the two rules check each other. Seven
    // players have Merlin, Percival and two Servents, 4 good, which leaves 3 evil.
    const auto good =
        std::count_if(roles.begin(), roles.end(), [](GameCharacter c) { return IsGood(c); });
    EXPECT_EQ(good, row.Sides->Good);
    EXPECT_EQ(static_cast<std::int32_t>(roles.size()) - good, row.Sides->Evil);
    EXPECT_EQ(std::count(roles.begin(), roles.end(), Merlin), 1);
    EXPECT_EQ(std::count(roles.begin(), roles.end(), Assassin), 1);
}

TEST_P(TableSizeRules, QuestBoardShowsTheTableOrNothing) {
    const auto& row = GetParam();
    const auto board = GetQuestBoard(row.Total);
    // Fatal on mismatch, because the block below dereferences row.Sides whenever a board exists.
    ASSERT_EQ(board.has_value(), row.Sides.has_value());
    if (board) {
        EXPECT_EQ(board->TeamSizes, row.TeamSizes);
        EXPECT_EQ(board->Sides, *row.Sides);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllTableSizes, TableSizeRules,
    ::testing::Values(
        TableRow{4, {0, 0, 0, 0, 0}, std::nullopt, {}},
        TableRow{
            5, {2, 3, 2, 3, 3}, SideCounts{3, 2}, {Merlin, Servent1, Servent2, Mordred, Assassin}},
        TableRow{6,
                 {2, 3, 4, 3, 4},
                 SideCounts{4, 2},
                 {Merlin, Servent1, Servent2, Servent3, Mordred, Assassin}},
        TableRow{7,
                 {2, 3, 3, 4, 4},
                 SideCounts{4, 3},
                 {Merlin, Percival, Servent1, Servent2, Morgana, Mordred, Assassin}},
        TableRow{8,
                 {3, 4, 4, 5, 5},
                 SideCounts{5, 3},
                 {Merlin, Percival, Servent1, Servent2, Servent3, Morgana, Mordred, Assassin}},
        TableRow{
            9,
            {3, 4, 4, 5, 5},
            SideCounts{6, 3},
            {Merlin, Percival, Servent1, Servent2, Servent3, Servent4, Morgana, Mordred, Assassin}},
        TableRow{10,
                 {3, 4, 4, 5, 5},
                 SideCounts{6, 4},
                 {Merlin, Percival, Servent1, Servent2, Servent3, Servent4, Morgana, Mordred,
                  Oberon, Assassin}},
        TableRow{11, {0, 0, 0, 0, 0}, std::nullopt, {}}));

TEST(FailsNeeded, TwoOnlyInRoundFourFromSevenPlayers) {
    EXPECT_EQ(FailsNeeded(7, 4), 2);
    EXPECT_EQ(FailsNeeded(10, 4), 2);
    EXPECT_EQ(FailsNeeded(6, 4), 1);
    EXPECT_EQ(FailsNeeded(7, 3), 1);
    EXPECT_EQ(FailsNeeded(10, 5), 1);
}

// IsGood takes a role or its stored number. The numbers 5 and 6 lie on either side of the change.
TEST(IsGood, SideChangesBetweenServent4AndMorgana) {
    EXPECT_TRUE(IsGood(Merlin));
    EXPECT_TRUE(IsGood(Servent4));
    EXPECT_TRUE(IsGood(5));
    EXPECT_FALSE(IsGood(Morgana));
    EXPECT_FALSE(IsGood(6));
    EXPECT_FALSE(IsGood(Assassin));
}

}  // namespace
}  // namespace valskarn::model
