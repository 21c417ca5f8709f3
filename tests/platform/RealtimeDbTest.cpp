/*
 * Exercises the realtime tree database through its client interface: writes, reads, listeners,
 * push keys, disconnect removals and transactions, run for the transports supplied as test
 * parameters. Separate devices act as separate clients, so a change made through one can be
 * watched through another, while the server's tree is read directly to check what was stored.
 * Await blocks for an operation's result; listener callbacks fill captured locals, and the tests
 * pump until a condition on those locals holds. The first fixture switches the write rules off,
 * and the second keeps them on and changes a room's player list on the server to end its
 * listeners.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "model/FieldPaths.hpp"
#include "platform/CloudApp.hpp"
#include "protocol/ServiceError.hpp"
#include "server/Backend.hpp"
#include "support/TestWorld.hpp"

namespace valskarn {
namespace {

using platform::ChildAddedEvent;
using platform::DataSnapshot;
using platform::MutableData;
using platform::Object;
using platform::TransactionResult;
using platform::Value;
using platform::ValueChangedEvent;
using testing::TestWorld;

// Goes through the device's own default app, so two devices yield two clients whose connections
// can be dropped independently.
std::shared_ptr<platform::RealtimeDb> DbOf(DeviceContext& device) {
    return platform::CloudApp::DefaultInstance(device)->Realtime();
}

class RealtimeDbTest : public ::testing::TestWithParam<::valskarn::testing::Transport> {
protected:
    // The bare store semantics, without the game's write rules.
    TestWorld world{GetParam(), {.WriteRules = false}};
    // The world must be declared before these members, which are initialised from it; destruction
    // runs in reverse, so the database handles are let go before the world is.
    DeviceContext& alice = world.AddDevice("alice");
    DeviceContext& bob = world.AddDevice("bob");
    std::shared_ptr<platform::RealtimeDb> aliceDb = DbOf(alice);
    std::shared_ptr<platform::RealtimeDb> bobDb = DbOf(bob);
};

TEST_P(RealtimeDbTest, SetUpdateRemoveAndRead) {
    auto room = aliceDb->GetReference("room/ABC123");
    world.Await(room.Child("players/u1/online").SetValueAsync(true));
    // A key containing slashes is a path below the reference. The update merges: it writes the
    // single leaf for u2 and leaves u1, set just before, in place.
    world.Await(room.UpdateChildrenAsync(
        Object{{"public", true}, {"version", 11}, {"players/u2/online", true}}));
    EXPECT_EQ(world.ReadTree("room/ABC123"),
              boost::json::parse(R"({"players":{"u1":{"online":true},"u2":{"online":true}},)"
                                 R"("public":true,"version":11})"));

    world.Await(room.Child("players/u1").RemoveValueAsync());
    // Writing null deletes. With u1 already removed, this takes away the last leaf under players,
    // so the u2 and players maps vanish with it.
    world.Await(room.Child("players/u2/online").SetValueAsync(nullptr));
    room.KeepSynced(true);
    const auto read = world.Await(bobDb->GetReference("room/ABC123").GetValueAsync());
    EXPECT_FALSE(read.HasChild("players"));  // emptied maps disappear
    EXPECT_TRUE(read.Child("public").ValueAsBool());
    EXPECT_EQ(read.Key(), "ABC123");

    // A dot in the path is refused here, and below a dollar sign in a key nested inside the value,
    // so checking only the top-level keys would not be enough.
    EXPECT_THROW(world.Await(aliceDb->GetReference("bad.key").SetValueAsync(1)),
                 protocol::ServiceError);
    EXPECT_THROW(world.Await(room.UpdateChildrenAsync(Object{{"a", Object{{"$x", 1}}}})),
                 protocol::ServiceError);
    // The refused write left nothing behind, not even a node for the part of the key before the
    // dot.
    EXPECT_TRUE(world.ReadTree("bad").is_null());
}

TEST_P(RealtimeDbTest, ValueListenerSeesCurrentThenEveryChangeInTheSubtree) {
    world.Await(aliceDb->GetReference("room/R/public").SetValueAsync(true));
    std::vector<std::string> seen;
    auto registration =
        aliceDb->GetReference("room/R").AddValueListener([&](const ValueChangedEvent& e) {
            // A failed assertion here leaves only the callback, not the test, but it does keep the
            // dereference below from running on an empty snapshot.
            ASSERT_TRUE(e.Snapshot);
            seen.push_back(e.Snapshot->GetRawJsonValue());
        });
    // The initial value has to arrive before the next write; otherwise the first snapshot could
    // already include u1 and the count would come out short.
    ASSERT_TRUE(world.PumpUntil([&] { return seen.size() == 1; }));

    world.Await(bobDb->GetReference("room/R/players/u1/online").SetValueAsync(true));
    world.Await(bobDb->GetReference("room/R/public").SetValueAsync(true));  // no change
    world.Await(bobDb->GetReference("room/OTHER/x").SetValueAsync(1));      // elsewhere
    // Four writes yield only two further deliveries: u1 coming online, and this one, made from the
    // parent node through a multi-level key.
    world.Await(bobDb->GetReference("room").UpdateChildrenAsync(Object{{"R/public", false}}));
    ASSERT_TRUE(world.PumpUntil([&] { return seen.size() == 3; }));
    // The predicate is never true, so this pumps for the whole 30 ms and gives a surplus callback
    // time to show up before the exact comparison.
    world.PumpUntil([] { return false; }, std::chrono::milliseconds(30));
    // Raw JSON text is compared, so member order matters: public was written first and keeps its
    // place after its value changes.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"({"public":true})", R"({"public":true,"players":{"u1":{"online":true}}})",
                        R"({"public":false,"players":{"u1":{"online":true}}})"}));
    registration.Stop();
}

TEST_P(RealtimeDbTest, PushKeysSortByCreationAcrossClients) {
    auto chatA = aliceDb->GetReference("chat/public");
    auto chatB = bobDb->GetReference("chat/public");
    std::vector<std::string> created;
    for (int i = 0; i < 20; ++i) {
        // The key exists as soon as Push returns, before anything is written. Alternating clients
        // checks that keys made by different clients still interleave in creation order.
        auto child = (i % 2 == 0 ? chatA : chatB).Push();
        created.push_back(child.Key());
        world.Await(child.SetValueAsync(Object{{"Message", std::to_string(i)}}));
    }
    auto sorted = created;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, created);
    // The sort check alone would accept two equal neighbouring keys; the set exposes duplicates.
    EXPECT_EQ(std::set<std::string>(created.begin(), created.end()).size(), created.size());
}

TEST_P(RealtimeDbTest, ChildAddedDeliversTheLastNThenEachNewChild) {
    auto chat = aliceDb->GetReference("chat/room/ABC123");
    for (int i = 0; i < 5; ++i) {
        world.Await(chat.Push().SetValueAsync(Object{{"Message", std::to_string(i)}}));
    }
    std::vector<std::string> messages;
    auto registration =
        bobDb->GetReference("chat/room/ABC123")
            .LimitToLast(3)
            .AddChildAddedListener([&](const ChildAddedEvent& e) {
                ASSERT_TRUE(e.Snapshot);
                messages.emplace_back(e.Snapshot->Child("Message").GetValue().as_string());
            });
    // Messages 0 to 4 exist, so a limit of 3 delivers 2, 3 and 4. Pushing 5 before these arrive
    // could shift the window to 3, 4 and 5.
    ASSERT_TRUE(world.PumpUntil([&] { return messages.size() == 3; }));
    world.Await(chat.Push().SetValueAsync(Object{{"Message", "5"}}));
    ASSERT_TRUE(world.PumpUntil([&] { return messages.size() == 4; }));
    EXPECT_EQ(messages, (std::vector<std::string>{"2", "3", "4", "5"}));
    registration.Stop();
}

TEST_P(RealtimeDbTest, OnDisconnectRunsWhenTheConnectionEndsAndNotBefore) {
    auto flag = aliceDb->GetReference("room/R/players/alice/online");
    world.Await(flag.SetValueAsync(true));
    // Awaited so that the removal is registered before the connection is dropped further down.
    world.Await(flag.GetOnDisconnect().RemoveValue());
    world.Await(aliceDb->GetReference("onlinePlayers/alice").SetValueAsync(true));
    world.Await(aliceDb->GetReference("onlinePlayers/alice").GetOnDisconnect().RemoveValue());

    // Other traffic, and another client's disconnect, leave it alone.
    world.Await(aliceDb->GetReference("room/R/public").SetValueAsync(true));
    bobDb->GoOffline();
    bobDb->GoOnline();
    EXPECT_EQ(world.ReadTree("room/R/players/alice/online"), true);

    aliceDb->GoOffline();
    // There is no pumping before this read, so the removals must already be applied when GoOffline
    // returns. Removing alice's only leaf empties players too, while public stays.
    EXPECT_TRUE(world.ReadTree("room/R/players").is_null());
    EXPECT_TRUE(world.ReadTree("onlinePlayers").is_null());
    EXPECT_EQ(world.ReadTree("room/R/public"), true);

    // Once is enough: back online, the old registration is gone.
    aliceDb->GoOnline();
    // Sets the flag again without a new disconnect registration; had the old one survived its
    // first run, the second GoOffline would remove it.
    world.Await(flag.SetValueAsync(true));
    aliceDb->GoOffline();
    EXPECT_EQ(world.ReadTree("room/R/players/alice/online"), true);
}

TEST_P(RealtimeDbTest, ConnectedFlagFollowsTheConnection) {
    std::vector<bool> flags;
    auto registration =
        aliceDb->GetReference(".info/connected").AddValueListener([&](const ValueChangedEvent& e) {
            flags.push_back(e.Snapshot->ValueAsBool());
        });
    // A false may come before the first true, so the test looks at the latest flag instead of a
    // count. It also guarantees a non-empty vector for the later waits.
    ASSERT_TRUE(world.PumpUntil([&] { return !flags.empty() && flags.back(); }));
    aliceDb->GoOffline();
    ASSERT_TRUE(world.PumpUntil([&] { return !flags.back(); }));
    // A write made while offline fails; it is not held back until the connection returns.
    EXPECT_THROW(world.Await(aliceDb->GetReference("x").SetValueAsync(1)), protocol::ServiceError);
    aliceDb->GoOnline();
    ASSERT_TRUE(world.PumpUntil([&] { return flags.back(); }));
    registration.Stop();
}

TEST_P(RealtimeDbTest, ListenersResumeAfterReconnectWithoutRepeats) {
    std::vector<std::string> values;
    std::vector<std::string> children;
    auto value =
        aliceDb->GetReference("announcements").AddValueListener([&](const ValueChangedEvent& e) {
            values.push_back(e.Snapshot->GetRawJsonValue());
        });
    auto added = aliceDb->GetReference("chat/public")
                     .LimitToLast(10)
                     .AddChildAddedListener(
                         [&](const ChildAddedEvent& e) { children.push_back(e.Snapshot->Key()); });
    world.Await(bobDb->GetReference("chat/public/k1").SetValueAsync(1));
    // The announcements node does not exist yet, and its listener still gets one initial delivery,
    // the text "null".
    ASSERT_TRUE(world.PumpUntil([&] { return values.size() == 1 && children.size() == 1; }));

    // Neither listener is added again after the reconnect. Both must carry on by themselves,
    // without delivering the earlier null or k1 a second time.
    aliceDb->GoOffline();
    aliceDb->GoOnline();
    world.Await(bobDb->GetReference("announcements/text").SetValueAsync("hello"));
    world.Await(bobDb->GetReference("chat/public/k2").SetValueAsync(2));
    ASSERT_TRUE(world.PumpUntil([&] { return values.size() == 2 && children.size() == 2; }));
    world.PumpUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(values, (std::vector<std::string>{"null", R"({"text":"hello"})"}));
    EXPECT_EQ(children, (std::vector<std::string>{"k1", "k2"}));
}

TEST_P(RealtimeDbTest, TransactionReadsAndWritesAtomically) {
    world.Await(aliceDb->GetReference("update/linux").SetValueAsync(Object{{"version", 3}}));
    // Returning the data unchanged is a read.
    const auto read =
        world.Await(aliceDb->GetReference("update/linux").RunTransaction([](MutableData&) {
            return TransactionResult::Success();
        }));
    EXPECT_EQ(read.Child("version").GetValue(), 3);

    constexpr int kThreads = 4;
    constexpr int kIncrements = 10;
    std::vector<std::shared_ptr<platform::RealtimeDb>> dbs;
    for (int i = 0; i < kThreads; ++i) {
        // The devices are all added here on the test's thread, before any worker starts.
        dbs.push_back(DbOf(world.AddDevice("p" + std::to_string(i))));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < kIncrements; ++k) {
                // Get blocks the worker until its increment is done, so at most four transactions
                // compete at once, one per client.
                dbs[static_cast<std::size_t>(i)]
                    ->GetReference("counter")
                    .RunTransaction([](MutableData& data) {
                        // The first increment finds no value and stores 1. The result is computed
                        // from the data passed in alone, so running the function again on newer
                        // data still adds exactly one.
                        data.Data = data.Data.is_null() ? 1 : data.Data.as_int64() + 1;
                        return TransactionResult::Success();
                    })
                    .Get();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Four threads of ten increments must give 40; a single lost update would leave the counter
    // lower.
    EXPECT_EQ(world.ReadTree("counter"), kThreads * kIncrements);
}

INSTANTIATE_TEST_SUITE_P(Transports, RealtimeDbTest, ::valskarn::testing::AllTransports(),
                         ::valskarn::testing::TransportName);

// With the game's rules: a room's presence and chat are read by its players only.
class RoomListenerTest : public ::testing::TestWithParam<::valskarn::testing::Transport> {
protected:
    TestWorld world{GetParam()};
    DeviceContext& alice = world.AddDevice("alice");
    std::shared_ptr<platform::RealtimeDb> aliceDb = DbOf(alice);

    // Commits the room document straight to the server's store, bypassing the clients. The list is
    // rebuilt on each call, so a player is removed by leaving the name out. The room is marked as
    // not public.
    void SetPlayers(const std::vector<std::string>& players) {
        boost::json::array list;
        for (const auto& player : players) {
            list.push_back(Object{{model::fields::UserId, player}, {model::fields::Name, "name"}});
        }
        server::DocumentWrite room;
        room.Collection = std::string(model::paths::RoomCollection);
        room.Id = "PRIV01";
        room.Data = Object{{model::fields::Players, list},
                           {model::fields::Options, Object{{model::fields::Public, false}}}};
        world.Backend().Documents().Commit({}, {room});
    }
};

// The server ends the listeners of a player who left the room's players; the app hears it as
// each listener's error, once, and nothing of the room after it.
TEST_P(RoomListenerTest, ARemovedPlayersRoomListenersEndWithAnError) {
    // Sign-in comes first because its user id has to be in the player list before the listeners
    // are added.
    const auto me =
        world.Await(platform::CloudApp::DefaultInstance(alice)->Auth()->SignInAnonymouslyAsync())
            .UserId;
    SetPlayers({"owner", me});
    std::vector<std::string> valueErrors;
    std::vector<std::string> chatErrors;
    int values = 0;
    auto presence =
        aliceDb->GetReference("room/PRIV01").AddValueListener([&](const ValueChangedEvent& e) {
            // An ended listener reports through the same callback, so the error is checked first
            // and is not counted as a value.
            if (e.Error) {
                valueErrors.push_back(e.Error->Message);
            } else {
                ++values;
            }
        });
    auto chat = aliceDb->GetReference("chat/room/PRIV01")
                    .LimitToLast(10)
                    .AddChildAddedListener([&](const ChildAddedEvent& e) {
                        if (e.Error) {
                            chatErrors.push_back(e.Error->Message);
                        }
                    });
    ASSERT_TRUE(world.PumpUntil([&] { return values == 1; }));

    SetPlayers({"owner"});
    ASSERT_TRUE(world.PumpUntil([&] { return valueErrors.size() == 1 && chatErrors.size() == 1; }));
    EXPECT_NE(valueErrors.front().find("read only by its players"), std::string::npos)
        << valueErrors.front();
    // Changes the very node the presence listener was watching. If it were still active, values
    // would reach 2 during the 50 ms of pumping that follow.
    world.Backend().Tree().Set("room/PRIV01/players/owner/online", true);
    world.PumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(values, 1);
    EXPECT_EQ(valueErrors.size(), 1u);
    presence.Stop();
    chat.Stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, RoomListenerTest, ::valskarn::testing::AllTransports(),
                         ::valskarn::testing::TransportName);

}  // namespace
}  // namespace valskarn
