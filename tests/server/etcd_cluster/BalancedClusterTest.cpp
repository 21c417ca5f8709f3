// The deployment as it ships: three nodes over a three-member etcd cluster behind haproxy with
// deploy/haproxy/valskarn.cfg, players connecting to the balancer only. The etcd leader is
// killed while tables play and players join rooms: every game finishes, every acknowledged join
// is in the store, no node's /health goes unanswered, and the balancer takes no node out of its
// pool, so it cuts nobody's session.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "NodeClient.hpp"
#include "support/Balancer.hpp"
#include "support/EtcdNodes.hpp"
#include "support/NodeConnector.hpp"
#include "tools/bot/Table.hpp"

namespace valskarn::testing {
namespace {

using namespace std::chrono_literals;

// The balancer's check timeout: an answer slower than this counts as none.
constexpr auto kHealthPatience = 2s;

// Polls every node's /health as the balancer does, and keeps what it saw.
class HealthWatch {
public:
    explicit HealthWatch(std::vector<std::uint16_t> ports) : ports_(std::move(ports)) {
        for (const auto port : ports_) {
            threads_.emplace_back([this, port] { Poll(port); });
        }
    }
    ~HealthWatch() { Stop(); }
    void Stop() {
        stop_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    int Unanswered() const { return unanswered_; }
    int Unhealthy() const { return unhealthy_; }
    std::chrono::milliseconds Slowest() const { return std::chrono::milliseconds(slowestMs_); }

private:
    void Poll(std::uint16_t port) {
        while (!stop_) {
            const auto started = std::chrono::steady_clock::now();
            const auto answer = HttpGetWithin(port, "/health", kHealthPatience);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            if (!answer) {
                ++unanswered_;
            } else if (answer->first != 200) {
                ++unhealthy_;
            }
            for (auto seen = slowestMs_.load();
                 took.count() > seen && !slowestMs_.compare_exchange_weak(seen, took.count());) {
            }
            std::this_thread::sleep_for(250ms);
        }
    }

    std::vector<std::uint16_t> ports_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int> unanswered_{0};
    std::atomic<int> unhealthy_{0};
    std::atomic<std::int64_t> slowestMs_{0};
};

std::string Credential(const std::string& who) {
    return "balanced-cluster-test-" + who;
}

// One player joining a room through the balancer until the join is acknowledged, reconnecting
// when the connection is lost; the user id once acknowledged, none when it never was.
std::optional<std::string> JoinThroughBalancer(std::uint16_t balancer, const std::string& roomId,
                                               const std::string& who) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<NodeClient> client;
    std::string userId;
    while (std::chrono::steady_clock::now() < deadline) {
        bool committing = false;
        try {
            if (!client) {
                client.emplace(balancer);
                try {
                    userId = client->SignIn(Credential(who));
                } catch (...) {
                    client.reset();  // signed in on the next connection, not on this one
                    throw;
                }
            }
            switch (TryJoin(*client, roomId, userId, "JOINER", committing)) {
                case JoinResult::Joined:
                    return userId;
                case JoinResult::AlreadyIn:
                    return std::nullopt;  // a join whose answer was lost: not acknowledged
                case JoinResult::Conflict:
                    break;
            }
        } catch (const NodeRefused& refused) {
            if (refused.Code != "unavailable") {
                throw;
            }
            std::this_thread::sleep_for(50ms);
        } catch (const NodeLost&) {
            client.reset();
            std::this_thread::sleep_for(50ms);
        }
    }
    return std::nullopt;
}

struct Played {
    bool Finished = false;
    std::string Failure;
    std::int64_t Games = 0;
    double SlowestMoveMs = 0;
};

TEST(BalancedClusterTest, TablesPlayThroughTheBalancerWhileTheEtcdLeaderIsKilled) {
    for (const auto& missing : {EtcdNodes::Missing(), Balancer::Missing()}) {
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    constexpr int kTables = 4;
    constexpr int kGames = 3;
    constexpr int kJoiners = 9;  // a room seats ten
    EtcdNodes nodes({.EtcdMembers = 3, .Nodes = 3});
    std::vector<std::uint16_t> ports;
    for (int node = 0; node < nodes.Size(); ++node) {
        ports.push_back(nodes.Port(node));
    }
    Balancer balancer(ports);
    HealthWatch health(ports);
    // Every connection of every bot goes through the balancer; the count tells of reconnects.
    auto connector = std::make_shared<NodeConnector>(std::vector<std::string>{balancer.Url()});

    std::atomic<bool> stop{false};
    std::vector<std::future<Played>> tables;
    for (int index = 0; index < kTables; ++index) {
        tables.push_back(std::async(std::launch::async, [&, index] {
            bot::TableSettings settings;
            settings.Index = index;
            settings.Players = 5;
            settings.Games = kGames;
            settings.Seed = 23;
            settings.GameTimeout = 90s;
            settings.Verbose = true;
            // Paced, so that the games are still under way when the leader goes.
            settings.WritesPerSecond = 4;
            bot::Table table(settings, connector);
            Played played;
            played.Finished = table.Run(stop);
            played.Failure = table.Failure();
            played.Games = table.Figures().GamesPlayed;
            const auto& latencies = table.Figures().LatencyMs;
            if (!latencies.empty()) {
                played.SlowestMoveMs = *std::max_element(latencies.begin(), latencies.end());
            }
            return played;
        }));
    }

    NodeClient owner(balancer.Port());
    const auto ownerId = owner.SignIn(Credential("owner"));
    const auto roomId = CreateRoom(owner, ownerId);
    std::vector<std::string> acknowledged{ownerId};
    std::thread joins([&] {
        for (int joiner = 0; joiner < kJoiners; ++joiner) {
            if (auto joined = JoinThroughBalancer(balancer.Port(), roomId,
                                                  "joiner-" + std::to_string(joiner))) {
                acknowledged.push_back(*joined);
            }
            std::this_thread::sleep_for(300ms);
        }
    });

    std::this_thread::sleep_for(2s);
    const auto leader = nodes.Etcd().Leader();
    ASSERT_TRUE(leader.has_value());
    const auto connectionsBefore = connector->ConnectionsPerNode().front();
    nodes.Etcd().Kill(*leader);

    joins.join();
    double slowestMoveMs = 0;
    for (auto& table : tables) {
        const auto played = table.get();
        EXPECT_TRUE(played.Finished) << played.Failure;
        EXPECT_EQ(played.Games, kGames);
        slowestMoveMs = std::max(slowestMoveMs, played.SlowestMoveMs);
    }
    health.Stop();

    // What every player was told went in is in the store, read from a node directly.
    NodeClient reader(nodes.Port(0));
    reader.SignIn(Credential("reader"));
    const auto stored = PlayerIds(reader.Call("doc.get", {{"collection", "room"}, {"id", roomId}}));
    for (const auto& id : acknowledged) {
        EXPECT_NE(std::find(stored.begin(), stored.end(), id), stored.end())
            << "an acknowledged join is missing: " << id;
    }
    EXPECT_EQ(health.Unanswered(), 0)
        << "a node's /health went unanswered for " << kHealthPatience.count()
        << " s; the slowest answer took " << health.Slowest().count() << " ms";
    EXPECT_EQ(health.Unhealthy(), 0) << "a node called itself down while etcd elected a leader";
    for (const auto& node : balancer.Nodes()) {
        EXPECT_EQ(node.Downs, 0) << node.Name << " was taken out of the balancer's pool";
    }
    EXPECT_EQ(connector->ConnectionsPerNode().front(), connectionsBefore)
        << "bots had to reconnect: the balancer or a node cut their sessions";
    // Figures, not bounds: what the leader's loss cost, for the docs.
    std::cerr << "slowest /health answer: " << health.Slowest().count()
              << " ms; slowest move: " << slowestMoveMs << " ms\n";
}

}  // namespace
}  // namespace valskarn::testing
