/*
 * Exercises the document store through its client interface, from single writes to listeners,
 * queries, transactions and shutdown, on each transport. The fixture gives every test a fresh
 * world with one device, alice, and a reference to one room document. Other writers are further
 * devices or commits made directly on the backend. Results are checked through client snapshots
 * and through ReadDocument, which looks at what the world has stored. Listener callbacks arrive
 * while the test pumps its main thread, so tests wait with PumpUntil.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/CloudApp.hpp"
#include "protocol/ServiceError.hpp"
#include "server/Backend.hpp"
#include "support/TestWorld.hpp"

namespace valskarn {
namespace {

using platform::DocumentSnapshot;
using platform::FieldValue;
using platform::Object;
using platform::Transaction;
using testing::TestWorld;

class DocumentStoreTest : public ::testing::TestWithParam<::valskarn::testing::Transport> {
protected:
    std::shared_ptr<platform::DocumentStore> StoreOf(DeviceContext& device) {
        return platform::CloudApp::DefaultInstance(device)->Documents();
    }

    // The bare store semantics, without the game's write rules.
    TestWorld world{GetParam(), {.WriteRules = false}};
    // Members are initialised in declaration order and each of these needs the one before it, so
    // world, alice, store and doc must keep this order.
    DeviceContext& alice = world.AddDevice("alice");
    std::shared_ptr<platform::DocumentStore> store = StoreOf(alice);
    platform::DocumentReference doc = store->Collection("room").Document("ABC123");
};

TEST_P(DocumentStoreTest, SetGetAndDottedUpdates) {
    EXPECT_FALSE(world.Await(doc.GetSnapshotAsync()).Exists);

    world.Await(doc.SetAsync(Object{{"RoomId", "ABC123"}, {"GamePlay", nullptr}, {"Count", 1}}));
    // GamePlay was stored as null, so the update has to replace it with a map and create the
    // levels below. Incrementing a field that does not exist starts from zero and gives 1.
    world.Await(doc.UpdateAsync("GamePlay.GameRounds.2.SkipCount", FieldValue::Increment()));
    // Two fields in one call are one write and raise the version once. Count becomes 1 + 4 = 5.
    world.Await(doc.UpdateAsync({{"Count", FieldValue::Increment(4)}, {"RoomId", "X"}}));
    // Deleting leaves the key in place with a null value, as the last check of this test expects.
    world.Await(doc.UpdateAsync("GamePlay.MerlinId", FieldValue::Delete()));

    const auto snapshot = world.Await(doc.GetSnapshotAsync());
    EXPECT_TRUE(snapshot.Exists);
    EXPECT_EQ(snapshot.Version, 4);  // one per write
    EXPECT_EQ(snapshot.Data.at("Count"), 5);
    EXPECT_EQ(snapshot.Data.at("RoomId"), "X");
    const auto& game = snapshot.Data.at("GamePlay").as_object();
    EXPECT_EQ(game.at("GameRounds").at("2").at("SkipCount"), 1);
    EXPECT_TRUE(game.at("MerlinId").is_null());
}

TEST_P(DocumentStoreTest, BadWritesFaultAndLeaveTheStoreUnchanged) {
    world.Await(doc.SetAsync(Object{{"Name", "text"}, {"Inner", Object{{"A", 1}}}}));
    const auto before = world.ReadDocument("room", "ABC123");

    struct Case {
        const char* what;
        Task<void> task;
    };
    // The calls are made while the list is built, so several may be under way at once. That is
    // harmless here because each of them must fail and change nothing.
    std::vector<Case> cases{
        {"update of a missing document",
         store->Collection("room").Document("NOPE").UpdateAsync("A", 1)},
        {"malformed path", doc.UpdateAsync("Inner..A", 1)},
        {"increment of a string", doc.UpdateAsync("Name", FieldValue::Increment())},
        {"path through a non-map", doc.UpdateAsync("Name.Deeper", 1)},
        {"slash in a document id", store->Collection("room").Document("a/b").SetAsync({})},
        {"oversized document", doc.SetAsync(Object{{"Blob", std::string(2 << 20, 'x')}})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(world.Await(c.task), protocol::ServiceError);
    }
    EXPECT_EQ(world.ReadDocument("room", "ABC123"), before);
    // An update must not create the document it failed to find.
    EXPECT_FALSE(world.ReadDocument("room", "NOPE"));
}

TEST_P(DocumentStoreTest, ListenerGetsCurrentSnapshotThenEveryVersionInOrderOnMainThread) {
    std::vector<DocumentSnapshot> seen;
    const auto mainThread = std::this_thread::get_id();
    bool offMainThread = false;
    auto registration = doc.Listen([&](const DocumentSnapshot& snapshot) {
        // The flag only ever turns on, so a single callback on another thread is enough to fail
        // the test.
        offMainThread |= std::this_thread::get_id() != mainThread;
        seen.push_back(snapshot);
    });
    // Listening to a document that does not exist still delivers a first snapshot, with Exists
    // false.
    ASSERT_TRUE(world.PumpUntil([&] { return seen.size() == 1; }));
    EXPECT_FALSE(seen[0].Exists);

    // Writes from another device's threads, fast enough to pile up between pumps.
    auto& bob = world.AddDevice("bob");
    auto other = StoreOf(bob)->Collection("room").Document("ABC123");
    world.Await(other.SetAsync(Object{{"N", 0}}));
    constexpr int kWrites = 50;
    std::vector<Task<void>> writes;
    // The updates are started without waiting in between. Since they are increments, the order in
    // which they reach the store does not affect the values seen.
    for (int i = 0; i < kWrites; ++i) {
        writes.push_back(other.UpdateAsync("N", FieldValue::Increment()));
    }
    world.Await(WhenAll(writes));
    // One snapshot for the missing document, one for the set and one per update make 52, so
    // versions may not be merged even when they pile up.
    ASSERT_TRUE(world.PumpUntil([&] { return seen.size() == kWrites + 2; }));

    // Index 0 is the missing document. After it the index equals the version, and N is one less:
    // seen[1] is version 1 with N 0, seen[51] is version 51 with N 50.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].Version, static_cast<std::int64_t>(i));
        EXPECT_EQ(seen[i].Data.at("N"), static_cast<std::int64_t>(i - 1));
    }
    EXPECT_FALSE(offMainThread);

    registration.Stop();
    world.Await(other.UpdateAsync("N", 100));
    // The condition never holds, so this pumps for the full 50 ms and gives a late callback the
    // chance to show up.
    world.PumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(seen.size(), kWrites + 2u);
}

TEST_P(DocumentStoreTest, QueryFiltersOrdersAndKeepsTheLast) {
    auto rooms = store->Collection("room");
    struct Row {
        const char* id;
        bool isPublic;
        std::int64_t createdAt;
    };
    for (const Row& row : {Row{"R1", true, 30}, Row{"R2", false, 40}, Row{"R3", true, 10},
                           Row{"R4", true, 20}, Row{"R5", true, 50}}) {
        world.Await(rooms.Document(row.id).SetAsync(
            Object{{"Options", Object{{"Public", row.isPublic}}}, {"CreatedAt", row.createdAt}}));
    }
    // R6 matches the filter but has no CreatedAt. It must not take one of the last three places.
    world.Await(rooms.Document("R6").SetAsync(Object{{"Options", Object{{"Public", true}}}}));

    // The public rooms in ascending order are R3 (10), R4 (20), R1 (30) and R5 (50). LimitToLast
    // keeps the last three and leaves them ascending.
    const auto found = world.Await(rooms.WhereEqualTo("Options.Public", true)
                                       .OrderBy("CreatedAt")
                                       .LimitToLast(3)
                                       .GetSnapshotAsync());
    std::vector<std::string> ids;
    for (const auto& snapshot : found) {
        ids.push_back(snapshot.Id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"R4", "R1", "R5"}));
}

TEST_P(DocumentStoreTest, TransactionCommitsQueuedWritesOrNothing) {
    world.Await(doc.SetAsync(Object{{"N", 1}}));
    // The body returns a task, and the value of that task becomes the result of the whole
    // transaction. Updates made through t are queued and take effect only at commit.
    const auto result = world.Await(store->RunTransactionAsync([&](Transaction& t) {
        return t.GetSnapshotAsync(doc).Then([&t, d = doc](const DocumentSnapshot& snapshot) {
            t.Update(d, {{"N", snapshot.Data.at("N").as_int64() * 10}, {"Seen", true}});
            return std::string("done");
        });
    }));
    EXPECT_EQ(result, "done");
    EXPECT_EQ(world.ReadDocument("room", "ABC123")->at("N"), 10);

    auto failing = store->RunTransactionAsync([&](Transaction& t) {
        return t.GetSnapshotAsync(doc).Then([&t, d = doc](const DocumentSnapshot&) {
            // The write is queued before the body throws, so the unchanged 10 at the end shows
            // that the queue was discarded.
            t.Update(d, "N", 99);
            throw std::runtime_error("refused by the body");
        });
    });
    try {
        world.Await(failing);
        FAIL() << "the body's error must fail the transaction";
    } catch (const std::runtime_error& error) {
        // The body's own exception must come through with its type and text, not wrapped in a
        // service error.
        EXPECT_STREQ(error.what(), "refused by the body");
    }
    EXPECT_EQ(world.ReadDocument("room", "ABC123")->at("N"), 10);
}

TEST_P(DocumentStoreTest, ConcurrentTransactionsOnOneDocumentLoseNothing) {
    world.Await(doc.SetAsync(Object{{"N", 0}}));
    constexpr int kThreads = 8;
    constexpr int kIncrements = 25;
    std::vector<std::shared_ptr<platform::DocumentStore>> stores;
    // The devices are added here, before any thread starts, so the threads do not change the world
    // at the same time.
    for (int i = 0; i < kThreads; ++i) {
        stores.push_back(StoreOf(world.AddDevice("player" + std::to_string(i))));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is copied because the loop variable moves on. The other captures are
        // references, which hold because the threads are joined before the test ends.
        threads.emplace_back([&, i] {
            auto mine = stores[static_cast<std::size_t>(i)]->Collection("room").Document("ABC123");
            for (int k = 0; k < kIncrements; ++k) {
                auto done = stores[static_cast<std::size_t>(i)]->RunTransactionAsync(
                    [mine](Transaction& t) {
                        return t.GetSnapshotAsync(mine).Then(
                            [&t, mine](const DocumentSnapshot& snapshot) {
                                // The new value has to come from this run's snapshot. After a
                                // conflict the body runs again with a newer one, and a value kept
                                // from an earlier run would undo another thread's increment.
                                t.Update(mine, "N", snapshot.Data.at("N").as_int64() + 1);
                            });
                    });
                done.Wait();
                if (!done.IsSucceeded()) {
                    ++failures;
                    try {
                        // Called only to rethrow the stored failure, so that its text can be
                        // reported.
                        done.Result();
                    } catch (const std::exception& error) {
                        ADD_FAILURE() << error.what();
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    const auto stored = world.ReadDocument("room", "ABC123");
    // 8 threads with 25 increments each must give 200. A lost update would leave less.
    EXPECT_EQ(stored->at("N"), kThreads * kIncrements);
}

// Counts the snapshots the server makes for clients: one per read and per delivered version.
class CountingView : public server::DocumentView {
public:
    // Hands back the stored data unchanged for any recipient, so installing this view affects
    // nothing but the count.
    server::Object ViewFor(const server::Recipient&,
                           const server::DocumentState& stored) const override {
        ++made;
        return stored.Data;
    }
    // Mutable because ViewFor is const, and atomic so that calls from different threads are
    // counted correctly.
    mutable std::atomic<int> made{0};
};

TEST_P(DocumentStoreTest, ATransactionStartsFromTheVersionItsListenerHolds) {
    world.Await(doc.SetAsync(Object{{"N", 1}}));
    auto counting = std::make_shared<CountingView>();
    world.Backend().SetDocumentView(counting);
    std::int64_t heard = 0;
    auto registration =
        doc.Listen([&](const DocumentSnapshot& snapshot) { heard = snapshot.Version; });
    // The client must hold version 1 before the transaction starts, otherwise there is no snapshot
    // to start from.
    ASSERT_TRUE(world.PumpUntil([&] { return heard == 1; }));
    const auto increment = [&] {
        return store->RunTransactionAsync([d = doc](Transaction& t) {
            return t.GetSnapshotAsync(d).Then([&t, d](const DocumentSnapshot& snapshot) {
                t.Update(d, "N", snapshot.Data.at("N").as_int64() + 1);
            });
        });
    };
    // Taken after the first delivery, so the view made for that one is not counted.
    const int before = counting->made;
    world.Await(increment());
    ASSERT_TRUE(world.PumpUntil([&] { return heard == 2; }));
    // The commit sees the document through its writer's view; then version 2 is delivered.
    // A read of its own would make a third.
    EXPECT_EQ(counting->made, before + 2) << "the write's view and the delivery, no read";

    // A held snapshot overtaken by another write costs a rerun, never the other write.
    server::DocumentWrite other;
    other.Collection = "room";
    other.Id = "ABC123";
    other.Action = server::DocumentWrite::Kind::Update;
    other.Fields.push_back({{"N"}, 10});
    // Committed directly on the backend, so the client may still hold version 2 with N 2 when the
    // next transaction starts.
    ASSERT_TRUE(world.Backend().Documents().Commit({}, {other}));
    world.Await(increment());
    // 10 + 1 = 11. Committing from the stale snapshot would have stored 3 and lost the other
    // write.
    EXPECT_EQ(world.ReadDocument("room", "ABC123")->at("N"), 11);
    registration.Stop();
    world.Backend().SetDocumentView(nullptr);
}

TEST_P(DocumentStoreTest, TransactionGivesUpAfterBoundedReruns) {
    world.Await(doc.SetAsync(Object{{"N", 0}}));
    auto& bob = world.AddDevice("bob");
    auto other = StoreOf(bob)->Collection("room").Document("ABC123");
    int runs = 0;
    // Every run sees its read overtaken by another client's write.
    auto task = store->RunTransactionAsync([&](Transaction& t) {
        ++runs;
        return t.GetSnapshotAsync(doc).Then([&t, d = doc, other](const DocumentSnapshot&) {
            // Waiting inside the body makes sure that the other write is stored before this run
            // tries to commit, so every run conflicts.
            other.UpdateAsync("N", FieldValue::Increment()).Wait();
            t.Update(d, "Mine", true);
        });
    });
    try {
        world.Await(task);
        ADD_FAILURE() << "the transaction must give up";
    } catch (const protocol::ServiceError& error) {
        // The error must tell the caller that the whole transaction may be tried again.
        EXPECT_EQ(error.Next(), protocol::NextStep::Retry) << error.what();
    }
    // Pins the limit on runs, the first one included. Changing that limit means changing this
    // number.
    EXPECT_EQ(runs, 25);
    EXPECT_FALSE(world.ReadDocument("room", "ABC123")->contains("Mine"));
}

TEST_P(DocumentStoreTest, ShutdownStepsRunInOrder) {
    world.Await(doc.SetAsync(Object{{"N", 0}}));
    // Persistence cannot be cleared while the store is in use. The same call succeeds below, once
    // the store is terminated.
    EXPECT_ANY_THROW(world.Await(store->ClearPersistenceAsync()));
    world.Await(store->DisableNetworkAsync());
    // With the network disabled a read must fail with a service error, not wait for the network to
    // return.
    EXPECT_THROW(world.Await(doc.GetSnapshotAsync()), protocol::ServiceError);
    world.Await(store->TerminateAsync());
    world.Await(store->ClearPersistenceAsync());
    // Disposing the app must still complete after its store has been terminated.
    world.Await(platform::CloudApp::DefaultInstance(alice)->DisposeAsync());
}

TEST_P(DocumentStoreTest, ADocumentNestedDeeperThanARequestStillReachesTheClient) {
    // A 32-step field path holding a nested value makes data deeper than one request frame.
    boost::json::value nested = 1;
    // Wraps the number in 28 maps. Together with the 32 steps of the path below, the value ends up
    // 60 keys deep in the document.
    for (int i = 0; i < 28; ++i) {
        nested = Object{{"n", nested}};
    }
    std::string path = "f";
    for (int i = 1; i < 32; ++i) {
        path += ".f";
    }
    // The document is created and deepened in one commit, in that order, because the update needs
    // an existing document. Going through the backend avoids sending the deep value in a client
    // request.
    server::DocumentWrite create;
    create.Collection = "room";
    create.Id = "ABC123";
    create.Data = Object{{"RoomId", "ABC123"}};
    server::DocumentWrite deepen;
    deepen.Action = server::DocumentWrite::Kind::Update;
    deepen.Collection = "room";
    deepen.Id = "ABC123";
    deepen.Fields.push_back({server::ParseFieldPath(path), nested});
    ASSERT_TRUE(world.Backend().Documents().Commit({}, {create, deepen}));

    // The time limit makes a reply that never reaches the client fail the test instead of blocking
    // it.
    const auto snapshot = world.Await(doc.GetSnapshotAsync(), std::chrono::seconds(3));
    EXPECT_EQ(snapshot.Data, *world.ReadDocument("room", "ABC123"));
}

INSTANTIATE_TEST_SUITE_P(Transports, DocumentStoreTest, ::valskarn::testing::AllTransports(),
                         ::valskarn::testing::TransportName);

}  // namespace
}  // namespace valskarn
