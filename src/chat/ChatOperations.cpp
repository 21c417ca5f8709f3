/*
 * Pushes chat messages and reports into the realtime database as encoded records. Both senders
 * sign in on demand, then take the user id from the auth service instead of the copy kept in
 * userId_, which exists for UserId() alone. The mutex guards just that copy; the other members are
 * set in the constructor.
 */
#include "chat/ChatOperations.hpp"

#include <stdexcept>

#include "model/Rules.hpp"
#include "platform/CloudApp.hpp"
#include "protocol/Records.hpp"
#include "protocol/Tree.hpp"
#include "rooms/Keys.hpp"

namespace valskarn::chat {

namespace {

// The code becomes a piece of a database path, so the right length is not enough: it must also be
// a safe key.
bool IsRoomCode(const std::string& roomId) {
    return roomId.size() == model::RoomIdLength && rooms::IsSafeKey(roomId);
}

}  // namespace

std::shared_ptr<ChatOperations> ChatOperations::GetChatOperations(DeviceContext& device) {
    return device.GetOrCreate<ChatOperations>(
        [&device] { return std::make_shared<ChatOperations>(device); });
}

std::shared_ptr<ChatOperations> ChatOperations::GetChatOperations() {
    return GetChatOperations(DeviceContext::Current());
}

ChatOperations::ChatOperations(DeviceContext& device) : device_(&device) {
    const auto app = platform::CloudApp::DefaultInstance(device);
    mDatabaseRef_ = app->Realtime()->RootReference();
    auth_ = app->Auth();
    roomOperation_ = rooms::RoomOperation::Instance(device);
}

Task<void> ChatOperations::SignIn() {
    // Keeps the object alive while the coroutine is suspended; the instance must already be owned
    // by a shared_ptr.
    auto self = shared_from_this();
    const auto user = co_await roomOperation_->signInAnonymously();
    if (!user) {
        throw std::runtime_error("Sign-in was cancelled");
    }
    // Locked only after the await, so the mutex is never held across a suspension.
    std::lock_guard lock(mutex_);
    userId_ = user->UserId;
}

// The strings are taken by value so that they live in the coroutine's frame across the sign-in.
Task<void> ChatOperations::SendMessage(ChatChannelType channelType, std::string name,
                                       std::string message, std::string roomId) {
    auto self = shared_from_this();
    if (!auth_->CurrentUser()) {
        co_await SignIn();
    }
    const auto user = auth_->CurrentUser();
    if (!user) {
        throw std::runtime_error("No user is signed in");
    }
    const Chat chat{rooms::UnixSecondsNow(), name, user->UserId, message};
    auto record = ToJson(chat);

    if (channelType == ChatChannelType::ROOM) {
        // A bad code is logged and the task still completes normally, so the caller gets no
        // exception. The check comes after the sign-in, which may therefore have happened anyway.
        if (!IsRoomCode(roomId)) {
            device_->Log().LogError("Roomcode must be provided");
            co_return;
        }
        co_await GetRoomChatRef(roomId).Push().SetValueAsync(std::move(record));
        // Without this return a room message would go on to the public channel too.
        co_return;
    }
    co_await GetPublicChatRef().Push().SetValueAsync(std::move(record));
}

Task<void> ChatOperations::SendReport(std::string reportedUserId, std::string message,
                                      std::string roomId) {
    auto self = shared_from_this();
    if (!auth_->CurrentUser()) {
        co_await SignIn();
    }
    const auto user = auth_->CurrentUser();
    if (!user) {
        throw std::runtime_error("No user is signed in");
    }
    // The server puts its own time in createdAt.
    const protocol::ChatReport report{rooms::UnixSecondsNow(), user->UserId,
                                      std::move(reportedUserId), std::move(message),
                                      std::move(roomId)};
    co_await mDatabaseRef_.Child(protocol::tree::Reports()).Push().SetValueAsync(report.Encode());
}

platform::DatabaseReference ChatOperations::GetPublicChatRef() const {
    return mDatabaseRef_.Child(protocol::tree::chat::Public());
}

platform::DatabaseReference ChatOperations::GetRoomChatRef(const std::string& roomId) const {
    return mDatabaseRef_.Child(protocol::tree::chat::Room(roomId));
}

std::string ChatOperations::UserId() const {
    std::lock_guard lock(mutex_);
    return userId_;
}

}  // namespace valskarn::chat
