#pragma once
// The room service of one device: sign-in, creating and joining rooms, ready, kick, presence and
// shutdown. It keeps the identity of the current room and of the local player, which the other
// services and the screens read. One instance per device (Instance); DestroyLocalRoom drops it so
// that the next room visit starts from a fresh one.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/DeviceContext.hpp"
#include "core/Task.hpp"
#include "model/Room.hpp"
#include "platform/AnonymousAuth.hpp"
#include "platform/CloudApp.hpp"
#include "platform/CloudFunctions.hpp"
#include "platform/DocumentStore.hpp"
#include "platform/RealtimeDb.hpp"

namespace valskarn::rooms {

using model::PlayerKickStatus;
using model::RoomJoinStatus;

class RoomOperation : public std::enable_shared_from_this<RoomOperation> {
public:
    static constexpr std::int32_t MAX_PLAYER_COUNT_PER_ROOM = model::MAX_PLAYER_COUNT_PER_ROOM;

    // The device's instance, built on first use and again after DestroyLocalRoom.
    static std::shared_ptr<RoomOperation> Instance(DeviceContext& device);
    static std::shared_ptr<RoomOperation> Instance();
    // Forgets the device's instance; holders of a reference keep a working object.
    static void DestroyLocalRoom(DeviceContext& device);
    static void DestroyLocalRoom();

    // Use Instance; public only for make_shared.
    explicit RoomOperation(DeviceContext& device);

    // --- sign-in, create, join ---

    // The signed-in user; none when the attempt was cancelled; faults when it failed.
    Task<std::optional<platform::User>> signInAnonymously();
    // The data of generateRoomId; none when the function returned no data.
    Task<std::optional<platform::Object>> getRoomId(std::string userid);
    Task<std::optional<platform::Object>> CreateRoomAndStartAsync(std::string playerName,
                                                                  bool isPublic);
    Task<void> writeRoomOwnerName(std::string roomId, std::string name, std::string userId,
                                  bool isPublic);
    Task<void> setRoomOptions(std::string roomId, bool isPublic);
    Task<bool> CheckRoom(std::string roomId);
    // Signs in and reads the room once: none when there is no such room.
    Task<std::optional<model::Room>> ReadRoomOnce(std::string roomId);
    Task<RoomJoinStatus> JoinPlayerToRoom(std::string roomId, std::string playerName);
    // Never faults: a failed transaction is logged and yields FAIL. The presence flag is
    // written once the join has committed, and only for the outcomes that seat the player;
    // a failure to write it is logged and yields FAIL too.
    Task<RoomJoinStatus> addPlayerToRoom(std::string roomId, std::string playerName,
                                         std::string userId);
    platform::DocumentReference GetRoomDocumentRef() const;

    // --- presence ---

    Task<void> setUserOnlineStatus(std::string roomId, std::string userId);
    // Leaving the table on purpose: the presence goes now, by the player's own write, so that
    // the server tells a leave from a drop (an owner's role passes on without the grace).
    Task<void> LeaveRoomPresence();
    // protocol::tree::Presence(roomId): the room's presence record.
    platform::DatabaseReference GetOnlineStatusDoc(const std::string& roomId) const;
    // protocol::tree::Connected: this device's connected flag.
    platform::DatabaseReference GetOnlineStatusDocumentMe() const;

    // --- ready, kick, shutdown ---

    Task<void> MakeReady(std::string userId, bool ready);
    Task<PlayerKickStatus> KickPlayer(std::string roomId, std::string userId);
    // Network off, terminate, clear persistence, dispose of the app; stops at the first failure.
    Task<void> CloseOperations();
    std::vector<model::Player> getMockPlayerList(std::int32_t count) const;

    // --- identity, read by the other services and the screens ---

    std::string roomId() const;
    std::string userId() const;
    std::string playerName() const;
    // Whether the room, as last followed, names the local player its owner: the role passes on
    // when its holder is gone, so it is read from the document, never kept from the join.
    bool isRoomOwner() const;
    model::Room room() const;
    // Takes a newer snapshot of the current room; true when it made the local player the owner
    // or took the role from them.
    bool FollowRoom(model::Room room);

    // --- handles, shared with the game and matchmaking services ---

    const std::shared_ptr<platform::CloudFunctions>& functions() const { return functions_; }
    const std::shared_ptr<platform::AnonymousAuth>& auth() const { return auth_; }
    const std::shared_ptr<platform::DocumentStore>& documentStore() const { return documentStore_; }
    const platform::DatabaseReference& mDatabaseRef() const { return mDatabaseRef_; }
    const platform::CollectionReference& roomCollectionRef() const { return roomCollectionRef_; }
    DeviceContext& Device() const { return *device_; }

private:
    Task<RoomJoinStatus> JoinBody(platform::Transaction& transaction, std::string roomId,
                                  std::string playerName, std::string userId);
    Task<void> ReadyBody(platform::Transaction& transaction, platform::DocumentReference document,
                         std::string userId, bool ready);
    Task<PlayerKickStatus> KickBody(platform::Transaction& transaction,
                                    platform::DocumentReference document, std::string userId);
    platform::DocumentReference RoomDocument(const std::string& roomId) const;

    void SetRoom(model::Room room);
    void SetUserId(std::string userId);

    DeviceContext* device_;
    std::shared_ptr<platform::CloudApp> app_;
    std::shared_ptr<platform::CloudFunctions> functions_;
    std::shared_ptr<platform::AnonymousAuth> auth_;
    std::shared_ptr<platform::DocumentStore> documentStore_;
    platform::DatabaseReference mDatabaseRef_;
    platform::CollectionReference roomCollectionRef_;

    // Identity fields: written on the cloud clients' threads, read on the main thread.
    mutable std::mutex mutex_;
    model::Room room_;
    std::string roomId_;
    std::string playerName_;
    bool isRoomOwner_ = false;
    std::string userId_;
};

// The current UTC time in whole seconds since the Unix epoch.
std::int64_t UnixSecondsNow();

}  // namespace valskarn::rooms
