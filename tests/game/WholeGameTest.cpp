// Whole games played through the services, for each table size and each way a game ends.

#include <gtest/gtest.h>

#include "game/GameDriver.hpp"
#include "model/Phase.hpp"

namespace valskarn::testing {
namespace {

using model::GameRoundStatus;

// One whole game to play: the table size, the ending to steer towards and the way the services are
// reached.
struct GameCase {
    std::int32_t players;
    Ending ending;
    Transport transport = Transport::InProcess;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const GameCase& c, std::ostream* out) {
    *out << c.players << " players, " << EndingName(c.ending) << ", "
         << (c.transport == Transport::InProcess ? "in process" : "WebSocket");
}

// Only WebSocket cases get a suffix. Without it the two transports would yield the same name for
// one table size and ending, and GoogleTest rejects duplicate names within a suite.
std::string CaseName(const ::testing::TestParamInfo<GameCase>& info) {
    return std::to_string(info.param.players) + "Players" +
           std::string(EndingName(info.param.ending)) +
           (info.param.transport == Transport::InProcess ? "" : "OverWebSocket");
}

class WholeGameTest : public ::testing::TestWithParam<GameCase> {
protected:
    TestWorld world{GetParam().transport};
};

// The user must be at the table: for an unknown id the result is the table size, one past the last
// seat, and no error is raised.
std::size_t SeatOf(const Table& table, const std::string& userId) {
    const auto found = std::find(table.UserIds.begin(), table.UserIds.end(), userId);
    return static_cast<std::size_t>(found - table.UserIds.begin());
}

TEST_P(WholeGameTest, PlaysToItsEnding) {
    const auto [players, ending, transport] = GetParam();
    const auto table = SeatTable(world, players);
    StartGame(world, table);
    const auto script = ScriptFor(ending);
    GameDriver driver(world, table, script);
    // Read before Play, because the crown moves during the game and the seat check at the end
    // counts from this player.
    const auto firstHolder = model::CrownHolder(driver.Current()).value().UserId;

    EXPECT_EQ(driver.Play(), script.expected);

    const auto room = driver.Current();
    const auto& gamePlay = *room.GamePlay;
    EXPECT_EQ(gamePlay.CurrentRound, script.finalRound);
    std::int32_t skips = 0;
    for (const auto& [key, round] : gamePlay.GameRounds) {
        skips += round.SkipCount;
    }
    // Each rejected team counted once, and the crown passed once per rejection and per round.
    EXPECT_EQ(skips, script.TotalRejections());
    const auto holder = model::CrownHolder(room).value().UserId;
    // Both endings pass through the naming of Merlin, where the crown goes to the Assassin
    // wherever they sit, so counting seats says nothing about the last holder.
    const bool merlinNamed = ending == Ending::GoodSideWins || ending == Ending::EvilNamesMerlin;
    if (merlinNamed) {
        EXPECT_EQ(holder, model::CharacterOf(room, model::GameCharacter::Assassin).value().UserId);
        EXPECT_TRUE(gamePlay.MerlinSelected);
        // The room read after the game is already past this phase, so it is looked for among the
        // phases the driver recorded.
        EXPECT_NE(std::find(driver.Phases().begin(), driver.Phases().end(),
                            GameRoundStatus::MERLIN_SELECT),
                  driver.Phases().end());
    } else {
        // Reaching round n takes n - 1 passes of the crown, plus one for each skip. With no skips
        // and a final round of 3 that is 2 moves, so at a table of five a crown that began at seat
        // 4 ends at (4 + 2) % 5 = 1.
        const auto moves = static_cast<std::size_t>(skips + script.finalRound - 1);
        EXPECT_EQ(SeatOf(table, holder),
                  (SeatOf(table, firstHolder) + moves) % table.UserIds.size());
    }
}

std::vector<GameCase> AllCases() {
    std::vector<GameCase> cases;
    for (const std::int32_t players : {5, 7, 10}) {
        for (const auto ending : {Ending::GoodSideWins, Ending::EvilNamesMerlin,
                                  Ending::ThreeFailedBattles, Ending::FiveRejectedTeams}) {
            // Three table sizes, four endings and two transports make 24 games.
            for (const auto transport : {Transport::InProcess, Transport::WebSocket}) {
                cases.push_back({players, ending, transport});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Tables, WholeGameTest, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace valskarn::testing
