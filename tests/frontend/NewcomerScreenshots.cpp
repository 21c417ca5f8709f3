// A newcomer's first start, step by step as the README tells it: the terms, a name, a room, the
// table filled with bots, the start of the game. Each step is drawn to a PNG (and so joins the
// contact sheet); the test fails where a step the README names is not there to take.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QQuickWindow>
#include <filesystem>
#include <iostream>

#include "ScreenshotKit.hpp"
#include "app/PrefsStore.hpp"
#include "app/screens/AppControllers.hpp"
#include "app/screens/LabelConnection.hpp"
#include "bots/BotServer.hpp"
#include "chat/panel/ChatHandler.hpp"
#include "engine/Layout.hpp"
#include "frontend/Fonts.hpp"
#include "frontend/QtBackend.hpp"
#include "screens/ScreenControllers.hpp"
#include "table/TableFlow.hpp"

namespace valskarn::frontend {
namespace {

namespace fs = std::filesystem;

class NewcomerTest : public ::testing::Test {
protected:
    void SetUp() override {
        bot::SetBotServer(device, world.Connector());
        backend = std::make_unique<QtBackend>(device, assets);
        auto& controllers = backend->GetEngine().Controllers();
        app::RegisterAppControllers(
            controllers, {[] { return MakeCompletedTask(platform::DependencyStatus::Available); },
                          {},
                          package,
                          {},
                          {},
                          MeasureTextWidth});
        screens::RegisterScreenControllers(controllers);
        chat::RegisterChatPanel(controllers, screens::PublicListScene);
        table::RegisterTableControllers(controllers);
        table::RegisterTableVoiceControls(controllers);
        labels = std::make_unique<app::LabelConnection>(backend->GetEngine(), package);
        backend->GetEngine().LoadScene(app::StartupScene);
        backend->Show();
        ASSERT_NE(backend->Window(), nullptr);
    }
    void TearDown() override {
        labels.reset();
        backend.reset();
        fs::remove_all(prefsDir);
    }

    void Frames(double seconds) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < seconds * 1000) {
            world.PumpAll();
            backend->StepFrame(0.05);
            SettleQt(10);
        }
    }
    // Waits as a player waits: up to twenty seconds of the clock.
    bool Until(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > 20000) {
                return false;
            }
            Frames(0.05);
        }
        return true;
    }
    engine::Scene* Scene() { return backend->GetEngine().CurrentScene(); }
    bool On(const char* scene) { return Scene() && Scene()->Name() == scene; }
    engine::Element* Find(std::string_view name) { return Scene() ? Scene()->Find(name) : nullptr; }
    bool Offered(std::string_view name) {
        auto* element = Find(name);
        return element && element->ActiveInHierarchy() && element->Interactable();
    }
    void Tap(std::string_view name) {
        ASSERT_TRUE(Offered(name)) << name << " is not there to tap";
        ASSERT_TRUE(Find(name)->Click()) << name;
        backend->Sync();
        Frames(0.2);
    }
    void Shoot(int step, const std::string& what) {
        Frames(0.5);
        QImage picture = backend->Window()->grabWindow();
        const fs::path file = ScreenshotDir() / ("valskarn-newcomer-" + std::to_string(step) + "-" +
                                                 what + "-en-1280x720.png");
        EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
        std::cout << "screenshot: " << file.string() << '\n';
    }

    fs::path assets = engine::DefaultAssetsDir();
    fs::path prefsDir = FreshDir(ScreenshotDir() / "valskarn-newcomer-prefs");
    valskarn::testing::TestWorld world;
    DeviceContext& device =
        world.AddDevice("newcomer", {.PreferencesFile = prefsDir / "preferences.json",
                                     .LabelsDir = assets / "labels",
                                     .SystemLanguage = "en"});
    std::shared_ptr<app::LocalisationPackage> package = world.AppDeviceOf(device).Localisation();
    std::unique_ptr<QtBackend> backend;
    std::unique_ptr<app::LabelConnection> labels;
};

TEST_F(NewcomerTest, FromTheFirstStartToAGameWithBotsAsTheReadmeSays) {
    QElapsedTimer clock;
    clock.start();
    // The terms come first: switch "I agree" on, then Continue.
    ASSERT_TRUE(Until([&] { return On("GameCreate") && Offered("isEulaChecked"); }));
    Shoot(1, "terms");
    ASSERT_TRUE(Find("isEulaChecked")->UserToggle(true));
    Tap("eulaDoneButton");
    Shoot(2, "home");

    // "Create a room" under a name of 3 to 8 characters, then Done.
    Tap("buttonCreateGame");
    ASSERT_TRUE(Find("inputPlayerName")->Type("ASTRID"));
    Shoot(3, "create");
    Tap("buttonDone");

    // The lobby: the table size under the start button, Fill with bots, then Start Game.
    ASSERT_TRUE(Until([&] { return On("GamePlay") && Offered("fillBotsButton"); }));
    Shoot(4, "lobby");
    Tap("fillBotsButton");
    ASSERT_TRUE(Until([&] { return Offered("StartButton"); })) << "the bots never got ready";
    Shoot(5, "bots-ready");
    Tap("StartButton");
    ASSERT_TRUE(Until([&] {
        auto* start = Find("StartButton");
        return start && !start->ActiveInHierarchy() && Offered("characterReveal/ButtonClose");
    }));
    // The roles page opens once, at the first game: closed with its ×.
    Shoot(6, "roles");
    Tap("characterReveal/ButtonClose");
    Shoot(7, "game");
    std::cout << "a game with bots after " << clock.elapsed() / 1000.0
              << " s of the clock (the player's own reading and typing not counted)\n";
}

}  // namespace
}  // namespace valskarn::frontend

int main(int argc, char** argv) {
    return valskarn::frontend::RunOffscreenTests(argc, argv);
}
