// Players over real sockets when the network or the server fails: a cut link, a killed server.

#include <gtest/gtest.h>

#include <mutex>

#include "game/GameDriver.hpp"
#include "model/RoomJson.hpp"
#include "platform/CloudApp.hpp"
#include "rooms/RoomTestKit.hpp"

namespace valskarn::testing {
namespace {

// Values a listener delivered on the main thread, in order.
template <class T>
struct Seen {
    std::vector<T> values;
    bool Last(const T& wanted) const { return !values.empty() && values.back() == wanted; }
};

TEST(NetworkLossTest, CutMemberLosesPresenceThenReconnectsAndHearsAgain) {
    TestWorld world{Transport::WebSocket};
    const auto table = SeatTable(world, 2);
    auto& member = *table.Devices[1];
    const auto& memberId = table.UserIds[1];
    ASSERT_TRUE(world.PumpUntil([&] { return IsOnline(world, table.RoomId, memberId); }));

    auto app = platform::CloudApp::DefaultInstance(member);
    Seen<bool> connected;
    auto flag = app->Realtime()
                    ->GetReference(".info/connected")
                    .AddValueListener([&](const platform::ValueChangedEvent& event) {
                        connected.values.push_back(event.Snapshot->ValueAsBool());
                    });
    Seen<bool> ready;
    auto room = app->Documents()
                    ->Collection("room")
                    .Document(table.RoomId)
                    .Listen([&](const platform::DocumentSnapshot& snapshot) {
                        const auto players = snapshot.ToRoom().Players.value();
                        ready.values.push_back(players.at(1).IsReady);
                    });
    ASSERT_TRUE(world.PumpUntil([&] { return connected.Last(true) && ready.Last(false); }));

    world.CutNetwork(member);
    // The server ended the member's connections and ran the removal of its presence entry.
    EXPECT_TRUE(world.PumpUntil([&] { return !IsOnline(world, table.RoomId, memberId); }));
    ASSERT_TRUE(
        world.PumpUntil([&] { return connected.values.size() >= 3 && connected.Last(true); }));
    EXPECT_EQ(connected.values[connected.values.size() - 2], false);

    // As the table does on every return: presence again, then a move that the listener hears.
    auto online =
        app->Realtime()->GetReference("room/" + table.RoomId + "/players/" + memberId + "/online");
    world.Await(online.SetValueAsync(true));
    world.Await(online.GetOnDisconnect().RemoveValue());
    EXPECT_TRUE(IsOnline(world, table.RoomId, memberId));
    world.Await(Rooms(member)->MakeReady(memberId, true));
    EXPECT_TRUE(world.PumpUntil([&] { return ready.Last(true); }));
    flag.Stop();
    room.Stop();
}

TEST(NetworkLossTest, KilledServerRestartsOnItsDataAndTheGameGoesOnToItsEnd) {
    TestWorld world{Transport::WebSocket, {.ServerProcess = true}};
    const auto table = SeatTable(world, 5);
    StartGame(world, table);
    const auto script = ScriptFor(Ending::GoodSideWins);
    {
        GameDriver firstHalf(world, table, script);
        // A few acknowledged moves, then the crash.
        EXPECT_THROW(firstHalf.Play(6), std::runtime_error);
    }
    const auto before = world.ReadDocument("room", table.RoomId);
    ASSERT_TRUE(before);

    world.KillServer();
    world.StartServer();

    EXPECT_EQ(world.ReadDocument("room", table.RoomId), before)
        << "every acknowledged write survives kill -9";
    // Each device's client finds the server again by itself.
    for (auto* device : table.Devices) {
        auto app = platform::CloudApp::DefaultInstance(*device);
        bool connected = false;
        auto flag = app->Realtime()
                        ->GetReference(".info/connected")
                        .AddValueListener([&](const platform::ValueChangedEvent& event) {
                            connected = event.Snapshot->ValueAsBool();
                        });
        EXPECT_TRUE(world.PumpUntil([&] { return connected; }, std::chrono::seconds(20)))
            << device->Name();
        flag.Stop();
    }
    GameDriver secondHalf(world, table, script);
    EXPECT_EQ(secondHalf.Play(), script.expected);
}

}  // namespace
}  // namespace valskarn::testing
