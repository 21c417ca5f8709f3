// The public room list and the online-players record.

#include <gtest/gtest.h>

#include "platform/CloudApp.hpp"
#include "rooms/MatchMakingOperations.hpp"
#include "rooms/RoomTestKit.hpp"

namespace valskarn::testing {
namespace {

using rooms::MatchMakingOperations;

// Checks the public room list and the record of online players by comparing what the services
// return with what the backend holds. The list test writes room documents and presence records
// straight into the backend from these rows, which gives it exact control over creation times and
// counts. The other tests let the services write everything themselves. A listed room draws on two
// places: the document gives owner, seats and age, while the presence record gives the online
// count. Each test runs once per transport.
struct Fixture {
    std::string id;
    std::int64_t createdAt;
    bool isPublic;
    bool hasOwner;
    std::int32_t online;  // entries under the presence record's "players"
};

class MatchMakingTest : public ::valskarn::testing::TransportTest {
protected:
    void Put(const Fixture& f) {
        model::Room room;
        room.RoomId = f.id;
        // The owner takes a seat even when RoomOwner is left unset, so every fixture room has two
        // players.
        const model::Player owner{"OWNER" + f.id, "owner-" + f.id, true, true};
        if (f.hasOwner) {
            room.RoomOwner = owner;
        }
        room.Players = std::vector<model::Player>{owner, {"GUEST", "guest-" + f.id, true, false}};
        room.CreatedAt = f.createdAt;
        room.Version = 11;
        room.Options["Public"] = f.isPublic;
        PutDocument(world, f.id, model::ToJson(room).as_object());

        boost::json::object record{{"public", f.isPublic}};
        if (f.online > 0) {
            boost::json::object players;
            for (std::int32_t i = 0; i < f.online; ++i) {
                players["user" + std::to_string(i)] = boost::json::object{{"online", true}};
            }
            record["players"] = std::move(players);
        }
        world.Backend().Tree().Set("room/" + f.id, std::move(record));
    }

    std::vector<std::string> Ids(const std::vector<model::PublicRoom>& rows) {
        std::vector<std::string> ids;
        for (const auto& row : rows) {
            ids.push_back(row.RoomId);
        }
        return ids;
    }
};

TEST_P(MatchMakingTest, ListsTheNewestPublicRoomsByOnlineCount) {
    for (const auto& f : std::vector<Fixture>{
             {"GGGGGG", 50, true, true, 0},  // oldest: beyond the limit
             {"AAAAAA", 100, true, true, 2},
             {"BBBBBB", 200, true, true, 0},   // presence record without "players"
             {"CCCCCC", 300, true, true, 2},   // ties with AAAAAA, created later
             {"DDDDDD", 400, false, true, 1},  // private: never listed
             {"EEEEEE", 500, true, false, 1},  // no owner: skipped
             {"FFFFFF", 600, true, true, 1},
         }) {
        Put(f);
    }
    auto& visitor = world.AddDevice("visitor");  // not signed in yet
    const auto rows = world.Await(MatchMakingOperations::getOperations(visitor)->GetPublicRooms(5));

    // Limit 5 takes the newest public rooms: FFFFFF, EEEEEE, CCCCCC, BBBBBB, AAAAAA. DDDDDD uses
    // up no place, but the ownerless EEEEEE does, so four rows remain and GGGGGG doesn't move up.
    // They come sorted by rising online count, 0, 1, 2, 2, and the tie goes to the older room.
    EXPECT_EQ(Ids(rows), (std::vector<std::string>{"BBBBBB", "FFFFFF", "AAAAAA", "CCCCCC"}));
    const auto& first = rows.at(0);
    EXPECT_EQ(first.OwnerName, "OWNERBBBBBB");
    EXPECT_EQ(first.PlayersCount, 2);
    EXPECT_EQ(first.OnlineCount, 0);
    EXPECT_EQ(first.CreatedAt, 200);
    // The stored document says 11, yet a list row leaves its version at 0.
    EXPECT_EQ(first.Version, 0);
    EXPECT_EQ(first.Players.size(), 2u);
    EXPECT_EQ(rows.at(2).OnlineCount, 2);
    EXPECT_TRUE(world.LogOf(visitor).Contains(LogLevel::Error, "EEEEEE"));
}

TEST_P(MatchMakingTest, RoomsInAGameAndTheirCountsComeFromTheServices) {
    const auto table = SeatTable(world, 5, "p", /*isPublic=*/true);
    StartGame(world, table);
    CreateRoom(world, world.AddDevice("private"), "HIDDEN", /*isPublic=*/false);

    const auto rows = world.Await(
        MatchMakingOperations::getOperations(world.AddDevice("visitor"))->GetPublicRooms(10));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].RoomId, table.RoomId);
    EXPECT_TRUE(rows[0].InGame);
    // Five comes from the presence entries the services wrote as the seats were taken; no fixture
    // sets it here.
    EXPECT_EQ(rows[0].OnlineCount, 5);
    EXPECT_EQ(rows[0].OwnerName, "NAME0");
}

TEST_P(MatchMakingTest, OnlineEntryIsWrittenOnceAndGoesWithTheConnection) {
    auto& device = world.AddDevice("visitor");
    auto matchMaking = MatchMakingOperations::getOperations(device);
    world.Await(matchMaking->MakeUserOnline());
    world.Await(matchMaking->MakeUserOnline());

    const auto user = platform::CloudApp::DefaultInstance(device)->Auth()->CurrentUser();
    ASSERT_TRUE(user.has_value());
    const auto online = world.ReadTree("onlinePlayers");
    ASSERT_TRUE(online.is_object());
    EXPECT_EQ(online.as_object().size(), 1u);
    EXPECT_EQ(online.at(user->UserId), true);

    platform::CloudApp::DefaultInstance(device)->Realtime()->GoOffline();
    // The removal reaches the tree some time after the disconnect, so the test pumps. With its
    // only entry gone, the parent node reads as null too.
    EXPECT_TRUE(world.PumpUntil([&] { return world.ReadTree("onlinePlayers").is_null(); }));
}

INSTANTIATE_TEST_SUITE_P(Transports, MatchMakingTest, ::valskarn::testing::AllTransports(),
                         ::valskarn::testing::TransportName);

}  // namespace
}  // namespace valskarn::testing
