// Creating and joining rooms: the document and presence each outcome leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/CloudApp.hpp"
#include "rooms/RoomTestKit.hpp"

namespace valskarn::testing {
namespace {

using model::RoomJoinStatus;
using rooms::RoomOperation;

// The base supplies `world` and the parameter, so each TEST_P here runs once for every transport
// listed at the end.
class JoinTest : public ::valskarn::testing::TransportTest {};

// A room-id function that always answers with the same data.
class FixedReplyFunctions : public platform::CloudFunctions {
public:
    explicit FixedReplyFunctions(platform::Value reply) : reply_(std::move(reply)) {}
    // The task is completed before it is returned, so the caller has nothing to wait for. The
    // function's name and arguments are ignored.
    Task<platform::Value> CallAsync(std::string, platform::Object) override {
        TaskCompletionSource<platform::Value> reply;
        reply.TrySetResult(reply_);
        return reply.GetTask();
    }

private:
    platform::Value reply_;
};

// The device's real services, with the callable functions replaced.
class AppWithFunctions : public platform::CloudApp {
public:
    // The reference to the real app keeps it alive after this wrapper has taken its place as the
    // device's default.
    AppWithFunctions(std::shared_ptr<platform::CloudApp> real,
                     std::shared_ptr<platform::CloudFunctions> functions)
        : real_(std::move(real)), functions_(std::move(functions)) {}
    std::shared_ptr<platform::DocumentStore> Documents() override { return real_->Documents(); }
    std::shared_ptr<platform::CloudFunctions> Functions() override { return functions_; }
    std::shared_ptr<platform::AnonymousAuth> Auth() override { return real_->Auth(); }
    std::shared_ptr<platform::RealtimeDb> Realtime() override { return real_->Realtime(); }
    Task<platform::DependencyStatus> CheckDependenciesAsync() override {
        return real_->CheckDependenciesAsync();
    }
    // Disposing the wrapper disposes the real app behind it.
    Task<void> DisposeAsync() override { return real_->DisposeAsync(); }

private:
    std::shared_ptr<platform::CloudApp> real_;
    std::shared_ptr<platform::CloudFunctions> functions_;
};

TEST_P(JoinTest, UnusableRoomIdRepliesFailCreationBeforeAnyWrite) {
    struct Case {
        std::string name;
        platform::Value reply;
    };
    // The last two rows come close to a good reply: one has a plausible id under the wrong key,
    // the other has six digits under the right key but as a number, which must not be converted to
    // a string.
    const std::vector<Case> cases = {
        {"no data", nullptr},
        {"not a map", "ABCDEF"},
        {"no room_id", boost::json::object{{"other", "ABCDEF"}}},
        {"room_id not a string", boost::json::object{{"room_id", 123456}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& device = world.AddDevice("creator-" + c.name);
        // The real app is looked up while the arguments are evaluated, before the wrapper replaces
        // it as the default.
        platform::CloudApp::InstallDefault(
            device,
            std::make_shared<AppWithFunctions>(platform::CloudApp::DefaultInstance(device),
                                               std::make_shared<FixedReplyFunctions>(c.reply)));
        const auto created = Rooms(device)->CreateRoomAndStartAsync("ALICE", false);
        // Pumped until complete and not awaited for a result, because the task is expected to end
        // Faulted.
        EXPECT_TRUE(world.PumpUntil([&] { return created.IsCompleted(); }));
        EXPECT_EQ(created.Status(), TaskStatus::Faulted);
        EXPECT_EQ(Rooms(device)->roomId(), "");
    }
    // "ABCDEF" occurs in two of the bad replies, so a document under it would mean that one of
    // them was used after all.
    EXPECT_FALSE(world.ReadDocument("room", "ABCDEF").has_value());
    EXPECT_TRUE(world.ReadTree("room").is_null());
}

TEST_P(JoinTest, CreatedRoomHoldsOnlyTheReadyOwnerAndItsPresence) {
    auto& owner = world.AddDevice("owner");
    const auto roomId = CreateRoom(world, owner, "ALICE", /*isPublic=*/true);
    const auto ownerId = Rooms(owner)->userId();

    ASSERT_EQ(roomId.size(), 6u);
    const auto room = ReadRoom(world, roomId);
    // The owner is stored twice, as RoomOwner and as the first of Players, and both copies must
    // equal this.
    const model::Player expected{"ALICE", ownerId, true, true};
    EXPECT_EQ(room.RoomId, roomId);
    EXPECT_EQ(room.RoomOwner, expected);
    EXPECT_EQ(room.Players, std::vector<model::Player>{expected});
    EXPECT_FALSE(room.InGame);
    EXPECT_FALSE(room.GamePlay.has_value());
    EXPECT_EQ(room.Version, 11);
    EXPECT_EQ(room.Options.at("Public"), true);
    EXPECT_GT(room.CreatedAt, 1'600'000'000);

    EXPECT_TRUE(Rooms(owner)->isRoomOwner());
    EXPECT_EQ(Rooms(owner)->playerName(), "ALICE");
    EXPECT_TRUE(IsOnline(world, roomId, ownerId));
    // The options are kept a second time in the realtime tree, under lower-case names beside the
    // members' presence.
    const auto record = world.ReadTree("room/" + roomId);
    EXPECT_EQ(record.at("public"), true);
    EXPECT_EQ(record.at("version"), 11);
    EXPECT_TRUE(record.at("createdAt").is_number());
    EXPECT_TRUE(world.Await(Rooms(owner)->CheckRoom(roomId)));
    EXPECT_FALSE(world.Await(Rooms(owner)->CheckRoom("QQQQQQ")));
}

// The options are an update of three children of the room's record: the members' presence
// beside them stays. Options are written once, so the seated table's are taken away first.
TEST_P(JoinTest, RoomOptionsLeaveThePresenceOfMembersAlone) {
    const auto table = SeatTable(world, 3);
    const auto record = "room/" + table.RoomId;
    for (const auto* option : {"public", "version", "createdAt"}) {
        // Removed directly in the backend, past the clients.
        world.Backend().Tree().Remove(record + "/" + option);
    }
    world.Await(Rooms(table.Owner())->setRoomOptions(table.RoomId, true));
    EXPECT_EQ(world.ReadTree(record + "/public"), true);
    EXPECT_EQ(world.ReadTree(record + "/version"), 11);
    EXPECT_TRUE(world.ReadTree(record + "/createdAt").is_int64());
    auto online = OnlineMembers(world, table.RoomId);
    auto members = table.UserIds;
    // The order of the online members need not be the order of seating, so both lists are sorted
    // before they are compared.
    std::sort(online.begin(), online.end());
    std::sort(members.begin(), members.end());
    EXPECT_EQ(online, members);
}

TEST_P(JoinTest, NewPlayerIsAppendedNotReadyAndOnline) {
    const auto table = SeatTable(world, 3);
    const auto room = ReadRoom(world, table.RoomId);
    ASSERT_EQ(room.Players->size(), 3u);
    // Seats count from the owner at 0, so index 2 is the player who joined last.
    EXPECT_EQ(room.Players->at(2), (model::Player{"NAME2", table.UserIds[2], true, false}));
    EXPECT_EQ(room.RoomOwner->UserId, table.UserIds[0]);
    EXPECT_EQ(OnlineMembers(world, table.RoomId).size(), 3u);
    auto& joined = *Rooms(*table.Devices[2]);
    EXPECT_EQ(joined.roomId(), table.RoomId);
    EXPECT_EQ(joined.playerName(), "NAME2");
    EXPECT_FALSE(joined.isRoomOwner());
    // The joiner's local copy of the room must already count the joiner itself.
    EXPECT_EQ(joined.room().Players->size(), 3u);
}

TEST_P(JoinTest, RefusedJoinsWriteNothing) {
    // A full room that is also in a game answers FULL: the size test comes first.
    auto full = SeatTable(world, 10, "full");
    StartGame(world, full);
    // Five players leave seats free, so the size test passes and the running game is what refuses
    // the join.
    auto running = SeatTable(world, 5, "run");
    StartGame(world, running);
    const auto noPlayers = std::string("NOLIST");
    // The document exists but has no list of players, which answers FAIL and not NOT_EXIST.
    PutDocument(world, noPlayers, {{"RoomId", noPlayers}, {"InGame", false}});

    struct Case {
        std::string roomId;
        RoomJoinStatus expected;
    };
    const std::vector<Case> cases = {
        {full.RoomId, RoomJoinStatus::FULL},
        {running.RoomId, RoomJoinStatus::IN_GAME},
        {"ZZZZZZ", RoomJoinStatus::NOT_EXIST},
        {noPlayers, RoomJoinStatus::FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.roomId);
        auto& stranger = world.AddDevice("stranger-" + c.roomId);
        // For the missing room both reads are empty, so the comparison below also shows that a
        // refused join creates no document.
        const auto before = world.ReadDocument("room", c.roomId);
        EXPECT_EQ(Join(world, stranger, c.roomId, "EVE"), c.expected);
        EXPECT_EQ(world.ReadDocument("room", c.roomId), before);
        EXPECT_FALSE(IsOnline(world, c.roomId, Rooms(stranger)->userId()));
        // The requested id is kept whatever the outcome; a missing room leaves `room` empty.
        EXPECT_EQ(Rooms(stranger)->roomId(), c.roomId);
        if (c.expected == RoomJoinStatus::NOT_EXIST) {
            EXPECT_EQ(Rooms(stranger)->room(), model::Room{});
        }
        // A refusal is an answer, not a failure.
        EXPECT_TRUE(world.LogOf(stranger).Lines(LogLevel::Error).empty());
    }
}

// Two strangers race for the last seat: whichever transaction reruns finds the room full. Only
// players who got a seat may show as online, so the public list never counts a ghost.
TEST_P(JoinTest, ConcurrentJoinsForTheLastSeatLeaveNoGhostPresence) {
    // Nine of the ten seats are taken, which leaves one for two racers.
    auto table = SeatTable(world, 9, "nine");
    auto& first = world.AddDevice("racer-a");
    auto& second = world.AddDevice("racer-b");
    const auto a = Rooms(first)->JoinPlayerToRoom(table.RoomId, "RACERA");
    const auto b = Rooms(second)->JoinPlayerToRoom(table.RoomId, "RACERB");
    // Both joins are started before either is waited for; awaiting the first before starting the
    // second would remove the race.
    ASSERT_TRUE(world.PumpUntil([&] { return a.IsCompleted() && b.IsCompleted(); }));
    // Either racer may win, so the outcomes are compared without regard to who got which.
    const std::multiset<RoomJoinStatus> outcomes = {world.Await(a), world.Await(b)};
    EXPECT_EQ(outcomes, (std::multiset{RoomJoinStatus::SUCCESS, RoomJoinStatus::FULL}));

    const auto room = ReadRoom(world, table.RoomId);
    ASSERT_EQ(room.Players->size(), 10u);
    std::vector<std::string> seated;
    for (const auto& player : *room.Players) {
        seated.push_back(player.UserId);
    }
    auto online = OnlineMembers(world, table.RoomId);
    std::sort(seated.begin(), seated.end());
    std::sort(online.begin(), online.end());
    // Equal lists rule out both faults at once: a loser who shows as online and a seated player
    // who does not.
    EXPECT_EQ(online, seated);
}

TEST_P(JoinTest, FailedJoinTransactionIsLoggedAsFail) {
    auto& stranger = world.AddDevice("stranger");
    // The slash makes the join end in an error and not in an answer. The caller still gets a
    // status, FAIL, and the cause goes to the error log, which stays empty for a plain refusal.
    EXPECT_EQ(Join(world, stranger, "AB/CDE", "EVE"), RoomJoinStatus::FAIL);
    EXPECT_TRUE(world.LogOf(stranger).Contains(LogLevel::Error, "Joining room AB/CDE failed"));
}

TEST_P(JoinTest, MembersReEnterFullAndRunningRoomsChangingOnlyTheirName) {
    auto table = SeatTable(world, 10);
    auto& member = *table.Devices[3];
    // A newly seated player is not ready, so a ready member shows whether re-entry kept the old
    // seat or made a new one.
    world.Await(Rooms(member)->MakeReady(table.UserIds[3], true));
    auto before = *ReadRoom(world, table.RoomId).Players;

    // With the local room state dropped, the join has to recognise the member from the stored
    // room.
    RoomOperation::DestroyLocalRoom(member);
    EXPECT_EQ(Join(world, member, table.RoomId, "RENAMED"), RoomJoinStatus::EXISITING_PLAYER);
    before[3].Name = "RENAMED";
    EXPECT_EQ(*ReadRoom(world, table.RoomId).Players, before);
    EXPECT_FALSE(Rooms(member)->isRoomOwner());

    StartGame(world, table);
    auto& other = *table.Devices[7];
    platform::CloudApp::DefaultInstance(other)->Realtime()->GoOffline();
    // Waits until the old presence is really gone. Otherwise the check after the join could pass
    // on what was left from before.
    ASSERT_TRUE(world.PumpUntil([&] { return !IsOnline(world, table.RoomId, table.UserIds[7]); }));
    platform::CloudApp::DefaultInstance(other)->Realtime()->GoOnline();
    RoomOperation::DestroyLocalRoom(other);
    EXPECT_EQ(Join(world, other, table.RoomId, "NAME7"), RoomJoinStatus::EXISITING_PLAYER);
    EXPECT_TRUE(IsOnline(world, table.RoomId, table.UserIds[7]));
    EXPECT_EQ(ReadRoom(world, table.RoomId).Players->size(), 10u);
}

TEST_P(JoinTest, OwnerReEntryTakesAFreshFirstSeat) {
    auto table = SeatTable(world, 5);
    auto& owner = table.Owner();
    StartGame(world, table);
    // Sets the stored seat to not ready, so that the ready seat expected after re-entry is a
    // visible change. Ordinary members keep their seat's state; the owner gets a new one.
    world.Await(Rooms(owner)->MakeReady(table.UserIds[0], false));
    const auto before = *ReadRoom(world, table.RoomId).Players;
    ASSERT_FALSE(before[0].IsReady);

    RoomOperation::DestroyLocalRoom(owner);
    // Shows that the local owner flag is gone, so finding it set at the end proves that the join
    // restored it.
    ASSERT_FALSE(Rooms(owner)->isRoomOwner());
    EXPECT_EQ(Join(world, owner, table.RoomId, "BOSS"), RoomJoinStatus::EXISITING_OWNER);

    const auto room = ReadRoom(world, table.RoomId);
    const model::Player fresh{"BOSS", table.UserIds[0], true, true};
    // Has to stop the test on a mismatch: the std::equal below reads as many players from the new
    // list as the old one holds.
    ASSERT_EQ(room.Players->size(), before.size());
    EXPECT_EQ(room.Players->at(0), fresh);
    EXPECT_EQ(room.RoomOwner, fresh);
    // Seats 1 to 4 must be as they were; the owner's at 0 is the one replaced.
    EXPECT_TRUE(std::equal(before.begin() + 1, before.end(), room.Players->begin() + 1));
    EXPECT_TRUE(Rooms(owner)->isRoomOwner());
    EXPECT_EQ(Rooms(owner)->playerName(), "BOSS");
    EXPECT_TRUE(IsOnline(world, table.RoomId, table.UserIds[0]));
}

// Gives the tests above their parameters; without it GoogleTest would have no instance of them to
// run.
INSTANTIATE_TEST_SUITE_P(Transports, JoinTest, ::valskarn::testing::AllTransports(),
                         ::valskarn::testing::TransportName);

}  // namespace
}  // namespace valskarn::testing
