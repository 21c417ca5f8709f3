/*
 * Checks who owes a move in a given room state, one table row per state. Each row builds a room
 * and names the users who owe something; the parameterized test then asks DueMoves about every
 * seated player and a stranger, so a move asked of the wrong person fails as surely as a missing
 * one. A separate test covers an endgame room that has no Assassin.
 */
#include <gtest/gtest.h>

#include <map>

#include "RoomBuilder.hpp"
#include "model/Phase.hpp"

namespace valskarn::model {
namespace {

using testing::RoomBuilder;
using testing::User;
using enum MoveKind;

using MovesByUser = std::map<std::string, std::vector<MoveKind>>;

// Name becomes part of the test's name through the lambda at the end of the table, so it must be
// unique and hold only letters, digits or underscores.
struct DueRow {
    std::string Name;
    model::Room Document;
    MovesByUser Expected;  // users left out owe nothing
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const DueRow& row, std::ostream* out) {
    *out << row.Name;
}

// Comparing text makes a failure show move names. Order counts: the same moves in another order do
// not match.
std::string Describe(const std::vector<MoveKind>& moves) {
    std::string text;
    for (const auto move : moves) {
        text += std::string(MoveName(move)) + " ";
    }
    return text.empty() ? "nothing" : text;
}

class DueMovesByPhase : public ::testing::TestWithParam<DueRow> {};

TEST_P(DueMovesByPhase, OnlyTheActingPlayersOweMoves) {
    const auto& row = GetParam();
    // Every seated player, plus a stranger who is not at the table.
    std::vector<std::string> users{"stranger"};
    for (const auto& player : *row.Document.Players) {
        users.push_back(player.UserId);
    }
    for (const auto& user : users) {
        const auto expected =
            row.Expected.contains(user) ? row.Expected.at(user) : std::vector<MoveKind>{};
        EXPECT_EQ(Describe(DueMoves(row.Document, user)), Describe(expected)) << "user " << user;
    }
}

// Rounds 1 to 3 passed at a table of five: the endgame, u0 Merlin and owner, u4 the Assassin.
RoomBuilder Endgame() {
    // The crown starts with u1, who is not the Assassin; rows that need it elsewhere call Crown
    // again.
    RoomBuilder builder(5);
    builder.Played(1, true).Played(2, true).Played(3, true).CurrentRound(3).Crown("u1");
    return builder;
}

// Team vote strings have one character per seat: in "-RA--" u1 rejected and u2 accepted, so u0, u3
// and u4 still owe a vote. Quest vote strings follow the team instead: "P-" for u2 and u3 leaves
// u3 to vote. "AARRRA" is a three to three tie, which counts as a rejection.
INSTANTIATE_TEST_SUITE_P(
    Phases, DueMovesByPhase,
    ::testing::Values(
        DueRow{"Lobby", RoomBuilder(5).Lobby().Build(), {}},
        DueRow{"TeamSelectionCrownHolderPicks",
               RoomBuilder(5).Crown("u2").Build(),
               {{"u2", {PickTeam}}}},
        DueRow{"TeamVoteEveryoneElseWithoutAVote",
               RoomBuilder(5).Crown("u2").Team(1, {"u2", "u3"}).TeamVote(1, "-RA--").Build(),
               {{"u0", {VoteTeam}}, {"u3", {VoteTeam}}, {"u4", {VoteTeam}}}},
        DueRow{"TeamVoteCrownHolderNotAskedEvenWithoutAccept",
               RoomBuilder(5).Crown("u2").Team(1, {"u2", "u3"}).Build(),
               {{"u0", {VoteTeam}}, {"u1", {VoteTeam}}, {"u3", {VoteTeam}}, {"u4", {VoteTeam}}}},
        // The moves no player owns are the server's: nobody is asked for them.
        DueRow{"RejectedTeamNobodyAsked",
               RoomBuilder(6).Crown("u2").Team(1, {"u2", "u3"}).TeamVote(1, "AARRRA").Build(),
               {}},
        DueRow{"AcceptedTeamMembersWithoutQuestVote",
               RoomBuilder(5)
                   .Crown("u2")
                   .Team(1, {"u2", "u3"})
                   .TeamVote(1, "ARARA")
                   .QuestVote(1, "P-")
                   .Build(),
               {{"u3", {VoteQuest}}}},
        DueRow{"AcceptedTeamOwnerOnTeam",
               RoomBuilder(5).Team(1, {"u0", "u4"}).TeamVote(1, "AAAAA").Build(),
               {{"u0", {VoteQuest}}, {"u4", {VoteQuest}}}},
        DueRow{"RoundFinishedNobodyAsked", RoomBuilder(5).Crown("u3").Played(1, false).Build(), {}},
        DueRow{"MerlinSelectBeforeTheCrownNobodyAsked", Endgame().Build(), {}},
        DueRow{"MerlinSelectAssassinHoldsCrown",
               Endgame().Crown("u4").Build(),
               {{"u4", {NameMerlin}}}},
        DueRow{"MerlinSelectAfterAPick",
               Endgame().Crown("u4").MerlinPick("u2", false).Build(),
               {{"u4", {NameMerlin}}}},
        DueRow{"OwnerIsTheAssassinWithCrown",
               Endgame()
                   .Crown("u0")
                   .Edit([](Room& r) {
                       // Trades roles between u0 and u4 so that the owner is the Assassin, while
                       // the seats and the crown stay as they are.
                       std::swap(r.GamePlay->Characters[0].Character,
                                 r.GamePlay->Characters[4].Character);
                   })
                   .Build(),
               {{"u0", {NameMerlin}}}},
        DueRow{"GameOver", Endgame().Crown("u4").MerlinPick("u0", true).Build(), {}},
        DueRow{"FifthRejection", RoomBuilder(5).Skips(1, 5).Build(), {}}),
    [](const auto& info) { return info.param.Name; });

// The last entry is u4, so giving it role 3 leaves the table without an Assassin. The error is
// raised even when asking about u0, who does not hold the crown.
TEST(DueMoves, MerlinSelectWithoutAnAssassinRaises) {
    const Room room =
        Endgame().Edit([](Room& r) { r.GamePlay->Characters.back().Character = 3; }).Build();
    EXPECT_THROW(DueMoves(room, "u0"), RoomStateError);
}

}  // namespace
}  // namespace valskarn::model
