// The owner role passing on at a real server: a leave hands the lobby to the next member, who
// can start; the old owner comes back a member; a grace period out of range is refused.

#include <gtest/gtest.h>

#include "RoomTestKit.hpp"
#include "model/FieldPaths.hpp"
#include "protocol/Functions.hpp"

namespace valskarn::testing {
namespace {

using namespace std::chrono_literals;

// Plays rooms through the client services on each transport that AllTransports() lists, then reads
// the stored room document back to judge the outcome. The first test seats five players, lets the
// owner leave and follows the role to the next seat, through a start and a stop of the game. The
// second writes hand-made room documents through a client's collection reference instead of
// CreateRoomAndStartAsync, so the grace period in them is the test's own choice.
class HandoverTest : public TransportTest {};

TEST_P(HandoverTest, AnOwnerWhoLeavesTheLobbyHandsItToTheNextMemberWhoCanStart) {
    const auto table = SeatTable(world, 5);
    // Seats 2 to 4 report ready. Seat 1 is left out because it is about to become the owner, and
    // its StartGame below has to work without that call.
    for (std::size_t seat = 2; seat < table.Devices.size(); ++seat) {
        world.Await(Rooms(*table.Devices[seat])->MakeReady(table.UserIds[seat], true));
    }
    world.Await(Rooms(table.Owner())->LeaveRoomPresence());
    ASSERT_TRUE(world.PumpUntil(
        [&] { return ReadRoom(world, table.RoomId).RoomOwner->UserId == table.UserIds[1]; }, 5s))
        << "a leave is acted on without the grace period";
    const auto room = ReadRoom(world, table.RoomId);
    ASSERT_EQ(room.Players->size(), 5u);
    EXPECT_EQ((*room.Players)[0].UserId, table.UserIds[0]) << "nobody changes seats";
    // RoomOwner is a whole Player stored beside the list, so comparing full values also catches a
    // copy that differs from the seat's own entry in something other than the id.
    EXPECT_EQ(*room.RoomOwner, (*room.Players)[1]);

    EXPECT_ANY_THROW(world.Await(table.Game(0)->StartGame())) << "the role has gone";
    world.Await(table.Game(1)->StartGame());
    EXPECT_TRUE(ReadRoom(world, table.RoomId).InGame);

    // Back at the running table, the old owner is a member; the new one stops the game.
    EXPECT_EQ(Join(world, table.Owner(), table.RoomId, "NAME0"),
              model::RoomJoinStatus::EXISITING_PLAYER);
    EXPECT_FALSE(Rooms(table.Owner())->isRoomOwner());
    EXPECT_ANY_THROW(world.Await(table.Game(0)->StopGame()));
    world.Await(table.Game(1)->StopGame());
    EXPECT_FALSE(ReadRoom(world, table.RoomId).InGame);
    EXPECT_EQ(ReadRoom(world, table.RoomId).RoomOwner->UserId, table.UserIds[1]);
}

TEST_P(HandoverTest, ARoomIsCreatedOnlyWithAGracePeriodInRange) {
    auto& device = world.AddDevice("creator");
    auto rooms = Rooms(device);
    const auto user = world.Await(rooms->signInAnonymously());
    ASSERT_TRUE(user.has_value());
    // Zero is accepted although it is smaller than the refused 5, so the rule cannot be checked as
    // one plain interval from a minimum to 601.
    for (const auto& [grace, refused] :
         std::vector<std::pair<std::int64_t, bool>>{{5, true}, {601, true}, {0, false}}) {
        SCOPED_TRACE(grace);
        // An id is requested in every round, so that a refused write is looked for under the id it
        // was meant for.
        const auto data = world.Await(rooms->getRoomId(user->UserId));
        ASSERT_TRUE(data.has_value());
        const auto id =
            protocol::fn::GenerateRoomId::Result::Decode(boost::json::value(*data)).RoomId;
        model::Room room;
        room.RoomId = id;
        room.RoomOwner = model::Player{"MAKER", user->UserId, true, true};
        room.Players = std::vector<model::Player>{*room.RoomOwner};
        room.Version = model::Constants::VERSION;
        room.Options[model::fields::Public] = false;
        room.Options[model::fields::GraceSeconds] = grace;
        const auto write =
            rooms->roomCollectionRef().Document(id).SetAsync(model::ToJson(room).as_object());
        if (refused) {
            EXPECT_ANY_THROW(world.Await(write));
            EXPECT_FALSE(world.ReadDocument("room", id).has_value()) << "nothing half applied";
        } else {
            world.Await(write);
            EXPECT_TRUE(world.ReadDocument("room", id).has_value());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, HandoverTest, AllTransports(), TransportName);

}  // namespace
}  // namespace valskarn::testing
