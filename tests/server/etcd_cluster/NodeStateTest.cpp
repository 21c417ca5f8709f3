// What the nodes of one etcd cluster promise together, checked from outside over the protocol:
// what one node issues (sessions, room ids) holds on another, and a write through one node right
// after a commit through another is judged on that commit; players joining rooms through every
// node, while a node and then the etcd leader are killed, form one history (every acknowledged
// join kept, one order of each room's players for every reader of every node); and the presence
// a killed node's clients held ends with their lease.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "ListAppendHistory.hpp"
#include "NodeClient.hpp"
#include "support/EtcdNodes.hpp"

namespace valskarn::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The lifetime of a connection's lease, short so that a dead node's presence ends soon.
constexpr int kLeaseSeconds = 3;

std::string Credential(const std::string& who) {
    return "etcd-cluster-test-credential-" + who;
}

class NodeStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = EtcdNodes::Missing(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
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
    void StartNodes(int etcdMembers, int nodes) {
        nodes_ = std::make_unique<EtcdNodes>(
            EtcdNodesOptions{.EtcdMembers = etcdMembers,
                             .Nodes = nodes,
                             .NodeArgs = {"--etcd-lease-seconds", std::to_string(kLeaseSeconds)}});
    }

    std::unique_ptr<EtcdNodes> nodes_;
};

// Counts the acknowledged joins, so that the kills land part-way through.
class Progress {
public:
    void Acknowledged() {
        std::lock_guard lock(mutex_);
        ++acknowledged_;
        changed_.notify_all();
    }
    void AwaitAcknowledged(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return acknowledged_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int acknowledged_ = 0;
};

// One player joining one room through whichever node is up: on a lost node it reconnects to the
// next one and carries on, reading first, so that a join that did land is not made twice.
class Joiner {
public:
    Joiner(EtcdNodes& nodes, const std::array<std::atomic<bool>, 3>& down, std::string roomId,
           int index)
        : nodes_(nodes),
          down_(down),
          roomId_(std::move(roomId)),
          credential_(Credential(roomId_ + "-" + std::to_string(index))),
          node_(index % nodes.Size()),
          random_(static_cast<unsigned>(index)) {}

    // Joins, and says how it went; the element appended is the user id.
    AppendOp Run(Progress& progress) {
        AppendOp op{roomId_, "", AppendOutcome::Refused};
        bool unknown = false;
        std::optional<NodeClient> client;
        // Bounded by time, not by tries: while the etcd leader is re-elected every try is
        // refused at once, and a slow machine can take seconds to elect.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            bool committing = false;
            auto backoff = std::chrono::milliseconds(random_() % 20);
            try {
                if (!client) {
                    client.emplace(nodes_.Port(NextLiveNode()));
                    op.Element = client->SignIn(credential_);
                }
                switch (TryJoin(*client, roomId_, op.Element, "JOINER", committing)) {
                    case JoinResult::Joined:
                        op.Outcome = AppendOutcome::Acknowledged;
                        progress.Acknowledged();
                        return op;
                    case JoinResult::AlreadyIn:
                        // Only a join whose answer was lost can have put it there.
                        op.Outcome = AppendOutcome::Unknown;
                        return op;
                    case JoinResult::Conflict:
                        break;
                }
            } catch (const NodeLost&) {
                unknown = unknown || committing;
                client.reset();
                ++node_;
            } catch (const NodeRefused&) {
                // An unavailable store may or may not have applied it; a rule refusal says the
                // player is in already, which the next read shows.
                unknown = unknown || committing;
                backoff += 100ms;
            }
            // Nine players race for one room: back off a little, at random, before rereading.
            std::this_thread::sleep_for(backoff);
        }
        op.Outcome = unknown ? AppendOutcome::Unknown : AppendOutcome::Refused;
        return op;
    }

private:
    int NextLiveNode() {
        for (int tried = 0; tried < nodes_.Size() && down_[node_ % nodes_.Size()]; ++tried) {
            ++node_;
        }
        return node_ % nodes_.Size();
    }

    EtcdNodes& nodes_;
    const std::array<std::atomic<bool>, 3>& down_;
    std::string roomId_;
    std::string credential_;
    int node_;
    std::minstd_rand random_;
};

// Every room snapshot one node sends one listening connection, until told to stop or the node
// dies.
ReaderLog ReadUntil(std::uint16_t port, const std::string& name,
                    const std::vector<std::string>& roomIds, const std::atomic<bool>& stop) {
    ReaderLog log{name, {}, false};
    try {
        NodeClient client(port);
        client.SignIn(Credential("owner"));
        for (std::size_t sub = 0; sub < roomIds.size(); ++sub) {
            client.Call("doc.listen", {{"sub", sub}, {"collection", "room"}, {"id", roomIds[sub]}});
        }
        while (!stop) {
            const auto event = client.NextEvent(100ms);
            if (!event || event->at("event") != "doc.snapshot") {
                continue;
            }
            const auto& snapshot = event->at("snapshot");
            log.Shown[std::string(snapshot.at("id").as_string())].push_back(
                {snapshot.at("version").to_number<std::int64_t>(), PlayerIds(snapshot)});
        }
    } catch (const NodeLost&) {
        // Its node was killed: what it was shown until then still counts.
    }
    return log;
}

ReaderLog FinalRead(std::uint16_t port, const std::string& name,
                    const std::vector<std::string>& roomIds) {
    ReaderLog log{name, {}, true};
    NodeClient client(port);
    client.SignIn(Credential("owner"));
    for (const auto& roomId : roomIds) {
        const auto snapshot = client.Call("doc.get", {{"collection", "room"}, {"id", roomId}});
        log.Shown[roomId].push_back(
            {snapshot.at("version").to_number<std::int64_t>(), PlayerIds(snapshot)});
    }
    return log;
}

TEST_F(NodeStateTest, JoinsThroughEveryNodeFormOneHistoryUnderKills) {
    constexpr int kRooms = 4;
    constexpr int kJoinersPerRoom = 9;  // a room seats ten
    StartNodes(3, 3);

    ListAppendHistory history;
    std::vector<std::string> roomIds;
    {
        NodeClient owner(nodes_->Port(0));
        const auto ownerId = owner.SignIn(Credential("owner"));
        for (int room = 0; room < kRooms; ++room) {
            roomIds.push_back(CreateRoom(owner, ownerId));
            history.Appends.push_back({roomIds.back(), ownerId, AppendOutcome::Acknowledged});
        }
    }

    std::atomic<bool> stopReading{false};
    std::vector<std::future<ReaderLog>> readers;
    for (int node = 0; node < nodes_->Size(); ++node) {
        readers.push_back(std::async(std::launch::async, ReadUntil, nodes_->Port(node),
                                     "reader on node " + std::to_string(node), roomIds,
                                     std::cref(stopReading)));
    }

    std::array<std::atomic<bool>, 3> down{};
    Progress progress;
    std::vector<std::future<AppendOp>> joins;
    std::vector<std::unique_ptr<Joiner>> joiners;
    for (int room = 0; room < kRooms; ++room) {
        for (int index = 0; index < kJoinersPerRoom; ++index) {
            joiners.push_back(std::make_unique<Joiner>(*nodes_, down, roomIds[room],
                                                       room * kJoinersPerRoom + index));
            joins.push_back(std::async(std::launch::async, &Joiner::Run, joiners.back().get(),
                                       std::ref(progress)));
        }
    }
    constexpr int kJoins = kRooms * kJoinersPerRoom;
    progress.AwaitAcknowledged(kJoins / 3);
    nodes_->Kill(2);
    down[2] = true;
    progress.AwaitAcknowledged(2 * kJoins / 3);
    nodes_->Etcd().Kill(nodes_->Etcd().Leader().value_or(0));

    for (auto& join : joins) {
        history.Appends.push_back(join.get());
    }
    stopReading = true;
    for (auto& reader : readers) {
        history.Readers.push_back(reader.get());
    }
    for (const int node : {0, 1}) {
        history.Readers.push_back(
            FinalRead(nodes_->Port(node), "final read on node " + std::to_string(node), roomIds));
    }

    // A join refused every time means the players starved each other out, not a store fault,
    // but it leaves the history with less to check.
    EXPECT_EQ(
        std::count_if(history.Appends.begin(), history.Appends.end(),
                      [](const AppendOp& op) { return op.Outcome == AppendOutcome::Refused; }),
        0)
        << "some joins lost every race";
    for (const auto& fault : CheckListAppend(history)) {
        ADD_FAILURE() << fault;
    }
}

TEST_F(NodeStateTest, WhatOneNodeIssuesHoldsOnAnother) {
    StartNodes(1, 2);
    NodeClient first(nodes_->Port(0));
    const auto signedIn =
        first.Call("auth.signIn", {{"credential", Credential("owner")}}).as_object();
    const auto userId = std::string(signedIn.at("userId").as_string());
    const auto roomId = IssueRoomId(first);

    // The player's other connection lands on the other node, as a balancer may place it.
    NodeClient second(nodes_->Port(1));
    EXPECT_EQ(
        second.Call("auth.resume", {{"token", signedIn.at("token")}}).at("userId").as_string(),
        userId)
        << "a session token signed by one node should be good on the other";
    EXPECT_NO_THROW(WriteNewRoom(second, roomId, userId))
        << "a room id issued by one node should be usable on the other";
    EXPECT_EQ(PlayerIds(first.Call("doc.get", {{"collection", "room"}, {"id", roomId}})),
              std::vector<std::string>{userId});
}

// Presence entries of one room as a value listener of the room's players is shown them.
std::set<std::string> PresentIn(const json::object& event) {
    std::set<std::string> present;
    if (const auto& value = event.at("value"); value.is_object()) {
        for (const auto& entry : value.as_object()) {
            present.insert(std::string(entry.key()));
        }
    }
    return present;
}

void SetPresence(NodeClient& client, const std::string& roomId, const std::string& userId) {
    const auto path = "room/" + roomId + "/players/" + userId;
    client.Call("tree.set", {{"path", path}, {"value", {{"online", true}}}});
    client.Call("tree.onDisconnectRemove", {{"path", path}});
}

// A player's connections may sit on different nodes: one that has just joined through one node
// sets its presence through another at once, and that node must judge the write on the join.
TEST_F(NodeStateTest, AWriteRightAfterACommitOnAnotherNodeSeesIt) {
    // The window is the time the second node takes to hear of the join from etcd: many tries.
    constexpr int kRooms = 4;
    constexpr int kGuests = 9;  // a room seats ten
    StartNodes(1, 2);
    NodeClient owner(nodes_->Port(0));
    const auto ownerId = owner.SignIn(Credential("owner"));
    int refused = 0;
    for (int room = 0; room < kRooms; ++room) {
        const auto roomId = CreateRoom(owner, ownerId);
        for (int guest = 0; guest < kGuests; ++guest) {
            const auto credential = Credential("guest-" + roomId + std::to_string(guest));
            NodeClient joining(nodes_->Port(1));
            NodeClient present(nodes_->Port(0));
            const auto guestId = joining.SignIn(credential);
            present.SignIn(credential);
            bool committing = false;
            ASSERT_EQ(TryJoin(joining, roomId, guestId, "GUEST", committing), JoinResult::Joined);
            try {
                SetPresence(present, roomId, guestId);
            } catch (const NodeRefused& refusal) {
                ++refused;
                ADD_FAILURE() << "presence of a guest who had joined through the other node: "
                              << refusal.what();
            }
        }
    }
    EXPECT_EQ(refused, 0) << "of " << kRooms * kGuests << " guests";
}

TEST_F(NodeStateTest, AKilledNodesPresenceEndsWithItsLease) {
    StartNodes(1, 2);
    NodeClient owner(nodes_->Port(0));
    const auto ownerId = owner.SignIn(Credential("owner"));
    const auto roomId = CreateRoom(owner, ownerId);
    SetPresence(owner, roomId, ownerId);

    NodeClient guest(nodes_->Port(1));
    const auto guestId = guest.SignIn(Credential("guest"));
    bool committing = false;
    ASSERT_EQ(TryJoin(guest, roomId, guestId, "GUEST", committing), JoinResult::Joined);
    SetPresence(guest, roomId, guestId);

    owner.Call("tree.listenValue", {{"sub", 1}, {"path", "room/" + roomId + "/players"}});
    // Waits for the listener to show `expected`; what it showed last otherwise.
    auto shown = [&](const std::set<std::string>& expected, std::chrono::seconds within) {
        std::set<std::string> last;
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (last != expected && std::chrono::steady_clock::now() < deadline) {
            if (const auto event = owner.NextEvent(200ms);
                event && event->at("event") == "tree.value") {
                last = PresentIn(*event);
            }
        }
        return last;
    };
    ASSERT_EQ(shown({ownerId, guestId}, 10s), (std::set<std::string>{ownerId, guestId}));

    nodes_->Kill(1);
    // The guest's lease runs out kLeaseSeconds after its node's last keep-alive; the owner's,
    // kept alive by a living node all the while, stays.
    EXPECT_EQ(shown({ownerId}, std::chrono::seconds(kLeaseSeconds + 10)),
              std::set<std::string>{ownerId});
}

}  // namespace
}  // namespace valskarn::testing
