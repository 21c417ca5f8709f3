/*
 * Runs the chat panel headless for tests and reads back what it shows. Each player gets a device
 * in the shared test world and an app over its own linked assets folder, with the panel registered
 * for two scenes. Entries and messages are read from the live scene, so they change as StepUntil
 * advances the apps' frames.
 */
#include "chat/PanelKit.hpp"

#include <fstream>

#include "engine/Layout.hpp"
#include "screens/ScreenControllers.hpp"

namespace valskarn::testing {

namespace fs = std::filesystem;

// Needs a scratch folder without these links: create_symlink throws when the name exists, so two
// players sharing a scratch folder need different names.
fs::path AssetsWithChatTable(const fs::path& scratch) {
    const fs::path source = engine::DefaultAssetsDir();
    const fs::path assets = scratch / "assets";
    fs::create_directories(assets / "scenes");
    for (const auto& entry : fs::directory_iterator(source)) {
        // "scenes" becomes a real folder; through a linked one, the GamePlay.json written below
        // would land in the source assets.
        if (entry.path().filename() != "scenes") {
            fs::create_symlink(entry.path(), assets / entry.path().filename());
        }
    }
    for (const auto& entry : fs::directory_iterator(source / "scenes")) {
        if (entry.path().filename() != "GamePlay.json") {
            fs::create_symlink(entry.path(), assets / "scenes" / entry.path().filename());
        }
    }
    // The temporary stream closes at the end of this statement, so the scene is on disk before an
    // app loads it.
    std::ofstream(assets / "scenes" / "GamePlay.json") << R"({"name": "GamePlay", "root": {
        "name": "Canvas", "kind": "panel", "rect": [0, 0, 1280, 720], "children": [
            {"include": "ChatButton", "rect": [1000, 4, 96, 64]},
            {"include": "ChatPanel"}]}})";
    return assets;
}

ChatPlayer::ChatPlayer(TestWorld& world, const std::string& name, const fs::path& scratch,
                       chat::ChatPanelSettings settings)
    : device(world.AddDevice(name, {.PreferencesFile = scratch / (name + ".json")})),
      prefs(app::PrefsStore::Instance(device)),
      app(device, AssetsWithChatTable(scratch / name)) {
    // The list's own controller shares the scene: the panel must find its parts beside it.
    screens::RegisterScreenControllers(app.Controllers());
    chat::RegisterChatPanel(app.Controllers(), "MatchMaking", settings);
    chat::RegisterChatPanel(app.Controllers(), "GamePlay", settings);
}

chat::ChatHandler& ChatPlayer::Panel() {
    auto* panel = app.GetEngine().FindController<chat::ChatHandler>();
    if (panel == nullptr) {
        throw std::runtime_error("no chat panel on " + app.SceneName());
    }
    return *panel;
}

std::vector<engine::Element*> ChatPlayer::Entries() {
    std::vector<engine::Element*> entries;
    const auto& children = app.Get("chatContainer").Children();
    // Child 0 is the template, so counting starts at 1; inactive children are skipped too.
    for (std::size_t i = 1; i < children.size(); ++i) {
        if (children[i]->ActiveSelf()) {
            entries.push_back(children[i].get());
        }
    }
    return entries;
}

std::vector<std::string> ChatPlayer::ShownMessages() {
    std::vector<std::string> texts;
    for (auto* entry : Entries()) {
        texts.push_back(entry->At("Message").Text());
    }
    return texts;
}

// `players` must not be empty, because the wait runs on the first one's device.
bool StepUntil(const std::vector<ChatPlayer*>& players, const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto* player : players) {
            player->app.Step();
        }
        if (done()) {
            return true;
        }
        // The predicate never holds, so this runs the first device's queue for about 3 ms.
        players.front()->device.MainThread().RunUntil([] { return false; },
                                                      std::chrono::milliseconds(3));
    }
    // One last check, so a condition met during the final wait still counts.
    return done();
}

}  // namespace valskarn::testing
