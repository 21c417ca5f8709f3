#pragma once
// Helpers for service tests: tables of simulated players built through the room service, and
// direct reads and writes of the backend for setting up and checking what the services did.

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/DeviceContext.hpp"
#include "game/GameOperations.hpp"
#include "model/Room.hpp"
#include "model/RoomJson.hpp"
#include "rooms/RoomOperation.hpp"
#include "server/Backend.hpp"
#include "support/TestWorld.hpp"

namespace valskarn::testing {

inline std::shared_ptr<rooms::RoomOperation> Rooms(DeviceContext& device) {
    return rooms::RoomOperation::Instance(device);
}

inline model::Room ReadRoom(TestWorld& world, const std::string& roomId) {
    auto document = world.ReadDocument("room", roomId);
    if (!document) {
        throw std::runtime_error("room " + roomId + " does not exist");
    }
    return model::RoomFromJson(boost::json::value(*document));
}

// The user ids under the room's presence record, i.e. who is online.
inline std::vector<std::string> OnlineMembers(TestWorld& world, const std::string& roomId) {
    std::vector<std::string> members;
    const auto players = world.ReadTree("room/" + roomId + "/players");
    if (const auto* object = players.if_object()) {
        for (const auto& entry : *object) {
            members.emplace_back(entry.key());
        }
    }
    return members;
}

inline bool IsOnline(TestWorld& world, const std::string& roomId, const std::string& userId) {
    const auto online = world.ReadTree("room/" + roomId + "/players/" + userId + "/online");
    return online.is_bool() && online.get_bool();
}

// Writes a document straight into the backend, bypassing the services and their rules.
inline void PutDocument(TestWorld& world, const std::string& id, boost::json::object data) {
    server::DocumentWrite write;
    write.Action = server::DocumentWrite::Kind::Set;
    write.Collection = "room";
    write.Id = id;
    write.Data = std::move(data);
    world.Backend().Documents().Commit({}, {write});
}

// A room created by its first device and joined by the others, in order: Players order equals
// device order.
struct Table {
    std::string RoomId;
    std::vector<DeviceContext*> Devices;
    std::vector<std::string> UserIds;

    DeviceContext& Owner() const { return *Devices.front(); }
    std::shared_ptr<game::GameOperations> Game(std::size_t seat) const {
        return game::GameOperations::GetGameOperations(*Devices.at(seat), RoomId);
    }
};

inline std::string CreateRoom(TestWorld& world, DeviceContext& device, const std::string& name,
                              bool isPublic = false) {
    world.Await(Rooms(device)->CreateRoomAndStartAsync(name, isPublic));
    return Rooms(device)->roomId();
}

inline model::RoomJoinStatus Join(TestWorld& world, DeviceContext& device,
                                  const std::string& roomId, const std::string& name) {
    return world.Await(Rooms(device)->JoinPlayerToRoom(roomId, name));
}

inline Table SeatTable(TestWorld& world, std::int32_t players, const std::string& prefix = "p",
                       bool isPublic = false) {
    Table table;
    for (std::int32_t i = 0; i < players; ++i) {
        auto& device = world.AddDevice(prefix + std::to_string(i));
        const std::string name = "NAME" + std::to_string(i);
        if (i == 0) {
            table.RoomId = CreateRoom(world, device, name, isPublic);
        } else {
            const auto status = Join(world, device, table.RoomId, name);
            if (status != model::RoomJoinStatus::SUCCESS) {
                throw std::runtime_error("seat " + std::to_string(i) + " could not join");
            }
        }
        table.Devices.push_back(&device);
        table.UserIds.push_back(Rooms(device)->userId());
    }
    return table;
}

// Every member ready, then the owner starts the game.
inline void StartGame(TestWorld& world, const Table& table) {
    for (std::size_t seat = 1; seat < table.Devices.size(); ++seat) {
        world.Await(Rooms(*table.Devices[seat])->MakeReady(table.UserIds[seat], true));
    }
    world.Await(table.Game(0)->StartGame());
}

}  // namespace valskarn::testing
