// Where a screen's log lines go, and whether the player can open the in-game console.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/DeviceContext.hpp"
#include "engine/Headless.hpp"
#include "support/ScratchDir.hpp"

namespace valskarn::engine {
namespace {

namespace fs = std::filesystem;

struct LogConsoleTest : ::testing::Test {
    valskarn::testing::ScratchDir scratch{"valskarn-console"};
    fs::path assets = scratch.Path();
    // Declared before the device, which takes it when it is built; the test keeps its share to
    // read what was logged.
    std::shared_ptr<MemoryLogSink> engineLog = std::make_shared<MemoryLogSink>();
    DeviceContext device{"player", engineLog};
    std::unique_ptr<HeadlessApp> app;

    void SetUp() override {
        fs::create_directories(assets / "scenes");
        // Three kinds of screen: a LogManager with the flag on, one with it off, and a screen
        // without a LogManager.
        Scene("ConsoleOnly", R"({"name": "LogManager", "flags": {"EnableInGameOnlyLog": true}})");
        Scene("EngineLog", R"({"name": "LogManager", "flags": {"EnableInGameOnlyLog": false}})");
        Scene("Plain", R"({"name": "Title", "kind": "text"})");
        app = std::make_unique<HeadlessApp>(device, assets);
    }
    // The app goes first, while the device and the folder it was given still exist.
    void TearDown() override { app.reset(); }
    // The child is JSON text, placed as the only child of the canvas.
    void Scene(const std::string& name, const std::string& child) {
        std::ofstream(assets / "scenes" / (name + ".json"))
            << R"({"root": {"name": "Canvas", "children": [)" << child << "]}}";
    }
    LogConsole& Console() { return app->GetEngine().Console(); }
};

TEST_F(LogConsoleTest, TheLayoutChoosesWhetherLinesGoToTheConsoleOnly) {
    app->Open("ConsoleOnly");
    device.Log().Log("in the console");
    device.Log().LogFormat("round {0}", 2);
    // The console holds finished text: "round {0}" with 2 is kept as "round 2".
    EXPECT_EQ(Console().Lines(), (std::vector<std::string>{"in the console", "round 2"}));
    EXPECT_TRUE(engineLog->Lines(LogLevel::Info).empty());

    app->Open("EngineLog");
    device.Log().Log("in the engine log");
    EXPECT_EQ(engineLog->Lines(LogLevel::Info), std::vector<std::string>{"in the engine log"});
    // Still the two lines from before: the third went past the console, and the change of scene
    // did not empty it.
    EXPECT_EQ(Console().Lines().size(), 2u);
}

TEST_F(LogConsoleTest, AScreenWithALogManagerTurnsOffTheConsolesGestureAndKey) {
    app->Open("Plain");
    // The key opens the console and the shake closes it again, so both work on the same open
    // state. This shows that they do work where no LogManager is present.
    Console().OnToggleKey();
    EXPECT_TRUE(Console().IsOpen()) << "without a LogManager the console opens as usual";
    Console().OnShake();
    EXPECT_FALSE(Console().IsOpen());

    app->Open("ConsoleOnly");
    Console().OnShake();
    Console().OnToggleKey();
    EXPECT_FALSE(Console().IsOpen());
}

}  // namespace
}  // namespace valskarn::engine
