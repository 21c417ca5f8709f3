#pragma once
// The service behind the public room list: the most recent public rooms with their online
// counts, and this user's entry in the game-wide online-players record. It reads room documents
// and never writes them. One instance per device, living for the rest of the run.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/DeviceContext.hpp"
#include "core/Task.hpp"
#include "model/Room.hpp"
#include "platform/AnonymousAuth.hpp"
#include "platform/DocumentStore.hpp"
#include "platform/RealtimeDb.hpp"
#include "protocol/Tree.hpp"
#include "rooms/RoomOperation.hpp"

namespace valskarn::rooms {

class MatchMakingOperations : public std::enable_shared_from_this<MatchMakingOperations> {
public:
    static constexpr std::string_view OnlinePlaerRefs = protocol::tree::key::OnlinePlayers;

    static std::shared_ptr<MatchMakingOperations> getOperations(DeviceContext& device);
    static std::shared_ptr<MatchMakingOperations> getOperations();

    // Use getOperations; public only for make_shared.
    explicit MatchMakingOperations(DeviceContext& device);

    // The `limit` most recently created public rooms, ascending by OnlineCount (ties keep the
    // older room first). A room that cannot be read or counted is logged and left out.
    Task<std::vector<model::PublicRoom>> GetPublicRooms(std::int32_t limit);

    // Writes protocol::tree::OnlineEntry(user id) = true with its removal on disconnect. The task
    // completes when the attempt is over and never faults: a failure is logged and reaches no
    // caller.
    Task<void> MakeUserOnline();

private:
    Task<model::PublicRoom> BuildPublicRoom(platform::DocumentSnapshot document);
    Task<std::int32_t> CountOnline(std::string roomId);
    Task<void> WriteUserOnline();

    DeviceContext* device_;
    platform::DatabaseReference mDatabaseRef_;
    std::shared_ptr<platform::AnonymousAuth> auth_;
    platform::CollectionReference roomCollectionRef_;
    std::shared_ptr<RoomOperation> roomOperation_;
    std::shared_ptr<platform::DocumentStore> documentStore_;
};

}  // namespace valskarn::rooms
