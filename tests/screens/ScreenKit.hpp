#pragma once
// A headless screen on a device of a test world: its own preferences file, the app's assets
// plus a stand-in table scene (so that "GamePlay" can be opened before the table screen
// exists), and frame stepping that waits for the services' answers.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/PrefsStore.hpp"
#include "engine/Headless.hpp"
#include "support/TestWorld.hpp"

namespace valskarn::testing {

// A copy of the assets folder made of links, with a minimal "GamePlay" scene when the real
// one is missing.
std::filesystem::path AssetsWithTable(const std::filesystem::path& scratch);

class ScreenTest : public ::testing::Test {
protected:
    ScreenTest();
    ~ScreenTest() override;

    // Runs frames until `done` holds, waiting for service answers between frames. False after
    // `timeout` of waiting.
    bool StepUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Steps until the screen has loaded `scene`.
    bool StepUntilScene(const std::string& scene);

    bool Shown(std::string_view name) { return app.Get(name).ActiveInHierarchy(); }
    const std::string& TextOf(std::string_view name) { return app.Get(name).Text(); }
    MemoryLogSink& Log() { return world.LogOf(device); }

    std::filesystem::path scratch;
    TestWorld world;
    DeviceContext& device;
    std::shared_ptr<app::PrefsStore> prefs;
    engine::HeadlessApp app;
};

}  // namespace valskarn::testing
