#pragma once
// The chat service: writes messages and reports of them into the realtime tree and names the two
// channels' locations that the chat panel listens on. One instance per device, living for the whole
// run.

#include <memory>
#include <mutex>
#include <string>

#include "chat/Chat.hpp"
#include "core/DeviceContext.hpp"
#include "core/Task.hpp"
#include "platform/AnonymousAuth.hpp"
#include "platform/RealtimeDb.hpp"
#include "rooms/RoomOperation.hpp"

namespace valskarn::chat {

class ChatOperations : public std::enable_shared_from_this<ChatOperations> {
public:
    static std::shared_ptr<ChatOperations> GetChatOperations(DeviceContext& device);
    static std::shared_ptr<ChatOperations> GetChatOperations();

    // Use GetChatOperations; public only for make_shared.
    explicit ChatOperations(DeviceContext& device);

    // Signs in through the room service and remembers the user id; a cancelled or failed
    // sign-in faults the task and leaves UserId as it was.
    Task<void> SignIn();
    // Adds one message under a fresh push key of the channel. A room message needs a 6-character
    // room id; without one it logs "Roomcode must be provided" and writes nothing.
    Task<void> SendMessage(ChatChannelType channelType, std::string name, std::string message,
                           std::string roomId = {});

    // Sends the operators a report of one message: its sender's user id, its text as sent and
    // the room whose channel showed it (empty for the public channel).
    Task<void> SendReport(std::string reportedUserId, std::string message, std::string roomId);

    // The two channels' locations: protocol::tree::chat::Public() and Room(roomId).
    platform::DatabaseReference GetPublicChatRef() const;
    platform::DatabaseReference GetRoomChatRef(const std::string& roomId) const;

    // The user id learnt by the last successful SignIn; empty until then.
    std::string UserId() const;

private:
    DeviceContext* device_;
    platform::DatabaseReference mDatabaseRef_;
    std::shared_ptr<platform::AnonymousAuth> auth_;
    std::shared_ptr<rooms::RoomOperation> roomOperation_;

    mutable std::mutex mutex_;
    std::string userId_;
};

}  // namespace valskarn::chat
