// Whole games of bots against a backend in this process: each table plays to its end, the
// owner's automatic moves happen once per event, and bots fill a room someone else owns.

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>

#include "bots/BotPlayer.hpp"
#include "bots/WritePace.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "server/Backend.hpp"
#include "support/HostedGame.hpp"
#include "tools/bot/Table.hpp"

namespace valskarn::bot {
namespace {

// Reads the room as the backend saved it, not as some client last saw it. A missing document is
// reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
model::Room StoredRoom(server::Backend& backend, const std::string& id) {
    const auto state = backend.Documents().Get("room", id);
    EXPECT_TRUE(state.Exists);
    return model::RoomFromJson(boost::json::value(state.Data));
}

// Seats are positions in Players, counted from 0; a user who is not at the table gives -1.
std::int32_t SeatOf(const model::Room& room, const std::string& userId) {
    for (std::size_t i = 0; i < room.Players->size(); ++i) {
        if ((*room.Players)[i].UserId == userId) {
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

// The play-by-play calls players by name while the crown is held by user id, so both lookups are
// needed to compare the two. The first match wins, so names must differ within a room.
std::int32_t SeatNamed(const model::Room& room, const std::string& name) {
    for (std::size_t i = 0; i < room.Players->size(); ++i) {
        if ((*room.Players)[i].Name == name) {
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

std::int32_t Count(const std::string& text, const std::string& fragment) {
    std::int32_t count = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" occurs twice in "aaa".
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
        ++count;
    }
    return count;
}

// What is left of a table once PlayTable returns: copies, because the table and its output stream
// end with that function.
struct Played {
    bool finished = false;
    std::string failure;
    Stats stats;
    std::string roomId;
    std::string playByPlay;
};

Played PlayTable(std::shared_ptr<server::Backend> backend, std::int32_t players, std::int32_t games,
                 std::string policy, std::uint64_t seed, double writesPerSecond = 0,
                 double writeBurst = 100,
                 std::chrono::seconds gameTimeout = std::chrono::seconds(30)) {
    std::ostringstream out;
    TableSettings settings;
    settings.WritesPerSecond = writesPerSecond;
    settings.WriteBurst = writeBurst;
    settings.Players = players;
    settings.Games = games;
    settings.PolicyName = std::move(policy);
    settings.Seed = seed;
    settings.GameTimeout = gameTimeout;
    settings.PlayByPlay = &out;
    Table table(settings, std::make_shared<platform::client::InProcessConnector>(backend));
    std::atomic<bool> stop{false};
    Played played;
    played.finished = table.Run(stop);
    played.failure = table.Failure();
    played.stats = table.Figures();
    played.roomId = table.RoomId();
    played.playByPlay = out.str();
    return played;
}

class BotGameTest : public ::testing::TestWithParam<std::tuple<std::int32_t, const char*>> {};

// The stored document of the last game must be a finished game whose skips and crown agree with
// the play-by-play: an automatic move made twice (or not at all) would count a skip or pass the
// crown once too often.
TEST_P(BotGameTest, ATablePlaysToTheEndAndTheOwnerMovesOncePerEvent) {
    const auto [players, policy] = GetParam();
    auto backend = server::Backend::InMemory();
    const auto played = PlayTable(backend, players, 1, policy, 5);
    ASSERT_TRUE(played.finished) << played.failure << "\n" << played.playByPlay;
    EXPECT_EQ(played.stats.GamesPlayed, 1);
    // The message is evaluated only if the check fails, so front() is not called on an empty list
    // when there are no errors.
    EXPECT_EQ(played.stats.Errors, 0) << played.stats.ErrorSamples.front();

    auto room = StoredRoom(*backend, played.roomId);
    EXPECT_FALSE(room.InGame) << "the owner stops the game once it is over";
    ASSERT_TRUE(room.GamePlay.has_value());
    // Changes this copy alone, not the stored room. The owner has already cleared the flag, and
    // the phase wanted is the one the game ended in.
    room.InGame = true;
    const auto phase = model::getGameRoundStatus(room);
    ASSERT_TRUE(phase == model::GameRoundStatus::GOOD_TEAM_WINS ||
                phase == model::GameRoundStatus::BAD_TEAM_WINS)
        << played.playByPlay;
    const auto& text = played.playByPlay;
    EXPECT_NE(text.find(std::string("the ") +
                        (phase == model::GameRoundStatus::GOOD_TEAM_WINS ? "good" : "evil") +
                        " side wins"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("roles:"), std::string::npos);

    const auto& play = *room.GamePlay;
    std::int32_t skips = 0;
    // Rounds count from 1. Each rejected team is followed by another, so a round with SkipCount 2
    // shows three "team" lines. Five rejections end the game with no sixth team, hence the cap:
    // min(5 + 1, 5) = 5.
    for (std::int32_t round = 1; round <= play.CurrentRound; ++round) {
        const auto& stored = model::GetRound(room, round);
        skips += stored.SkipCount;
        EXPECT_EQ(Count(text, "Battle " + std::to_string(round) + ", team "),
                  std::min(stored.SkipCount + 1, 5))
            << "round " << round << "\n"
            << text;
    }
    const auto crown = model::CrownHolder(room);
    ASSERT_TRUE(crown.has_value());
    // Once Merlin has been named the crown lies with the Assassin, wherever he sits, so the seat
    // arithmetic below holds just for games that ended without a guess.
    if (play.MerlinSelected) {
        EXPECT_EQ(crown->Character, static_cast<std::int32_t>(model::GameCharacter::Assassin));
    } else {
        std::smatch first;
        ASSERT_TRUE(std::regex_search(text, first, std::regex("team 1 of 5: (\\w+) holds")));
        // Five rejections end the game before the owner passes the crown a fifth time.
        const auto passes =
            skips - (skips > 0 && model::GetRound(room, play.CurrentRound).SkipCount > 4 ? 1 : 0) +
            play.CurrentRound - 1;
        // The crown moves one seat per rejected team and one per finished battle, wrapping round
        // the table. Say it starts at seat 3 of 5 and the game ends in round 2, with one skip in
        // round 1 and five in round 2: skips is 6, the fifth rejection is taken off, one battle is
        // added, so passes is 6 and the crown is at (3 + 6) % 5 = 4.
        EXPECT_EQ(SeatOf(room, crown->UserId), (SeatNamed(room, first[1]) + passes) % players)
            << text;
    }
}

// Two table sizes by two policies make four games.
INSTANTIATE_TEST_SUITE_P(Tables, BotGameTest,
                         ::testing::Combine(::testing::Values(5, 10),
                                            ::testing::Values("sensible", "random")));

// The play-by-play tells what the game's record holds: every team with its votes (a rejected
// team's too, which its round no longer holds once the skip is counted), every battle's fails,
// the hunt and the ending.
TEST(BotGames, ThePlayByPlayTellsTheGamesRecord) {
    // Stubborn bots turn down every team; random ones play battles and a hunt.
    for (const auto* policy : {"stubborn", "random"}) {
        SCOPED_TRACE(policy);
        auto backend = server::Backend::InMemory();
        const auto played = PlayTable(backend, 6, 1, policy, 21);
        ASSERT_TRUE(played.finished) << played.failure;
        const auto room = StoredRoom(*backend, played.roomId);
        ASSERT_TRUE(room.GamePlay && room.GamePlay->Record && room.GamePlay->Record->Ending);
        const auto& record = *room.GamePlay->Record;
        const auto& text = played.playByPlay;
        std::int32_t rejected = 0;
        for (const auto& team : record.Teams) {
            rejected += team.Accepted ? 0 : 1;
        }
        EXPECT_EQ(Count(text, "  team: "), std::ssize(record.Teams)) << text;
        EXPECT_EQ(Count(text, "  votes: "), std::ssize(record.Teams)) << text;
        EXPECT_EQ(Count(text, " -> rejected "), rejected) << text;
        for (const auto& battle : record.Battles) {
            EXPECT_NE(text.find("  battle " + std::to_string(battle.Round) +
                                (battle.Passed ? " PASSED" : " FAILED") + " with " +
                                std::to_string(battle.Fails) + " fail"),
                      std::string::npos)
                << text;
        }
        EXPECT_EQ(Count(text, "The Assassin names "), record.AssassinPick ? 1 : 0) << text;
    }
}

TEST(BotGames, BetweenGamesTheOwnerStopsAndEveryoneReadiesAgain) {
    auto backend = server::Backend::InMemory();
    const auto played = PlayTable(backend, 6, 3, "random", 9);
    ASSERT_TRUE(played.finished) << played.failure;
    EXPECT_EQ(played.stats.GamesPlayed, 3);
    EXPECT_EQ(played.stats.Errors, 0) << played.stats.ErrorSamples.front();
    EXPECT_EQ(Count(played.playByPlay, "=== Game 3 over"), 1);
    // Three and not two: the table goes back to the lobby after the last game as well.
    EXPECT_EQ(Count(played.playByPlay, "back in the lobby"), 3);
}

// A server with a tight write budget refuses bots that play as fast as they can, and their
// retries keep them refused; paced well below it (a move's transaction may take more than one
// attempt), the same table plays its game without one refusal.
TEST(BotGames, PacedBotsStayWithinTheServersWriteBudget) {
    server::BackendOptions tight;
    tight.WriteBudget = {.Burst = 14, .PerSecond = 6};
    const auto unpaced = PlayTable(std::make_shared<server::Backend>(tight), 5, 1, "sensible", 4, 0,
                                   0, std::chrono::seconds(3));
    // The control depends on how fast the machine runs the bots: a loaded machine may play too
    // slowly to overrun the budget, which says nothing of the paced run below.
    if (unpaced.stats.Errors == 0) {
        std::cout << "note: the unpaced table kept within the budget on this machine\n";
    }

    const auto paced =
        PlayTable(std::make_shared<server::Backend>(tight), 5, 1, "sensible", 4, 3, 5);
    ASSERT_TRUE(paced.finished) << paced.failure;
    EXPECT_EQ(paced.stats.GamesPlayed, 1);
    EXPECT_EQ(paced.stats.Errors, 0) << paced.stats.ErrorSamples.front();
}

TEST(WritePace, LetsABurstThroughThenHoldsToItsRate) {
    using namespace std::chrono_literals;
    const WritePace::Clock::time_point start{};
    WritePace pace(10, 3, start);
    EXPECT_FALSE(pace.Take(2, start));
    EXPECT_FALSE(pace.Take(1, start));
    // Empty: one write is there a tenth of a second later, and a refused take costs nothing.
    EXPECT_EQ(pace.Take(1, start), start + 100ms);
    EXPECT_EQ(pace.Take(1, start + 50ms), start + 100ms);
    EXPECT_FALSE(pace.Take(1, start + 100ms));
    // A long pause fills it to the burst, no further.
    EXPECT_FALSE(pace.Take(3, start + 10s));
    EXPECT_TRUE(pace.Take(1, start + 10s));
    // A move of more writes than the burst goes once the pace is full, instead of never.
    EXPECT_FALSE(pace.Take(5, start + 20s));

    WritePace unpaced(0, 0, start);
    EXPECT_FALSE(unpaced.Take(1000, start));
}

// A person's room: the bots join, none creates, and they play when its owner starts.
TEST(BotGames, BotsFillARoomSomeoneElseOwns) {
    auto backend = server::Backend::InMemory();
    auto connector = std::make_shared<platform::client::InProcessConnector>(backend);
    // Kept apart from the table's own figures, so the checks at the end can tell the host's moves
    // and errors from the bots'.
    Stats hostStats;
    auto hostPolicy = MakeSensiblePolicy();
    auto host = std::make_shared<BotPlayer>(BotSettings{"host", "HOST", 1}, connector, *hostPolicy,
                                            hostStats);
    auto created = host->CreateRoom();
    // WaitFor only says that the task ended, which a fault does too, so success is checked
    // separately before the room id is used.
    ASSERT_TRUE(created.WaitFor(std::chrono::seconds(10)));
    ASSERT_TRUE(created.IsSucceeded());
    const auto roomId = host->RoomId();
    host->StartPlaying();

    TableSettings settings;
    // Counts the table's bots alone; with the host the room seats six, the number passed to
    // PlayHostedGame.
    settings.Players = 5;
    settings.Games = 1;
    settings.JoinRoom = roomId;
    settings.GameTimeout = std::chrono::seconds(30);
    Table table(settings, connector);
    // The host plays its own seat and makes the owner's automatic moves; it starts once all
    // five bots sit ready.
    const auto game = testing::PlayHostedGame(*host, table, 6, std::chrono::seconds(30));
    // Comes before the assertions, because a failed ASSERT leaves the test at once and would skip
    // the shutdown.
    host->Shutdown();
    // IsValid() is asked first, so IsSucceeded() is reached only when Start holds a task.
    ASSERT_TRUE(game.Start.IsValid() && game.Start.IsSucceeded());
    EXPECT_TRUE(game.TableFinished) << game.TableFailure;
    EXPECT_EQ(table.Figures().GamesPlayed, 1);
    EXPECT_EQ(table.Figures().Errors, 0);
    EXPECT_EQ(hostStats.Errors, 0);
    EXPECT_GT(hostStats.Moves, 0) << "the owner's automatic moves are the host's, not the bots'";
    EXPECT_EQ(StoredRoom(*backend, roomId).Players->size(), 6u);
}

}  // namespace
}  // namespace valskarn::bot
