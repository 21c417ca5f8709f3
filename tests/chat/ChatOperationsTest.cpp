// Sending to the public and room channels.

#include <gtest/gtest.h>

#include "chat/ChatOperations.hpp"
#include "platform/CloudApp.hpp"
#include "rooms/RoomTestKit.hpp"

namespace valskarn::testing {
namespace {

using chat::ChatChannelType;
using chat::ChatOperations;

// A parameterised fixture: each TEST_P below runs once per transport, so what it checks must hold
// whichever way the device reaches the server. The world comes from the base class.
class ChatOperationsTest : public ::valskarn::testing::TransportTest {
protected:
    // The messages under a channel, in push-key order.
    std::vector<chat::Chat> Messages(const std::string& path) {
        std::vector<std::pair<std::string, chat::Chat>> keyed;
        const auto channel = world.ReadTree(path);
        // A channel nobody has written to reads as null, not as an empty object, and then gives an
        // empty list.
        if (const auto* object = channel.if_object()) {
            for (const auto& entry : *object) {
                keyed.emplace_back(std::string(entry.key()), chat::ChatFromJson(entry.value()));
            }
        }
        // A boost::json object keeps the order of insertion, which need not be that of the keys,
        // so the sort is explicit. It compares keys alone, as the messages themselves need no
        // order.
        std::sort(keyed.begin(), keyed.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<chat::Chat> messages;
        for (auto& [key, message] : keyed) {
            messages.push_back(std::move(message));
        }
        return messages;
    }
};

TEST_P(ChatOperationsTest, SendingWhileSignedOutSignsInFirst) {
    auto& device = world.AddDevice("chatter");
    auto auth = platform::CloudApp::DefaultInstance(device)->Auth();
    // The test means something only if nobody is signed in yet, so it stops here otherwise.
    ASSERT_FALSE(auth->CurrentUser().has_value());
    auto chat = ChatOperations::GetChatOperations(device);
    // Taken before sending, so the stored time can be bracketed between two readings. Both bounds
    // are inclusive because all three may fall in the same second.
    const auto before = rooms::UnixSecondsNow();

    world.Await(chat->SendMessage(ChatChannelType::PUBLIC, "ALICE", "hello", "ignored-room"));

    const auto userId = auth->CurrentUser().value().UserId;
    EXPECT_EQ(chat->UserId(), userId);
    const auto messages = Messages("chat/public");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Name, "ALICE");
    EXPECT_EQ(messages[0].UserId, userId);
    EXPECT_EQ(messages[0].Message, "hello");
    EXPECT_GE(messages[0].CreatedAt, before);
    EXPECT_LE(messages[0].CreatedAt, rooms::UnixSecondsNow());
    // The room code passed with a PUBLIC message must have no effect, so nothing may exist under
    // the room channels.
    EXPECT_TRUE(world.ReadTree("chat/room").is_null());
}

TEST_P(ChatOperationsTest, RoomMessagesKeepTheirOrderAndStoredForm) {
    // Only the room's members write in its channel.
    const auto table = SeatTable(world, 2, "chatter");
    auto& alice = *table.Devices[0];
    auto& bob = *table.Devices[1];
    const std::string roomId = table.RoomId;
    auto aliceChat = ChatOperations::GetChatOperations(alice);
    world.Await(aliceChat->SendMessage(ChatChannelType::ROOM, "ALICE", "one", roomId));
    world.Await(ChatOperations::GetChatOperations(bob)->SendMessage(ChatChannelType::ROOM, "BOB",
                                                                    "hey", roomId));
    world.Await(aliceChat->SendMessage(ChatChannelType::ROOM, "ALICE", "two", roomId));
    world.Await(aliceChat->SendMessage(ChatChannelType::ROOM, "ALICE", "three", roomId));

    // Push keys are made on each device, so one sender's messages keep their order.
    const auto messages = Messages("chat/room/" + roomId);
    ASSERT_EQ(messages.size(), 4u);
    std::vector<std::string> fromAlice;
    // Only Alice's messages are compared in order, since keys made on two devices need not sort by
    // sending time against each other. Bob's single message may stand anywhere and is checked by
    // its user id.
    for (const auto& message : messages) {
        if (message.Name == "ALICE") {
            EXPECT_EQ(message.UserId, table.UserIds[0]);
            fromAlice.push_back(message.Message);
        } else {
            EXPECT_EQ(message.UserId, table.UserIds[1]);
        }
    }
    EXPECT_EQ(fromAlice, (std::vector<std::string>{"one", "two", "three"}));
    // auto copies the first record out, which is needed because the tree it was read from is a
    // temporary that ends with this statement.
    const auto record = world.ReadTree("chat/room/" + roomId).as_object().begin()->value();
    // Name, UserId, Message and CreatedAt, and nothing else; the time must be stored as an
    // integer, not as a floating-point number or text.
    EXPECT_EQ(record.as_object().size(), 4u);
    EXPECT_TRUE(record.at("CreatedAt").is_int64());
    EXPECT_TRUE(Messages("chat/public").empty());
}

TEST_P(ChatOperationsTest, RoomMessageWithoutAValidRoomCodeWritesNothing) {
    auto& device = world.AddDevice("chatter");
    auto chat = ChatOperations::GetChatOperations(device);
    // Empty, one character short, one too long, and one of the right length with a slash, which
    // would otherwise split into a further level of the path.
    for (const std::string roomId : {"", "ABCDE", "ABCDEFG", "AB/CDE"}) {
        SCOPED_TRACE(roomId);
        // The refusal is no failure for the caller: the task completes normally and the log line
        // is the only sign.
        EXPECT_NO_THROW(
            world.Await(chat->SendMessage(ChatChannelType::ROOM, "ALICE", "hi", roomId)));
    }
    EXPECT_TRUE(world.ReadTree("chat").is_null());
    // One line for each of the four codes, so none was dropped silently.
    EXPECT_EQ(world.LogOf(device).Count(LogLevel::Error, "Roomcode must be provided"), 4u);
}

TEST_P(ChatOperationsTest, ChannelLocations) {
    auto chat = ChatOperations::GetChatOperations(world.AddDevice("chatter"));
    EXPECT_EQ(chat->GetPublicChatRef().Path(), "chat/public");
    EXPECT_EQ(chat->GetRoomChatRef("ABCDEF").Path(), "chat/room/ABCDEF");
}

// Without this the parameterised tests above would have no transport to run with.
INSTANTIATE_TEST_SUITE_P(Transports, ChatOperationsTest, ::valskarn::testing::AllTransports(),
                         ::valskarn::testing::TransportName);

}  // namespace
}  // namespace valskarn::testing
