// Several backends (nodes) sharing one etcd cluster that the test starts.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "protocol/ServiceError.hpp"
#include "server/Session.hpp"
#include "support/BareBackend.hpp"
#include "support/Eventually.hpp"
#include "tools/launch/EtcdCluster.hpp"

namespace valskarn::testing {
namespace {

using namespace std::chrono_literals;
using server::Backend;
using server::DocumentState;
using server::DocumentWrite;
using server::Object;
using server::Value;

// An upper limit for the condition-variable waits, not a delay: they return as soon as their
// predicate holds, so a passing test does not pay the 20 seconds.
constexpr auto kPatience = 20s;

// A loopback port nothing listens on right now.
std::uint16_t FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port in the zeroed address is 0, which makes the kernel pick a free one; getsockname
    // then reads back which. The && chain stops at the first failure, so bind is never called with
    // a bad descriptor.
    const bool bound = fd >= 0 &&
                       bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) {
        // Closed in the failure case as well. listen was never called on the socket, and closing
        // it gives the port back.
        close(fd);
    }
    if (!bound) {
        throw std::runtime_error("No free loopback port");
    }
    return ntohs(address.sin_port);
}

// What one listener of a document got: (version, field "n") per delivery.
class Deliveries {
public:
    // Records under the lock, since deliveries may come from another thread than the one waiting.
    // A state without "n", such as that of a document not written yet, is recorded as -1, which no
    // test here writes as a value.
    void operator()(const DocumentState& state) {
        std::lock_guard lock(mutex_);
        const auto* n = state.Data.if_contains("n");
        seen_.emplace_back(state.Version, n ? n->as_int64() : -1);
        changed_.notify_all();
    }
    // Looks only at the newest delivery and accepts a higher version too, because a later commit
    // may arrive before the waiter wakes. Returns false once kPatience has passed without it.
    bool AwaitVersion(std::int64_t version) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience,
                                 [&] { return !seen_.empty() && seen_.back().first >= version; });
    }
    // Returns a copy, so a caller can walk the list while further deliveries are being added.
    std::vector<std::pair<std::int64_t, std::int64_t>> Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::int64_t, std::int64_t>> seen_;
};

// The document's data is the single field "n", so Deliveries can tell from that one number which
// commit it was given.
DocumentWrite SetN(const std::string& id, std::int64_t n) {
    return {DocumentWrite::Kind::Set, "rooms", id, Object{{"n", n}}, {}};
}

// Commits n over the version this node has, as a client transaction would.
bool CommitN(Backend& node, const std::string& id, std::int64_t n) {
    // The version read here becomes the precondition of the commit. Commit returns false if the
    // document has moved on since, even when this node has not heard of it yet; a caller that
    // retries must therefore call CommitN again, which reads a newer version each time.
    const auto read = node.Documents().Get("rooms", id);
    return node.Documents().Commit({{"rooms", id, read.Version}}, {SetN(id, n)});
}

bool IsUnavailable(const protocol::ServiceError& error) {
    return error.Code() == protocol::ErrorCode::Unavailable;
}

// Commits, trying again while etcd is unavailable (a node recovers by itself).
void CommitWhenBack(Backend& node, const std::string& id, std::int64_t n) {
    // A refused commit (false) and an Unavailable error both lead to another try, while any other
    // error is rethrown. ASSERT_TRUE leaves only this helper when it fails: the calling test goes
    // on after it.
    ASSERT_TRUE(Eventually([&] {
        try {
            return CommitN(node, id, n);
        } catch (const protocol::ServiceError& error) {
            if (!IsUnavailable(error)) {
                throw;
            }
            return false;
        }
    })) << "no commit went through once etcd was back";
}

// Each test gets a cluster of its own. The nodes are Backends within the test process, but they
// share nothing except etcd, so what one writes can reach another only through the cluster. Nodes
// are locals of the test body and cluster_ belongs to the fixture, so the nodes are destroyed
// while the cluster object still exists.
class EtcdStoreTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test meets a null
    // cluster_.
    void SetUp() override {
        if (!std::filesystem::exists(launch::DefaultEtcdBinary())) {
            GTEST_SKIP() << "etcd is not installed (no " << launch::DefaultEtcdBinary()
                         << "; Debian package etcd-server): the etcd store is not tested here";
        }
        launch::EtcdClusterOptions options;
        options.Members = Members();
        cluster_ = std::make_unique<launch::EtcdCluster>(options);
    }
    // Read by SetUp, which runs after construction, so an override in a derived fixture decides
    // the cluster size.
    virtual int Members() const { return 1; }

    // Every store gets the same "test/" prefix, which is what makes the nodes see one another's
    // data; the etcdctl command further down spells the same prefix out. Tests that wait for a
    // lease to run out pass a shorter leaseTtl.
    server::etcd::EtcdStoreOptions StoreOptions(std::chrono::seconds leaseTtl = 10s) const {
        return {cluster_->EndpointList(), "test/", leaseTtl, 1000ms};
    }
    std::shared_ptr<Backend> Node(std::chrono::seconds leaseTtl = 10s) {
        server::BackendOptions options;
        options.Etcd = StoreOptions(leaseTtl);
        return MakeBareBackend(std::move(options));
    }

    std::unique_ptr<launch::EtcdCluster> cluster_;
};

TEST_F(EtcdStoreTest, EveryNodeListenerSeesTheSameCommitsInTheSameOrder) {
    // Before the nodes: their watches deliver until the nodes go.
    Deliveries onA;
    Deliveries onB;
    auto a = Node();
    auto b = Node();
    // std::ref makes the node call this very object. Deliveries holds a mutex and cannot be
    // copied, and the test reads the results from onA and onB afterwards.
    a->Documents().Subscribe("rooms", "r1", std::ref(onA));
    b->Documents().Subscribe("rooms", "r1", std::ref(onB));
    // Commits from both nodes, each over what its own node has seen.
    for (std::int64_t n = 1; n <= 6; ++n) {
        // Odd numbers are written through a and even ones through b, so each commit follows one
        // made at the other node.
        auto& writer = n % 2 ? *a : *b;
        // The writer may not have received the other node's last commit yet. CommitN is then
        // refused for its stale version and succeeds on a later try, so each n is committed once
        // and in order.
        ASSERT_TRUE(Eventually([&] { return CommitN(writer, "r1", n); }));
    }
    // Either node may still be behind the other here, so the higher of the two versions is the one
    // to wait for.
    const auto last = std::max(a->Documents().Get("rooms", "r1").Version,
                               b->Documents().Get("rooms", "r1").Version);
    ASSERT_TRUE(onA.AwaitVersion(last));
    ASSERT_TRUE(onB.AwaitVersion(last));
    const auto seen = onB.Seen();
    EXPECT_EQ(onA.Seen(), seen);
    ASSERT_EQ(seen.size(), 7u);  // the snapshot of no document, then one per commit
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GT(seen[i].first, seen[i - 1].first);
        // Index 0 is the snapshot with -1, so entry i holds the i-th commit: seen[1] is n = 1 and
        // seen[6] is n = 6.
        EXPECT_EQ(seen[i].second, static_cast<std::int64_t>(i));
    }
}

TEST_F(EtcdStoreTest, ACommitOverAVersionThatMovedOnAtAnotherNodeIsRefused) {
    // Straight at the stores: the second commit's node has not heard of the first.
    auto first = server::etcd::MakeEtcdStorage(StoreOptions());
    auto second = server::etcd::MakeEtcdStorage(StoreOptions());
    first->Load();
    second->Load();
    server::StorageBatch batch;
    batch.Documents.push_back({"rooms", "r1", 1, Object{{"n", 1}}, ""});
    batch.Reads.push_back({"rooms", "r1", 0});
    const auto version = first->Commit(batch);
    EXPECT_GT(version, 0);
    try {
        second->Commit(batch);
        ADD_FAILURE() << "the second commit must be refused";
    } catch (const protocol::ServiceError& error) {
        EXPECT_EQ(error.Code(), protocol::ErrorCode::Conflict) << error.what();
    }
    batch.Reads = {{"rooms", "r1", version}};
    EXPECT_GT(second->Commit(batch), version);

    // Through two nodes, as clients' transactions go.
    auto a = Node();
    auto b = Node();
    const auto stale = b->Documents().Get("rooms", "r1").Version;
    ASSERT_TRUE(CommitN(*a, "r1", 2));
    EXPECT_FALSE(b->Documents().Commit({{"rooms", "r1", stale}}, {SetN("r1", 3)}));
    ASSERT_TRUE(Eventually([&] { return b->Documents().Get("rooms", "r1").Data.contains("n"); }));
    EXPECT_TRUE(
        Eventually([&] { return b->Documents().Get("rooms", "r1").Data.at("n").as_int64() == 2; }));
}

TEST_F(EtcdStoreTest, ANodeThatCaughtUpHasEveryCommitMadeBeforeAtAnother) {
    auto a = Node();
    auto b = Node();
    // A slow listener on b stands in for a busy node: b's watch falls behind a's commits.
    for (int r = 0; r < 4; ++r) {
        // Each delivery holds its caller up for 10 ms, while a commits without pausing.
        b->Documents().Subscribe("rooms", "r" + std::to_string(r),
                                 [](const DocumentState&) { std::this_thread::sleep_for(10ms); });
    }
    for (std::int64_t n = 1; n <= 20; ++n) {
        // n % 4 spreads the 20 commits over four documents, five each: r1 gets 1, 5, 9, 13 and 17,
        // r0 gets 4 to 20 in steps of four. No retry is needed, as a is the only writer and knows
        // its own versions. The tree is written in the same loop, so CatchUp has to cover both
        // kinds of data.
        ASSERT_TRUE(CommitN(*a, "r" + std::to_string(n % 4), n));
        a->Tree().Set("presence/p" + std::to_string(n), n);
    }
    // A removal as the last write: b must also have dropped p1, not just gained the other entries.
    a->Tree().Remove("presence/p1");
    ASSERT_TRUE(b->CatchUp());
    // No waiting beyond CatchUp: what b has now is what a committed.
    EXPECT_EQ(b->Tree().Get("presence"), a->Tree().Get("presence"));
    for (int r = 0; r < 4; ++r) {
        const auto id = "r" + std::to_string(r);
        EXPECT_EQ(b->Documents().Get("rooms", id).Version, a->Documents().Get("rooms", id).Version)
            << id;
    }
    // A store only this node writes has nothing to catch up with.
    EXPECT_FALSE(MakeBareBackend({})->CatchUp());
}

TEST_F(EtcdStoreTest, ARoomRemovedAtOneNodeIsGoneAtEveryNode) {
    Deliveries onB;  // before the nodes, as their watches deliver until they go
    auto a = Node();
    auto b = Node();
    ASSERT_TRUE(CommitN(*a, "r1", 1));
    ASSERT_TRUE(b->CatchUp());
    ASSERT_TRUE(b->Documents().Get("rooms", "r1").Exists);
    b->Documents().Subscribe("rooms", "r1", std::ref(onB));

    EXPECT_TRUE(a->Documents().Remove("rooms", "r1"));
    ASSERT_TRUE(b->CatchUp());
    EXPECT_FALSE(b->Documents().Get("rooms", "r1").Exists);
    EXPECT_FALSE(b->Documents().Remove("rooms", "r1"));
    // b's listener heard of it (a later version without the data), and a node started now
    // never sees the room.
    const auto seen = onB.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GT(seen[1].first, seen[0].first);
    EXPECT_EQ(seen[1].second, -1);
    EXPECT_FALSE(Node()->Documents().Get("rooms", "r1").Exists);
    // The id may be used again.
    EXPECT_TRUE(CommitN(*b, "r1", 2));
}

TEST_F(EtcdStoreTest, WhileEtcdIsDownWritesAreUnavailableAndListenersResumeWithoutGapOrDuplicate) {
    Deliveries onB;
    auto a = Node();
    auto b = Node();
    b->Documents().Subscribe("rooms", "r1", std::ref(onB));
    for (std::int64_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(CommitN(*a, "r1", n));
    }
    // b must have the first three commits before etcd goes down, so that a gap or a repeat found
    // later comes from the outage.
    ASSERT_TRUE(onB.AwaitVersion(a->Documents().Get("rooms", "r1").Version));

    cluster_->Kill(0);
    // Read with etcd already down, so this is what the node itself holds. It is compared again
    // after the failed writes.
    const auto before = a->Documents().Get("rooms", "r1");
    try {
        // The result is ignored on purpose: returning at all, even with false, counts as a
        // failure, since a refusal would claim that etcd had been asked.
        CommitN(*a, "r1", 99);
        ADD_FAILURE() << "a commit went through with etcd down";
    } catch (const protocol::ServiceError& error) {
        EXPECT_TRUE(IsUnavailable(error)) << error.what();
    }
    try {
        a->Tree().Set("presence/u1", true);
        ADD_FAILURE() << "a tree write went through with etcd down";
    } catch (const protocol::ServiceError& error) {
        EXPECT_TRUE(IsUnavailable(error)) << error.what();
    }
    // A write that failed must leave no trace in the node's own state, or its clients would see
    // data that etcd never took.
    EXPECT_EQ(a->Documents().Get("rooms", "r1").Version, before.Version);
    EXPECT_TRUE(a->Tree().Get("presence/u1").is_null());

    cluster_->Restart(0);
    // Written from outside this process first: b's watch must come back on its own, not
    // because a call of this process happened to reconnect the same address.
    const auto put = "etcdctl --endpoints " + cluster_->Endpoints() +
                     " put test/d/rooms/r1 '{\"n\":4}' >/dev/null 2>&1";
    // The key is the store's prefix, then d/, the collection and the id; the value is the
    // document's plain JSON. The nodes therefore take this put for a commit of n = 4. etcdctl has
    // to be on the PATH.
    ASSERT_EQ(std::system(put.c_str()), 0) << put;
    ASSERT_TRUE(Eventually([&] { return !onB.Seen().empty() && onB.Seen().back().second == 4; }));
    ASSERT_TRUE(
        Eventually([&] { return a->Documents().Get("rooms", "r1").Data.at("n") == Value(4); }));
    for (std::int64_t n = 5; n <= 6; ++n) {
        CommitWhenBack(*a, "r1", n);
    }
    ASSERT_TRUE(onB.AwaitVersion(a->Documents().Get("rooms", "r1").Version));
    std::vector<std::int64_t> values;
    for (const auto& [version, n] : onB.Seen()) {
        values.push_back(n);
    }
    // The complete history at b: -1 for the snapshot before the document existed, then each value
    // once. A watch resuming too late would miss 4, and one resuming too early would repeat an
    // older value.
    EXPECT_EQ(values, (std::vector<std::int64_t>{-1, 1, 2, 3, 4, 5, 6}));
}

TEST_F(EtcdStoreTest, AWatchBehindACompactionCatchesUpFromAFreshRead) {
    // Before the store: its watch may still tell them something until it goes.
    std::mutex mutex;
    std::condition_variable told;
    std::vector<server::StoredChanges> changes;
    auto behind = server::etcd::MakeEtcdStorage(StoreOptions());
    // The order creates the case: Load reads the still empty store, the writes and the compaction
    // come next, and only then does Follow start. The history between the load and the present is
    // gone by then, so following has to begin with a fresh read.
    behind->Load();
    auto writer = server::etcd::MakeEtcdStorage(StoreOptions());
    server::StorageBatch batch;
    batch.Documents.push_back({"rooms", "r1", 1, Object{{"n", 1}}, ""});
    const auto version = writer->Commit(batch);
    server::StorageBatch tree;
    tree.Tree = {{"presence/u1", true}};
    writer->Commit(tree);
    const auto compact = "etcdctl --endpoints " + cluster_->Endpoints() + " compact " +
                         std::to_string(version + 1) + " >/dev/null 2>&1";
    // version + 1 takes the compaction past the document's commit to the tree write after it. etcd
    // refuses to compact a revision it has not reached, which the exit status would show.
    ASSERT_EQ(std::system(compact.c_str()), 0) << compact;

    behind->Follow([&](server::StoredChanges more) {
        std::lock_guard lock(mutex);
        changes.push_back(std::move(more));
        told.notify_all();
    });
    // Held until the test ends, not only for the wait: caughtUp refers to an element of changes,
    // and a further push_back by the callback could move it. Being declared after the stores, the
    // lock is released before they are destroyed, so a callback blocked on the mutex can finish.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(told.wait_for(lock, kPatience, [&] { return !changes.empty(); }));
    const auto& caughtUp = changes.front();
    ASSERT_EQ(caughtUp.Documents.size(), 1u);
    EXPECT_EQ(caughtUp.Documents[0].Version, version);
    // Tree is a callable that may be empty, so it is checked before being called for the writes.
    ASSERT_TRUE(caughtUp.Tree);
    const auto writes = caughtUp.Tree();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Path, "");  // the whole tree, replaced
    EXPECT_EQ(writes[0].Value, (Value(Object{{"presence", Object{{"u1", true}}}})));
}

TEST_F(EtcdStoreTest, TreeWritesLeaveEveryNodeWithTheSameTree) {
    auto a = Node();
    auto b = Node();
    struct Step {
        const char* What;
        std::function<void(server::RealtimeTree&)> Write;
    };
    // The steps build on each other, so their order matters. After the first, r1 is {a: 1, b: {c:
    // "x"}}; then c becomes 2, a becomes {deep: 3} and b becomes "flat". The update sets r1/a to
    // null and adds r2/x, and the removal takes the rest of r1. The last step replaces the root,
    // r2 included.
    const std::vector<Step> steps{
        {"a map",
         [](auto& t) {
             t.Set("rooms/r1", Object{{"a", 1}, {"b", Object{{"c", "x"}}}});
         }},
        {"a value inside it", [](auto& t) { t.Set("rooms/r1/b/c", 2); }},
        {"a map where a value was", [](auto& t) { t.Set("rooms/r1/a/deep", 3); }},
        {"a value where a map was", [](auto& t) { t.Set("rooms/r1/b", "flat"); }},
        {"an update of several children",
         [](auto& t) {
             t.Update("rooms", Object{{"r1/a", nullptr}, {"r2/x", boost::json::array{1, 2}}});
         }},
        {"a removal", [](auto& t) { t.Remove("rooms/r1"); }},
        {"an update of more children than etcd takes operations in one transaction",
         [](auto& t) {
             // Two updates of 75 children each, k0 to k74 and k75 to k149, so the removal in the
             // next step faces 150 children at once.
             for (int half = 0; half < 2; ++half) {
                 Object children;
                 for (int i = 0; i < 75; ++i) {
                     children["k" + std::to_string(half * 75 + i)] = i;
                 }
                 t.Update("many", children);
             }
         }},
        {"a removal of all of them at once", [](auto& t) { t.Remove("many"); }},
        {"the root",
         [](auto& t) {
             t.Set("", Object{{"other", Object{{"k", true}}}});
         }},
    };
    for (const auto& step : steps) {
        step.Write(a->Tree());
        // Waits after each step, so that a difference is reported under the step that caused it
        // and not hidden by a later write.
        EXPECT_TRUE(Eventually([&] { return b->Tree().Get("") == a->Tree().Get(""); }))
            << "after " << step.What << ": " << boost::json::serialize(b->Tree().Get(""))
            << " at the other node, " << boost::json::serialize(a->Tree().Get("")) << " here";
    }
    // A node started now loads the same tree.
    EXPECT_EQ(Node()->Tree().Get(""), a->Tree().Get(""));
}

TEST_F(EtcdStoreTest, ACompareAndSetOverAValueThatMovedOnAtAnotherNodeIsRefused) {
    // Straight at the stores: the second one's node has not heard of the first one's write.
    auto first = server::etcd::MakeEtcdStorage(StoreOptions());
    auto second = server::etcd::MakeEtcdStorage(StoreOptions());
    server::StorageBatch write;
    write.Tree = {{"cas", Object{{"n", 1}}}};
    first->Commit(write);
    server::StorageBatch stale;
    stale.Tree = {{"cas", Object{{"n", 2}}}};
    // Claims that nothing was at "cas". The first store has already written {"n": 1} there, so the
    // commit must throw, and the exception carries the value actually found.
    stale.TreeExpected = nullptr;
    try {
        second->Commit(stale);
        ADD_FAILURE() << "a compare-and-set over a stale value went through";
    } catch (const server::TreeValueConflict& conflict) {
        EXPECT_EQ(conflict.Current, (Value(Object{{"n", 1}})));
    }
    stale.TreeExpected = Value(Object{{"n", 1}});
    // With the real value expected, the commit goes through; a conflict thrown here would fail the
    // test.
    second->Commit(stale);

    // Through two nodes.
    auto a = Node();
    auto b = Node();
    a->Tree().Set("counter", Object{{"n", 1}});
    ASSERT_TRUE(Eventually([&] { return !b->Tree().Get("counter").is_null(); }));
    Value current;
    ASSERT_TRUE(a->Tree().CompareAndSet("counter", Object{{"n", 1}}, Object{{"n", 2}}, current));
    // At once: b may not have heard of a's write yet, etcd has.
    EXPECT_FALSE(b->Tree().CompareAndSet("counter", Object{{"n", 1}}, Object{{"n", 3}}, current));
    // The refused call hands back etcd's value, not b's possibly older one. The next call uses it
    // as the expected value, which is how a client retries without waiting for the watch.
    EXPECT_EQ(current, (Value(Object{{"n", 2}})));
    EXPECT_TRUE(b->Tree().CompareAndSet("counter", current, Object{{"n", 3}}, current))
        << boost::json::serialize(current);
    EXPECT_TRUE(Eventually([&] { return a->Tree().Get("counter/n") == Value(3); }));
}

TEST_F(EtcdStoreTest, PresenceGoesWhenItsConnectionEndsOrItsNodeDies) {
    // The short lease keeps the last step of this test short; b keeps the default, as it only
    // observes.
    auto a = Node(2s);
    auto b = Node();
    const auto first = a->OpenConnection();
    a->Tree().AddDisconnectRemoval(first, "presence/r1/u1");
    a->Tree().Set("presence/r1/u1", true);
    // Written before its removal was registered: the registration takes it over.
    const auto second = a->OpenConnection();
    a->Tree().Set("presence/r1/u2", true);
    a->Tree().AddDisconnectRemoval(second, "presence/r1/u2");
    const Value both = Object{{"u1", true}, {"u2", true}};
    ASSERT_TRUE(Eventually([&] { return b->Tree().Get("presence/r1") == both; }));

    // Only u1 belongs to this connection, so u2 must stay. The second connection is left open for
    // the node's end below.
    a->CloseConnection(first);
    const Value onlySecond = Object{{"u2", true}};
    EXPECT_TRUE(Eventually([&] { return b->Tree().Get("presence/r1") == onlySecond; }));

    // Gone without closing anything: the lease runs out.
    a.reset();
    EXPECT_TRUE(Eventually([&] { return b->Tree().Get("presence").is_null(); }))
        << boost::json::serialize(b->Tree().Get("presence"));
}

TEST_F(EtcdStoreTest, WhatOneNodeIssuesHoldsOnEveryNode) {
    auto a = Node();
    auto b = Node();
    const std::string credential = "installation-credential-0123456789";
    const auto signedIn = a->Auth().SignIn(credential);
    // Checked without any waiting: a token must be good at another node the moment it is issued.
    EXPECT_EQ(b->Auth().VerifyToken(signedIn.Token), signedIn.UserId);
    // At once, before the watch may have brought the account.
    EXPECT_EQ(b->Auth().SignIn(credential).UserId, signedIn.UserId);
    EXPECT_EQ(b->Auth().SignIn("another-installation-0123456789").UserId.size(),
              signedIn.UserId.size());

    // A room id: claimed once, by the user it was issued to, at whichever node.
    const auto issued = a->Functions().Call("generateRoomId", {}, signedIn.UserId);
    const std::string roomId(issued.at("room_id").as_string());
    // The order matters: a claim by the wrong user must fail without using up the id, so that its
    // owner can still claim it at b. The last claim, back at the issuing node, must find it taken.
    EXPECT_FALSE(b->Functions().ClaimIssuedRoomId(roomId, "someone-else"));
    EXPECT_TRUE(b->Functions().ClaimIssuedRoomId(roomId, signedIn.UserId));
    EXPECT_FALSE(a->Functions().ClaimIssuedRoomId(roomId, signedIn.UserId));
}

TEST_F(EtcdStoreTest, PresenceOfAClientBackThroughAnotherNodeOutlivesItsOldConnection) {
    auto a = Node();
    auto b = Node();
    const auto old = a->OpenConnection();
    a->Tree().AddDisconnectRemoval(old, "presence/r1/u1");
    a->Tree().Set("presence/r1/u1", "via a");
    // Written before a registration (its client had no removal there yet): the old
    // connection's removal takes it, as on one node.
    a->Tree().Set("presence/r1/u1/plain", true);
    ASSERT_TRUE(Eventually([&] { return !b->Tree().Get("presence/r1/u1").is_null(); }));

    // The client is back through b before a noticed its old connection went.
    const auto fresh = b->OpenConnection();
    b->Tree().AddDisconnectRemoval(fresh, "presence/r1/u1");
    b->Tree().Set("presence/r1/u1", "via b");
    a->CloseConnection(old);
    // Both nodes catch up before the check. Without that, "via b" could still be there merely
    // because the removal by the old connection had not arrived yet.
    ASSERT_TRUE(a->CatchUp());
    ASSERT_TRUE(b->CatchUp());
    EXPECT_EQ(a->Tree().Get("presence/r1/u1"), Value("via b"));
    EXPECT_EQ(b->Tree().Get("presence/r1/u1"), Value("via b"));

    // What the old connection alone held goes with it.
    const auto other = a->OpenConnection();
    a->Tree().AddDisconnectRemoval(other, "presence/r1/u2");
    a->Tree().Set("presence/r1/u2", Object{{"mine", true}, {"also", 1}});
    a->CloseConnection(other);
    EXPECT_TRUE(Eventually([&] { return b->Tree().Get("presence/r1/u2").is_null(); }));
    EXPECT_TRUE(Eventually([&] { return a->Tree().Get("presence/r1/u2").is_null(); }));

    // The removal registered through b now owns the path, so closing that connection clears it at
    // both nodes, and the emptied parents go with it.
    b->CloseConnection(fresh);
    EXPECT_TRUE(Eventually([&] { return a->Tree().Get("presence").is_null(); }))
        << boost::json::serialize(a->Tree().Get("presence"));
}

// Reader hands out a function holding a copy of the shared pointer, so Advance moves the time for
// every node already built from this clock. Time otherwise stands still, and no budget refills
// while a test is counting.
struct TestClock {
    std::shared_ptr<std::chrono::system_clock::time_point> now =
        std::make_shared<std::chrono::system_clock::time_point>(
            std::chrono::seconds(1'800'000'000));
    server::WallClock Reader() const {
        return [now = now] { return *now; };
    }
    void Advance(std::chrono::milliseconds by) const { *now += by; }
};

TEST_F(EtcdStoreTest, AUsersWriteBudgetHoldsOverEveryNode) {
    struct Case {
        server::rules::WriteBudgetLimits Limits;
        std::chrono::milliseconds Refill;
        int Refilled;  // writes the refill adds
    };
    // A small budget is taken a write at a time; a larger one in grants that the nodes hold.
    const std::vector<Case> cases{{{5, 2}, 2000ms, 4}, {{40, 2}, 10s, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE("burst " + std::to_string(c.Limits.Burst));
        TestClock clock;
        const auto node = [&] {
            server::BackendOptions options;
            options.Etcd = StoreOptions();
            // A prefix for each case, "budget5/" and "budget40/", because both use the same user
            // names on one cluster and would otherwise share their buckets.
            options.Etcd->Prefix = "budget" + std::to_string(c.Limits.Burst) + "/";
            options.Now = clock.Reader();
            options.WriteBudget = c.Limits;
            return MakeBareBackend(std::move(options));
        };
        std::vector<std::shared_ptr<Backend>> nodes{node(), node(), node()};
        // Writes spread over the nodes in turn, as a player's connections would be.
        const auto admitted = [&](const std::string& user) {
            int taken = 0;
            // 300 attempts, 100 at each of the three nodes, are far more than either burst, so the
            // count shows what the budget allows and not how often it was asked.
            for (int i = 0; i < 300; ++i) {
                taken += nodes[static_cast<std::size_t>(i) % nodes.size()]->Budget().TryTake(user);
            }
            return taken;
        };
        EXPECT_EQ(admitted("u1"), c.Limits.Burst) << "the burst, over all the nodes together";
        EXPECT_EQ(admitted("u2"), c.Limits.Burst) << "another user has a budget of their own";
        clock.Advance(c.Refill);
        EXPECT_EQ(admitted("u1"), c.Refilled);
        // Long idle, the bucket is full again: the burst and no more.
        clock.Advance(600s);
        // 600 s at 2 a second would come to 1200 writes; the burst caps it.
        EXPECT_EQ(admitted("u1"), c.Limits.Burst);
    }

    auto node = Node();
    cluster_->Kill(0);
    try {
        // This user has taken nothing before, so the node holds no grant for them. It must throw
        // Unavailable, neither admitting the write nor reporting the budget as spent.
        node->Budget().TryTake("u3");
        ADD_FAILURE() << "a write was admitted with no budget to take it from";
    } catch (const protocol::ServiceError& error) {
        EXPECT_TRUE(IsUnavailable(error)) << error.what();
    }
}

// Straight at a session, as a client's frames arrive.
class NodeSession {
public:
    explicit NodeSession(std::shared_ptr<Backend> node)
        : session_(std::move(node), [this](std::string frame) { sent_.push_back(frame); }) {}
    // The error code of the answer, or "" for a success.
    std::string Request(const std::string& op, const Object& args) {
        // Cleared so that the frame read below belongs to this request. The session has to answer
        // before HandleFrame returns, since nothing here waits.
        sent_.clear();
        session_.HandleFrame(
            boost::json::serialize(Object{{"v", 1}, {"id", ++id_}, {"op", op}, {"args", args}}));
        const auto response = boost::json::parse(sent_.back()).as_object();
        return response.contains("error") ? std::string(response.at("error").at("code").as_string())
                                          : "";
    }

private:
    // Declared before session_, so it is constructed earlier and destroyed later than the session
    // whose callback appends to it.
    std::vector<std::string> sent_;
    server::Session session_;
    int id_ = 0;
};

TEST_F(EtcdStoreTest, AWriteJudgedAgainAfterCatchingUpTakesOneWriteFromTheBudget) {
    server::BackendOptions options;
    options.Etcd = StoreOptions();
    // A burst of two, with a refill so slow that one more write would take 1000 s; nothing comes
    // back during the test.
    options.WriteBudget = {2, 0.001};
    NodeSession client(std::make_shared<Backend>(std::move(options)));
    ASSERT_EQ(client.Request("hello", {{"protocol", 1}}), "");
    ASSERT_EQ(client.Request("auth.signIn", {{"credential", "installation-credential-0123456789"}}),
              "");
    // Refused, caught up, judged again and refused again: each is one client write.
    const Object missingRoom{
        {"collection", "room"},
        {"id", "NOSUCHROOM"},
        {"update", boost::json::array{Object{{"path", "Round"}, {"value", 1}}}}};
    EXPECT_EQ(client.Request("doc.update", missingRoom), "not-found");
    // This is the line that would break if judging a request again took a second write: the first
    // request would then have used up both, and this one would be answered "resource-exhausted".
    EXPECT_EQ(client.Request("doc.update", missingRoom), "not-found");
    EXPECT_EQ(client.Request("doc.update", missingRoom), "resource-exhausted");
}

// Needs no etcd at all: none answers.
TEST(EtcdStoreStartTest, TheServerExitsNonZeroWhenEtcdIsUnreachableAtStart) {
    const auto nobody = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    const std::string command = std::string(VALSKARN_SERVER_BINARY) +
                                " --store etcd --etcd-endpoints " + nobody +
                                " --etcd-timeout-ms 1000 --data-dir :memory: --port 0"
                                " --voice-port off 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[512];
    // Reads until the server closes its output. The command ends in 2>&1, so messages on standard
    // error are collected too.
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
        text += buffer;
    }
    const int status = pclose(out);
    // pclose returns a wait status, and WEXITSTATUS has a meaning only when the process exited
    // normally.
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_NE(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("etcd is unreachable"), std::string::npos) << text;
    EXPECT_NE(text.find(nobody), std::string::npos) << text;
}

// With three members, two are still a majority after one is killed, so etcd goes on accepting
// writes. A single member could not show that.
class ThreeMemberEtcdTest : public EtcdStoreTest {
protected:
    int Members() const override { return 3; }
};

TEST_F(ThreeMemberEtcdTest, NoAcknowledgedCommitIsLostWhenAMemberDies) {
    auto a = Node();
    auto b = Node();
    std::vector<std::string> acknowledged;
    for (int i = 0; i < 20; ++i) {
        if (i == 10) {
            cluster_->Kill(0);  // the member both nodes talk to first
        }
        const auto id = "k" + std::to_string(i);
        try {
            // No reads are given, so the commit has no version to be refused for: each id is new,
            // and the only expected failure is an unreachable etcd.
            if (a->Documents().Commit({}, {SetN(id, i)})) {
                acknowledged.push_back(id);
            }
        } catch (const protocol::ServiceError& error) {
            // Not acknowledged: the client would try again.
            EXPECT_TRUE(IsUnavailable(error)) << error.what();
        }
    }
    // Ten commits come before the kill, so 15 means that at least five of the ten after it went
    // through; the other five may be lost to the switch between members.
    EXPECT_GE(acknowledged.size(), 15u) << "the nodes did not move on to the other members";
    // Started after the member died, so it can only know what the remaining members hold. That
    // shows the commits are stored, while b shows that they were also delivered.
    auto fresh = Node();
    for (const auto& id : acknowledged) {
        EXPECT_TRUE(fresh->Documents().Get("rooms", id).Exists) << id << " is lost";
        EXPECT_TRUE(Eventually([&] { return b->Documents().Get("rooms", id).Exists; }))
            << id << " never reached the other node";
    }
}

TEST_F(ThreeMemberEtcdTest, PresenceComesBackByItselfAfterEtcdLetItsLeaseRunOut) {
    // A node that reaches etcd through one member only, cut off longer than its leases last,
    // while the rest of the cluster goes on (and lets them run out).
    auto options = StoreOptions(2s);
    options.Endpoints = {options.Endpoints.front()};
    server::BackendOptions cutOff;
    cutOff.Etcd = options;
    auto a = MakeBareBackend(std::move(cutOff));
    server::BackendOptions watching;
    watching.Etcd = StoreOptions();
    // b gives up the very endpoint that a is limited to, so killing that member cuts off a and
    // leaves b connected.
    watching.Etcd->Endpoints.erase(watching.Etcd->Endpoints.begin());
    auto b = MakeBareBackend(std::move(watching));

    const auto connection = a->OpenConnection();
    a->Tree().AddDisconnectRemoval(connection, "presence/r1/u1");
    a->Tree().Set("presence/r1/u1", Object{{"seat", 3}});
    const Value present = Object{{"u1", Object{{"seat", 3}}}};
    ASSERT_TRUE(Eventually([&] { return b->Tree().Get("presence/r1") == present; }));

    cluster_->Kill(0);
    // The expiry must be seen before the restart. Otherwise a could renew its lease in time, and
    // the test would pass without any presence having been lost.
    ASSERT_TRUE(Eventually([&] { return b->Tree().Get("presence").is_null(); }))
        << "the lease never ran out";
    cluster_->Restart(0);
    EXPECT_TRUE(Eventually([&] { return b->Tree().Get("presence/r1") == present; }))
        << "no presence without a write: " << boost::json::serialize(b->Tree().Get(""));
    EXPECT_TRUE(Eventually([&] { return a->Tree().Get("presence/r1") == present; }));

    // Its removal still runs when it ends.
    a->CloseConnection(connection);
    // The presence that a put back must still belong to the connection: a copy without that tie
    // would stay here for good.
    EXPECT_TRUE(Eventually([&] { return b->Tree().Get("presence").is_null(); }));
    EXPECT_TRUE(Eventually([&] { return a->Tree().Get("presence").is_null(); }));
}

}  // namespace
}  // namespace valskarn::testing
