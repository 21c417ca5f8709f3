/*
 * Lets six devices meet in one room and checks that concurrent joins lose nobody and reach every
 * listener in order. The first device creates the room under an id issued by the server, all six
 * listen, and the other five then join at once through Join, a read-and-write transaction on the
 * player list. Listener callbacks collect snapshots per device while the world is pumped, and the
 * checks afterwards compare neighbouring snapshots and the final seats.
 */
#include <gtest/gtest.h>

#include <map>

#include "model/RoomJson.hpp"
#include "platform/CloudApp.hpp"
#include "support/TestWorld.hpp"

namespace valskarn {
namespace {

using platform::DocumentSnapshot;
using platform::Object;
using platform::Transaction;
using testing::TestWorld;

// Appends the caller to Players unless seated already.
Task<void> Join(std::shared_ptr<platform::DocumentStore> store, platform::DocumentReference room,
                std::string userId) {
    return store->RunTransactionAsync([room, userId](Transaction& t) {
        // The continuation holds t by reference, so the transaction object has to live until the
        // returned task is done; room and userId are copied and need no such care.
        return t.GetSnapshotAsync(room).Then([&t, room, userId](const DocumentSnapshot& snapshot) {
            // This is a copy of the snapshot's array, made so that a player can be appended. The
            // whole array is written back, so two joins built on the same reading would drop one
            // player if both were committed.
            auto players = snapshot.Data.at("Players").as_array();
            for (const auto& player : players) {
                if (player.at("UserId") == userId.c_str()) {
                    // Returning without an Update leaves the transaction with nothing to write, so
                    // joining twice adds no second seat and no new version.
                    return;
                }
            }
            players.push_back(model::ToJson(model::Player{"player", userId, true, false}));
            t.Update(room, "Players", platform::Value(std::move(players)));
        });
    });
}

class MultiClientTest : public testing::TransportTest {};

TEST_P(MultiClientTest, ConcurrentJoinsReachEveryListenerInOrder) {
    constexpr int kDevices = 6;
    std::vector<DeviceContext*> devices;
    std::vector<std::string> users;
    for (int i = 0; i < kDevices; ++i) {
        devices.push_back(&world.AddDevice("device" + std::to_string(i)));
        auto app = platform::CloudApp::DefaultInstance(*devices.back());
        users.push_back(world.Await(app->Auth()->SignInAnonymouslyAsync()).UserId);
    }
    auto storeOf = [&](int i) {
        return platform::CloudApp::DefaultInstance(*devices[static_cast<std::size_t>(i)])
            ->Documents();
    };
    // A room is created only under an id the server issued to its creator.
    const auto issued = world.Await(platform::CloudApp::DefaultInstance(*devices[0])
                                        ->Functions()
                                        ->CallAsync("generateRoomId", Object{}));
    const std::string roomId(issued.at("room_id").as_string());
    auto roomOf = [&](int i) { return storeOf(i)->Collection("room").Document(roomId); };

    model::Room room;
    room.RoomId = roomId;
    room.RoomOwner = model::Player{"owner", users[0], true, true};
    room.Players = std::vector{*room.RoomOwner};
    // Awaited before anyone listens or joins, because Join reads Players from a room that must
    // already exist.
    world.Await(roomOf(0).SetAsync(model::ToJson(room).as_object()));

    std::map<int, std::vector<DocumentSnapshot>> seen;
    std::vector<platform::ListenerRegistration> registrations;
    for (int i = 0; i < kDevices; ++i) {
        registrations.push_back(
            roomOf(i).Listen([&seen, i](const DocumentSnapshot& s) { seen[i].push_back(s); }));
    }
    std::vector<Task<void>> joins;
    for (int i = 1; i < kDevices; ++i) {
        // Device 0 is the owner and already seated, so the joins start at 1. None is awaited
        // before the next starts, which is what makes them compete.
        joins.push_back(Join(storeOf(i), roomOf(i), users[static_cast<std::size_t>(i)]));
    }
    world.Await(WhenAll(joins));

    ASSERT_TRUE(world.PumpUntil([&] {
        for (int i = 0; i < kDevices; ++i) {
            // Creating the room gives version 1 and each of the five joins adds one, so 1 + 5 = 6,
            // the number of devices, marks the last change.
            if (seen[i].empty() || seen[i].back().Version != kDevices) {
                return false;
            }
        }
        return true;
    }));
    for (int i = 0; i < kDevices; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        const auto& snapshots = seen[i];
        // Every version from the one current at listen time onwards, one players more each.
        for (std::size_t k = 1; k < snapshots.size(); ++k) {
            // Only neighbours are compared, as the first snapshot may already include some joins:
            // a device that starts at version 3 with three players must next see version 4 with
            // four.
            EXPECT_EQ(snapshots[k].Version, snapshots[k - 1].Version + 1);
            EXPECT_EQ(snapshots[k].ToRoom().Players->size(),
                      snapshots[k - 1].ToRoom().Players->size() + 1);
        }
        const auto last = snapshots.back().ToRoom();
        std::vector<std::string> seated;
        for (const auto& player : *last.Players) {
            seated.push_back(player.UserId);
        }
        // Joins may commit in any order, so both lists are sorted before they are compared.
        std::sort(seated.begin(), seated.end());
        auto expected = users;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(seated, expected);
    }
    for (auto& registration : registrations) {
        registration.Stop();
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, MultiClientTest, testing::AllTransports(),
                         testing::TransportName);

}  // namespace
}  // namespace valskarn
