// Ready, kick, leaving the table, and the per-device instances.

#include <gtest/gtest.h>

#include "platform/CloudApp.hpp"
#include "rooms/MatchMakingOperations.hpp"
#include "rooms/RoomTestKit.hpp"

namespace valskarn::testing {
namespace {

using model::PlayerKickStatus;
using model::RoomJoinStatus;
using rooms::RoomOperation;

// Exercises what happens to a seated player: toggling ready, being kicked, leaving and coming
// back, and the room service object kept per device. Apart from the mock player test, each test
// seats a table through the services first and then acts through one device's RoomOperation. Two
// records matter: the room document holds the seats and the presence tree holds who is online, and
// the two can differ. Each test runs once per transport.
class MembershipTest : public ::valskarn::testing::TransportTest {};

TEST_P(MembershipTest, PressingReadyTwiceReturnsToNotReady) {
    const auto table = SeatTable(world, 3);
    auto member = Rooms(*table.Devices[1]);
    const auto before = *ReadRoom(world, table.RoomId).Players;

    world.Await(member->MakeReady(table.UserIds[1], true));
    auto players = *ReadRoom(world, table.RoomId).Players;
    EXPECT_TRUE(players[1].IsReady);
    // Undoing the one expected change in the copy lets a whole-list comparison show that no other
    // player or field moved.
    players[1].IsReady = false;
    EXPECT_EQ(players, before);

    world.Await(member->MakeReady(table.UserIds[1], false));
    EXPECT_EQ(*ReadRoom(world, table.RoomId).Players, before);
}

TEST_P(MembershipTest, ReadyForANonMemberFailsAndWritesNothing) {
    const auto table = SeatTable(world, 2);
    const auto before = world.ReadDocument("room", table.RoomId);
    EXPECT_THROW(world.Await(Rooms(table.Owner())->MakeReady("nobody", true)), std::exception);
    EXPECT_EQ(world.ReadDocument("room", table.RoomId), before);
}

TEST_P(MembershipTest, KickOutcomes) {
    const auto table = SeatTable(world, 4, "p", /*isPublic=*/true);
    auto owner = Rooms(table.Owner());
    // The count is read from the public list, so the table has to be public. It is the only room,
    // which makes row 0 the right one.
    auto onlineCount = [&] {
        auto rows = world.Await(
            rooms::MatchMakingOperations::getOperations(table.Owner())->GetPublicRooms(10));
        return rows.at(0).OnlineCount;
    };
    ASSERT_EQ(onlineCount(), 4);

    const auto before = world.ReadDocument("room", table.RoomId);
    EXPECT_EQ(world.Await(owner->KickPlayer(table.RoomId, table.UserIds[0])),
              PlayerKickStatus::OWNER);
    // An unknown player and an unknown room both give FAIL, while the owner has a status of its
    // own. None of the three may touch the document.
    EXPECT_EQ(world.Await(owner->KickPlayer(table.RoomId, "nobody")), PlayerKickStatus::FAIL);
    EXPECT_EQ(world.Await(owner->KickPlayer("ZZZZZZ", table.UserIds[1])), PlayerKickStatus::FAIL);
    EXPECT_EQ(world.ReadDocument("room", table.RoomId), before);

    EXPECT_EQ(world.Await(owner->KickPlayer(table.RoomId, table.UserIds[2])),
              PlayerKickStatus::SUCCESS);
    const auto players = *ReadRoom(world, table.RoomId).Players;
    ASSERT_EQ(players.size(), 3u);
    EXPECT_EQ(players[1].UserId, table.UserIds[1]);
    // The list closes up after a kick: the player from seat 3 now sits at index 2, so
    // table.UserIds no longer matches Players by index.
    EXPECT_EQ(players[2].UserId, table.UserIds[3]);
    // The kicked device is still connected, yet no longer counted online.
    EXPECT_FALSE(IsOnline(world, table.RoomId, table.UserIds[2]));
    EXPECT_EQ(onlineCount(), 3);
}

TEST_P(MembershipTest, NobodyIsKickedDuringAGame) {
    const auto table = SeatTable(world, 5);
    StartGame(world, table);
    EXPECT_EQ(world.Await(Rooms(table.Owner())->KickPlayer(table.RoomId, table.UserIds[3])),
              PlayerKickStatus::FAIL);
    EXPECT_EQ(ReadRoom(world, table.RoomId).Players->size(), 5u);
    EXPECT_TRUE(IsOnline(world, table.RoomId, table.UserIds[3]));
}

TEST_P(MembershipTest, LeavingKeepsTheSeatButDropsPresence) {
    const auto table = SeatTable(world, 3);
    auto& leaver = *table.Devices[1];
    auto realtime = platform::CloudApp::DefaultInstance(leaver)->Realtime();

    // What the table screen does on leaving: cycle the connection, drop the instance.
    realtime->GoOffline();
    realtime->GoOnline();
    RoomOperation::DestroyLocalRoom(leaver);
    // The presence entry goes some time after the disconnect, hence the pumping. Being back online
    // doesn't restore it; that takes a new join.
    ASSERT_TRUE(world.PumpUntil([&] { return !IsOnline(world, table.RoomId, table.UserIds[1]); }));
    EXPECT_EQ(ReadRoom(world, table.RoomId).Players->at(1).UserId, table.UserIds[1]);
    EXPECT_EQ(OnlineMembers(world, table.RoomId).size(), 2u);

    // The seat is still in the document, so the join reports a returning member instead of adding
    // a fourth seat. It also writes presence again.
    EXPECT_EQ(Join(world, leaver, table.RoomId, "NAME1"), RoomJoinStatus::EXISITING_PLAYER);
    EXPECT_TRUE(IsOnline(world, table.RoomId, table.UserIds[1]));
}

TEST_P(MembershipTest, DestroyLocalRoomDropsOnlyThatDevicesInstance) {
    const auto table = SeatTable(world, 2);
    const auto first = Rooms(table.Owner());
    const auto other = Rooms(*table.Devices[1]);

    RoomOperation::DestroyLocalRoom(table.Owner());
    const auto fresh = Rooms(table.Owner());
    // Holding first keeps the old object alive, so a new one can't land at the same address and
    // upset this comparison.
    EXPECT_NE(fresh, first);
    EXPECT_EQ(fresh->roomId(), "");
    EXPECT_FALSE(fresh->isRoomOwner());
    EXPECT_EQ(Rooms(*table.Devices[1]), other);
    EXPECT_EQ(other->roomId(), table.RoomId);
    // The dropped object still works for whoever holds it.
    EXPECT_TRUE(world.Await(first->CheckRoom(table.RoomId)));
}

TEST_P(MembershipTest, ClosedStoreRefusesFurtherWork) {
    const auto table = SeatTable(world, 1);
    auto rooms = Rooms(table.Owner());
    world.Await(rooms->CloseOperations());
    EXPECT_THROW(world.Await(rooms->CheckRoom(table.RoomId)), std::exception);
}

TEST_P(MembershipTest, MockPlayersFollowTheServicesUserId) {
    auto& device = world.AddDevice("mock");
    auto rooms = Rooms(device);
    // Mock ids are built from the user id, so the sign-in has to come first. With an id of "u",
    // three players get u0, u1 and u2.
    world.Await(rooms->signInAnonymously());
    const auto id = rooms->userId();
    ASSERT_FALSE(id.empty());
    const std::vector<model::Player> expected = {
        {"mock 0", id + "0", true, false},
        {"mock 1", id + "1", true, false},
        {"mock 2", id + "2", true, false},
    };
    EXPECT_EQ(rooms->getMockPlayerList(3), expected);
    EXPECT_TRUE(rooms->getMockPlayerList(0).empty());
    EXPECT_TRUE(rooms->getMockPlayerList(-2).empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, MembershipTest, ::valskarn::testing::AllTransports(),
                         ::valskarn::testing::TransportName);

}  // namespace
}  // namespace valskarn::testing
