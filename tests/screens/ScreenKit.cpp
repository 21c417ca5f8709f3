/*
 * Builds the world a screen test runs in and drives its frames. Each fixture gets a scratch folder
 * holding its preferences and a linked copy of the assets, and the app is started on that copy.
 * Tests then open a scene and call StepUntil, which alternates frames with short waits for
 * main-thread work. The folder is deleted with the fixture.
 */
#include "screens/ScreenKit.hpp"

#include <fstream>
#include <random>

#include "engine/Layout.hpp"
#include "screens/ScreenControllers.hpp"

namespace valskarn::testing {

namespace fs = std::filesystem;

namespace {

fs::path NewScratch() {
    std::random_device random;
    fs::path dir = fs::temp_directory_path() / ("valskarn-screens-" + std::to_string(random()));
    fs::create_directories(dir);
    return dir;
}

}  // namespace

fs::path AssetsWithTable(const fs::path& scratch) {
    const fs::path source = engine::DefaultAssetsDir();
    const fs::path assets = scratch / "assets";
    fs::create_directories(assets / "scenes");
    for (const auto& entry : fs::directory_iterator(source)) {
        if (entry.path().filename() != "scenes") {
            fs::create_symlink(entry.path(), assets / entry.path().filename());
        }
    }
    for (const auto& entry : fs::directory_iterator(source / "scenes")) {
        fs::create_symlink(entry.path(), assets / "scenes" / entry.path().filename());
    }
    if (!fs::exists(assets / "scenes" / "GamePlay.json")) {
        std::ofstream(assets / "scenes" / "GamePlay.json")
            << R"({"name": "GamePlay", "root": {"name": "Canvas", "kind": "panel"}})";
    }
    return assets;
}

// The initialisers depend on member order: scratch, world, device, prefs, app.
ScreenTest::ScreenTest()
    : scratch(NewScratch()),
      device(world.AddDevice("phone", {.PreferencesFile = scratch / "preferences.json"})),
      prefs(app::PrefsStore::Instance(device)),
      app(device, AssetsWithTable(scratch)) {
    screens::RegisterScreenControllers(app.Controllers());
}

// Removing the tree deletes the links, not the assets they point to. The error code keeps a failed
// removal from throwing out of the destructor.
ScreenTest::~ScreenTest() {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

bool ScreenTest::StepUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        app.Step();
        if (done()) {
            return true;
        }
        // Waits at most 5 ms, less if a task is already pending, so the loop neither spins nor
        // delays an answer.
        device.MainThread().RunUntil([&] { return device.MainThread().PendingCount() > 0; },
                                     std::chrono::milliseconds(5));
    }
    // One last check, for a condition met during the final wait.
    return done();
}

bool ScreenTest::StepUntilScene(const std::string& scene) {
    return StepUntil([&] { return app.SceneName() == scene; });
}

}  // namespace valskarn::testing
