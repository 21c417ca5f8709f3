/*
 * Connects the table scene to the engine's controller registry and leads the player into it.
 * Registration installs the game controller with its chat panel and, separately, the voice
 * controls, all under SceneName. The join and create functions ask the room service first and load
 * the scene from the continuation, so the table opens only after the service has answered.
 */
#include "table/TableFlow.hpp"

#include "chat/panel/ChatHandler.hpp"
#include "rooms/RoomOperation.hpp"
#include "table/RealTimeGamePlayManager.hpp"
#include "voice/controls/VoiceImplementation.hpp"

namespace valskarn::table {

void RegisterTableControllers(engine::ControllerRegistry& registry) {
    registry.Register<RealTimeGamePlayManager>(SceneName);
    // The panel carries the room's talk: the room service holds the table's room.
    chat::RegisterChatPanel(registry, SceneName);
}

void RegisterTableVoiceControls(engine::ControllerRegistry& registry) {
    registry.Register(SceneName, [](engine::Engine& engine) {
        // Whoever talks glows on their seat.
        auto onSpeaking = [&engine](const std::string& userId, bool speaking) {
            // The table is looked up on each event, not captured, so a speaking change that
            // arrives with no table open is dropped.
            if (auto* table = engine.FindController<RealTimeGamePlayManager>()) {
                table->SetSpeaking(userId, speaking);
            }
        };
        return std::make_unique<voice::VoiceImplementation>(engine, nullptr, nullptr, nullptr,
                                                            onSpeaking);
    });
}

bool SeatsThePlayer(model::RoomJoinStatus status) {
    return status == model::RoomJoinStatus::SUCCESS ||
           status == model::RoomJoinStatus::EXISITING_PLAYER ||
           status == model::RoomJoinStatus::EXISITING_OWNER;
}

void OpenTable(engine::Engine& engine) {
    engine.LoadScene(SceneName);
}

Task<model::RoomJoinStatus> JoinRoomAndOpenTable(engine::Engine& engine, std::string roomId,
                                                 std::string playerName) {
    // The continuation below keeps a reference to the engine, which has to live until the join
    // completes.
    auto& device = engine.Device();
    return rooms::RoomOperation::Instance(device)
        ->JoinPlayerToRoom(std::move(roomId), std::move(playerName))
        .Then(
            [&engine](model::RoomJoinStatus status) {
                // Any other status leaves the current scene in place, and the caller still gets
                // the status to act on.
                if (SeatsThePlayer(status)) {
                    OpenTable(engine);
                }
                return status;
            },
            &device.MainThread());
}

Task<std::optional<platform::Object>> CreateRoomAndOpenTable(engine::Engine& engine,
                                                             std::string playerName,
                                                             bool isPublic) {
    auto& device = engine.Device();
    return rooms::RoomOperation::Instance(device)
        ->CreateRoomAndStartAsync(std::move(playerName), isPublic)
        .Then(
            [&engine](std::optional<platform::Object> data) {
                OpenTable(engine);
                return data;
            },
            &device.MainThread());
}

}  // namespace valskarn::table
