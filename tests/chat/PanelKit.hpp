#pragma once
// Headless screens with the chat panel on devices of one test world: the public list as the app
// ships it and a stand-in table scene that carries the panel through the same fragments.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/PrefsStore.hpp"
#include "chat/panel/ChatHandler.hpp"
#include "engine/Headless.hpp"
#include "support/TestWorld.hpp"

namespace valskarn::testing {

// A copy of the assets folder made of links, whose "GamePlay" scene is only the chat button and
// panel, included as the table's layout includes them.
std::filesystem::path AssetsWithChatTable(const std::filesystem::path& scratch);

struct ChatPlayer {
    ChatPlayer(TestWorld& world, const std::string& name, const std::filesystem::path& scratch,
               chat::ChatPanelSettings settings = {});

    chat::ChatHandler& Panel();
    // The shown entries, oldest first (the hidden template left out).
    std::vector<engine::Element*> Entries();
    std::vector<std::string> ShownMessages();

    DeviceContext& device;
    std::shared_ptr<app::PrefsStore> prefs;
    engine::HeadlessApp app;
};

// Steps every player's frames until `done`, waiting for the server in between.
bool StepUntil(const std::vector<ChatPlayer*>& players, const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace valskarn::testing
