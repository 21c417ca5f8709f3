// Draws the owner role arriving and the way back to a running game, offscreen, in English,
// Arabic and Korean at 1280 x 720 and at a phone's 844 x 390, and writes each picture to a PNG
// under the build folder for a person to look at: the lobby and a game whose owner has gone, as
// the player the role passed to sees them; the home screen's offer of the running game, and its
// note once that game has ended.

#include <gtest/gtest.h>

#include <QImage>
#include <QQuickWindow>

#include "ScreenshotKit.hpp"
#include "app/screens/AppControllers.hpp"
#include "app/screens/LabelConnection.hpp"
#include "engine/Layout.hpp"
#include "frontend/Fonts.hpp"
#include "frontend/QtBackend.hpp"
#include "model/RoomBuilder.hpp"
#include "model/RoomJson.hpp"
#include "screens/ScreenControllers.hpp"

namespace valskarn::frontend {
namespace {

namespace fs = std::filesystem;
using model::testing::RoomBuilder;

constexpr std::pair<int, int> kSizes[] = {{1280, 720}, {844, 390}};

std::string SizeName(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

class OwnerScreenshots : public TableScreenshotTest {};

TEST_F(OwnerScreenshots, TheRoleArrivesInTheLobbyAndMidGame) {
    ASSERT_NO_FATAL_FAILURE(OpenTable());
    // The owner (u0, the host) has gone: its seat shows offline, and the role is the local
    // player's, in the second seat.
    const auto toLocal = [](model::Room& room) { room.RoomOwner = (*room.Players)[1]; };
    auto lobby = RoomBuilder(6).Lobby().Edit(toLocal);
    auto game = RoomBuilder(6).Played(1, true).CurrentRound(2).Crown("u3").Edit(toLocal);
    for (const char* code : {"en", "ar", "ko"}) {
        ASSERT_NO_FATAL_FAILURE(Reopen(code));
        world.Backend().Tree().Set("room/" + roomId + "/players/" + hostId, nullptr);
        for (const auto& [width, height] : kSizes) {
            backend->Window()->resize(width, height);
            const auto size = SizeName(width, height);
            Show(RoomBuilder(6).Lobby(), "u1");
            Show(lobby, "u1");
            EXPECT_TRUE(Element("objectTableButton").ActiveSelf());
            Shoot(std::string("valskarn-owner-lobby-") + code + "-" + size);
            Show(game, "u1");
            EXPECT_FALSE(Element("roomOwnerOffline").ActiveSelf());
            Shoot(std::string("valskarn-owner-game-") + code + "-" + size);
        }
    }
}

// The home screen in a window on a device of its own, as the app opens it.
class BackToTableScreenshots : public ::testing::Test {
protected:
    void SetUp() override {
        prefs = app::PrefsStore::Instance(device);
        prefs->SetInt("newUserWelcome", 1);
        package = world.AppDeviceOf(device).Localisation();
        backend = std::make_unique<QtBackend>(device, assets);
        app::RegisterAppControllers(
            backend->GetEngine().Controllers(),
            {[] { return MakeCompletedTask(platform::DependencyStatus::Available); },
             {},
             package,
             {},
             {},
             MeasureTextWidth});
        screens::RegisterScreenControllers(backend->GetEngine().Controllers());
        labels = std::make_unique<app::LabelConnection>(backend->GetEngine(), package);
        backend->Show();
        ASSERT_NE(backend->Window(), nullptr);
        user = world.Await(valskarn::testing::Rooms(device)->signInAnonymously())->UserId;
    }
    void TearDown() override {
        labels.reset();
        backend.reset();
        fs::remove_all(prefsDir);
    }
    // A game at RAVEN2 with this device's player in the third seat; over when `over`.
    void PutGame(bool over) {
        RoomBuilder builder(6);
        builder.Played(1, false).Played(2, false).CurrentRound(over ? 3 : 2);
        if (over) {
            builder.Played(3, false);
        }
        std::string text = boost::json::serialize(model::ToJson(builder.Build()));
        for (auto at = text.find("\"u2\""); at != std::string::npos; at = text.find("\"u2\"")) {
            text.replace(at, 4, "\"" + user + "\"");
        }
        auto data = boost::json::parse(text).as_object();
        data["RoomId"] = "RAVEN2";
        valskarn::testing::PutDocument(world, "RAVEN2", std::move(data));
    }
    bool FramesUntil(const std::function<bool()>& done) {
        const bool reached = StepUntil(done, [&] {
            backend->StepFrame(0.05);
            device.MainThread().RunUntil([] { return false; }, std::chrono::milliseconds(5));
        });
        backend->StepFrame(0.05);
        return reached;
    }
    engine::Element& Get(std::string_view name) {
        return backend->GetEngine().CurrentScene()->Get(name);
    }
    void Shoot(const std::string& name) {
        SettleQt(450);
        QImage picture = backend->Window()->grabWindow();
        const fs::path file = ScreenshotDir() / (name + ".png");
        EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
        std::cout << "screenshot: " << file.string() << '\n';
    }

    fs::path prefsDir = FreshDir(ScreenshotDir() / "valskarn-back-prefs");
    fs::path assets = engine::DefaultAssetsDir();
    valskarn::testing::TestWorld world;
    DeviceContext& device =
        world.AddDevice("home", {.PreferencesFile = prefsDir / "preferences.json",
                                 .LabelsDir = assets / "labels",
                                 .SystemLanguage = "en"});
    std::shared_ptr<app::PrefsStore> prefs;
    std::shared_ptr<app::LocalisationPackage> package;
    std::unique_ptr<QtBackend> backend;
    std::unique_ptr<app::LabelConnection> labels;
    std::string user;
};

TEST_F(BackToTableScreenshots, TheOfferAndTheNoteOfAnEndedGame) {
    for (const auto& [width, height] : kSizes) {
        backend->Window()->resize(width, height);
        SettleQt(100);
        const auto size = SizeName(width, height);
        for (const char* code : {"en", "ar", "ko"}) {
            SCOPED_TRACE(std::string(code) + " " + size);
            package->SetSelectedLocale(code);
            backend->SetRightToLeft(std::string(code) == "ar");
            PutGame(false);
            prefs->SetStringAndSave(app::PrefKeys::LastRoom, "RAVEN2");
            backend->GetEngine().LoadScene("GameCreate");
            for (int frame = 0; frame < 4; ++frame) {
                backend->StepFrame(0.05);
            }
            ASSERT_TRUE(FramesUntil([&] { return Get("backToTableButton").ActiveInHierarchy(); }));
            Shoot(std::string("valskarn-home-back-") + code + "-" + size);

            PutGame(true);
            ASSERT_TRUE(Get("backToTableButton").Click());
            ASSERT_TRUE(FramesUntil([&] { return Get("backToTable/Notice").ActiveInHierarchy(); }));
            Shoot(std::string("valskarn-home-back-ended-") + code + "-" + size);
        }
    }
}

}  // namespace
}  // namespace valskarn::frontend

int main(int argc, char** argv) {
    return valskarn::frontend::RunOffscreenTests(argc, argv);
}
