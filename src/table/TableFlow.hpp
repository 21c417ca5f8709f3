#pragma once
// The table screen in the app's scene flow: its controller bound to the scene "GamePlay", and
// the ways into it that the home and list screens use once the room service has seated the
// player.

#include <optional>
#include <string>

#include "core/Task.hpp"
#include "engine/Engine.hpp"
#include "model/Room.hpp"
#include "platform/Values.hpp"

namespace valskarn::table {

// The table screen and its chat panel.
void RegisterTableControllers(engine::ControllerRegistry& registry);
// The voice controls of the table, for a device whose voice manager is installed (the app's).
void RegisterTableVoiceControls(engine::ControllerRegistry& registry);

// The join results that seat the player: a new member, a member or the owner coming back.
bool SeatsThePlayer(model::RoomJoinStatus status);

// Opens the table of the room service's current room.
void OpenTable(engine::Engine& engine);

// Joins the room through the device's room service and opens the table when that seats the
// player; completes, on the main thread, with the join's result.
Task<model::RoomJoinStatus> JoinRoomAndOpenTable(engine::Engine& engine, std::string roomId,
                                                 std::string playerName);
// Creates a room through the device's room service and opens its table; completes, on the main
// thread, with the room id function's data.
Task<std::optional<platform::Object>> CreateRoomAndOpenTable(engine::Engine& engine,
                                                             std::string playerName, bool isPublic);

}  // namespace valskarn::table
