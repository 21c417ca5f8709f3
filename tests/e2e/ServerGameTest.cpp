// Whole games against a real valskarn-server process over ws://127.0.0.1.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "RawClient.hpp"
#include "tools/bot/BotRun.hpp"
#include "tools/launch/ServerChild.hpp"

namespace valskarn::bot {
namespace {

#ifdef VALSKARN_SERVER_BINARY
// Plays complete bot games against one server process that the whole suite shares, then checks the
// run's totals, the server's peak memory and its metrics. SetUpTestSuite starts the process if the
// binary exists, SetUp skips each test when there is no process, and Play points RunBots at its
// URL and pid. Because the process outlives each test, its counters carry over from one test to
// the next, so the metrics test compares two scrapes.
constexpr const char* kServerBinary = VALSKARN_SERVER_BINARY;
#else
constexpr const char* kServerBinary = "";
#endif

class ServerGameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::string(kServerBinary).empty() || !std::filesystem::exists(kServerBinary)) {
            // Leaves server_ null, so a missing binary shows up as skipped tests, not failed ones.
            return;
        }
        // The pid keeps test processes running at the same time out of each other's data
        // directory.
        dataDir_ =
            std::filesystem::temp_directory_path() / ("valskarn-e2e-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dataDir_);
        server_ = new launch::ServerChild({.Binary = kServerBinary, .DataDir = dataDir_.string()});
    }
    static void TearDownTestSuite() {
        if (server_) {
            // Stop comes before remove_all so that the directory is not deleted under a running
            // server. A failed EXPECT does not return, so the cleanup below still happens.
            EXPECT_EQ(server_->Stop(), 0) << "the server should end cleanly on SIGTERM";
            delete server_;
            server_ = nullptr;
            std::filesystem::remove_all(dataDir_);
        }
    }
    void SetUp() override {
        if (!server_) {
            GTEST_SKIP() << "valskarn-server is not part of this build; the bots were not "
                            "played against a real server";
        }
    }

    // Needs a non-null server_, which SetUp guarantees by skipping. Each table plays one game, so
    // three tables should give GamesPlayed 3. Nothing sets the local stop flag, so the run has to
    // end by itself.
    RunResult Play(std::int32_t players, std::ostringstream& out, std::int32_t tables = 1,
                   std::int32_t ioThreads = 0) {
        RunSettings settings;
        settings.Tables = tables;
        settings.IoThreads = ioThreads;
        settings.ServerUrl = server_->Url();
        settings.ServerPid = server_->Pid();
        settings.Players = players;
        settings.Games = 1;
        settings.Seed = 11;
        settings.GameTimeout = std::chrono::seconds(30);
        std::atomic<bool> stop{false};
        return RunBots(settings, out, stop);
    }

    static inline launch::ServerChild* server_ = nullptr;
    static inline std::filesystem::path dataDir_;
};

TEST_F(ServerGameTest, TablesOfFiveAndTenPlayToTheEnd) {
    for (const std::int32_t players : {5, 10}) {
        SCOPED_TRACE(players);
        std::ostringstream out;
        const auto result = Play(players, out);
        // The streamed message is evaluated only on failure, so front() is not called on a good
        // run.
        ASSERT_TRUE(result.Ok()) << result.Failures.front();
        EXPECT_EQ(result.Totals.GamesPlayed, 1);
        EXPECT_EQ(result.Totals.Errors, 0) << result.Totals.ErrorSamples.front();
        EXPECT_GT(result.Totals.Moves, 0);
        // A move that ends the game may never be seen by a bot that has already stopped
        // watching, so up to one move per player can lack a latency sample.
        const auto samples = static_cast<std::int64_t>(result.Totals.LatencyMs.size());
        EXPECT_LE(samples, result.Totals.Moves);
        // With 5 players and 40 moves, 35 to 40 samples pass.
        EXPECT_GE(samples, result.Totals.Moves - players);
        EXPECT_NE(out.str().find("Game 1 over"), std::string::npos) << out.str();
        ASSERT_TRUE(result.Figures.ServerPeakKb.has_value());
        EXPECT_GT(*result.Figures.ServerPeakKb, 0);
    }
}

// Three tables on two I/O threads: two tables' sockets and bots share one thread.
TEST_F(ServerGameTest, TablesSharingAnIoThreadAllPlayToTheEnd) {
    std::ostringstream out;
    const auto result = Play(5, out, 3, 2);
    ASSERT_TRUE(result.Ok()) << result.Failures.front();
    EXPECT_EQ(result.Totals.GamesPlayed, 3);
    EXPECT_EQ(result.Totals.Errors, 0) << result.Totals.ErrorSamples.front();
}

// The sum of every sample of `name` whose labels match `labels`.
double Sum(const std::string& figures, const std::string& name, const std::string& labels = "") {
    double sum = 0;
    // The leading newline ties the name to the start of a line, which keeps out the # HELP and #
    // TYPE lines. Labels match from the opening brace, so they must be the first ones in the
    // sample. Two matching samples of 2 and 1.5e+1 sum to 17; no match gives 0.
    const std::regex sample("\n" + name + "(\\{" + labels + "[^}]*\\})? ([0-9.e+-]+)");
    for (auto it = std::sregex_iterator(figures.begin(), figures.end(), sample);
         it != std::sregex_iterator(); ++it) {
        sum += std::stod((*it)[2]);
    }
    return sum;
}

// Every committed document version reaches at least its writer's own listener, so a game's
// fan-out samples are at least its document commits; the figures pass promtool's checks.
TEST_F(ServerGameTest, TheFanOutHistogramCountsTheDeliveriesOfAGame) {
    // Must be read before Play, as the baseline that delta subtracts.
    const auto before = testing::HttpGet(server_->Port(), "/metrics").second;
    std::ostringstream out;
    const auto result = Play(5, out);
    ASSERT_TRUE(result.Ok()) << result.Failures.front();
    const auto [status, after] = testing::HttpGet(server_->Port(), "/metrics");
    ASSERT_EQ(status, 200);
    const auto delta = [&](const std::string& name, const std::string& labels = "") {
        // A count of 40 before and 100 after gives 60, whatever earlier tests added.
        return Sum(after, name, labels) - Sum(before, name, labels);
    };
    const double documentCommits = delta("valskarn_commit_duration_seconds_count", "op=\"doc\\.");
    const double fanOut = delta("valskarn_fanout_latency_seconds_count");
    EXPECT_GT(documentCommits, 0) << after;
    EXPECT_GE(fanOut, documentCommits) << after;
    EXPECT_GT(delta("valskarn_request_duration_seconds_count"), documentCommits);

    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        return;  // Debian's prometheus package brings it
    }
    const auto file = std::filesystem::temp_directory_path() /
                      ("valskarn-metrics-" + std::to_string(::getpid()) + ".txt");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // promtool reads it.
    std::ofstream(file) << after;
    const auto command = "promtool check metrics < " + file.string() + " 2>&1";
    std::string report;
    if (auto* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        // Reads to the end of the output before pclose waits for the exit status; lines longer
        // than the buffer arrive in pieces and are joined again in report.
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            report += buffer;
        }
        EXPECT_EQ(pclose(pipe), 0) << report;
    }
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace valskarn::bot
