// Bots play whole games with their seats spread over three valskarn-server nodes that share one
// three-member etcd cluster; a node, or the etcd leader, is killed mid-game and the game is
// finished all the same. The players of a killed node reconnect to another one.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>

#include "support/EtcdNodes.hpp"
#include "support/NodeConnector.hpp"
#include "tools/bot/Table.hpp"

namespace valskarn::testing {
namespace {

using namespace std::chrono_literals;

// Set once a node has sent a room snapshot in the given battle: the game is under way then.
class BattleWatch {
public:
    explicit BattleWatch(int battle) : marker_("\"CurrentRound\":" + std::to_string(battle)) {}

    void See(const std::string& frame) {
        if (frame.find(marker_) == std::string::npos) {
            return;
        }
        std::lock_guard lock(mutex_);
        reached_ = true;
        changed_.notify_all();
    }
    // The table stopped playing: nothing more will be reached.
    void Ended() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    bool AwaitReached(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return reached_ || ended_; });
        return reached_;
    }

private:
    std::string marker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool ended_ = false;
};

struct Played {
    bool Finished = false;
    std::string Failure;
    bot::Stats Figures;
};

class NodeGamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = EtcdNodes::Missing(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        nodes_ = std::make_unique<EtcdNodes>(EtcdNodesOptions{.EtcdMembers = 3, .Nodes = 3});
        connector_ = std::make_shared<NodeConnector>(nodes_->Urls());
        connector_->ObserveFrames(
            [this](std::size_t, const std::string& frame) { secondBattle_.See(frame); });
    }

    void TearDown() override {
        if (HasFailure() && nodes_) {
            for (int node = 0; node < nodes_->Size(); ++node) {
                const auto log = nodes_->LogText(node);
                std::cerr << "--- node " << node << " log (tail)\n"
                          << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << "\n";
            }
        }
    }

    // One table of `players` bots playing `games` games on a thread of its own.
    std::future<Played> StartTable(std::int32_t players, std::int32_t games) {
        bot::TableSettings settings;
        settings.Players = players;
        settings.Games = games;
        settings.Seed = 19;
        settings.GameTimeout = 60s;
        // The bots' own log lines (a refused write, a lost connection) say why a table stopped.
        settings.Verbose = true;
        table_ = std::make_unique<bot::Table>(settings, connector_);
        return std::async(std::launch::async, [this] {
            Played played;
            played.Finished = table_->Run(stop_);
            played.Failure = table_->Failure();
            played.Figures = table_->Figures();
            secondBattle_.Ended();
            return played;
        });
    }

    static void ExpectPlayedToTheEnd(const Played& played, std::int64_t games) {
        EXPECT_TRUE(played.Finished) << played.Failure;
        EXPECT_EQ(played.Figures.GamesPlayed, games);
        EXPECT_GT(played.Figures.Moves, 0);
    }

    std::unique_ptr<EtcdNodes> nodes_;
    std::shared_ptr<NodeConnector> connector_;
    BattleWatch secondBattle_{2};
    std::atomic<bool> stop_{false};
    std::unique_ptr<bot::Table> table_;
};

TEST_F(NodeGamesTest, BotsSpreadOverThreeNodesPlayWholeGames) {
    auto table = StartTable(7, 2);
    const auto played = table.get();
    ExpectPlayedToTheEnd(played, 2);
    EXPECT_EQ(played.Figures.Errors, 0)
        << (played.Figures.ErrorSamples.empty() ? "" : played.Figures.ErrorSamples.front());
    for (const auto connections : connector_->ConnectionsPerNode()) {
        EXPECT_GT(connections, 0u) << "every node should have served some of the seats";
    }
}

TEST_F(NodeGamesTest, PlayersOfAKilledNodeFinishTheGameOnAnother) {
    auto table = StartTable(6, 1);
    if (!secondBattle_.AwaitReached(60s)) {
        const auto played = table.get();
        FAIL() << "the game never reached its second battle: " << played.Failure;
    }
    const auto before = connector_->ConnectionsPerNode();
    ASSERT_GT(before[1], 0u) << "no seat was on the node to be killed";
    nodes_->Kill(1);

    const auto played = table.get();
    ExpectPlayedToTheEnd(played, 1);
    const auto after = connector_->ConnectionsPerNode();
    EXPECT_GT(after[0] + after[2], before[0] + before[2])
        << "the killed node's players should have reconnected to the others";
}

TEST_F(NodeGamesTest, TheGameGoesOnWhenAnEtcdMemberDies) {
    auto table = StartTable(5, 1);
    if (!secondBattle_.AwaitReached(60s)) {
        const auto played = table.get();
        FAIL() << "the game never reached its second battle: " << played.Failure;
    }
    // The leader: every write waits for the election of the next one.
    const auto leader = nodes_->Etcd().Leader();
    ASSERT_TRUE(leader.has_value());
    nodes_->Etcd().Kill(*leader);

    const auto played = table.get();
    ExpectPlayedToTheEnd(played, 1);
    for (int node = 0; node < nodes_->Size(); ++node) {
        EXPECT_TRUE(nodes_->Running(node)) << "node " << node << " did not outlive the member";
    }
}

}  // namespace
}  // namespace valskarn::testing
