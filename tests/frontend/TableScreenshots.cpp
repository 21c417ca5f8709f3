// Draws the table screen offscreen and writes each picture to a PNG under the build folder: the
// lobby of 5 and of 10, and a game in progress seen by the Seer, Percival, a warrior and the
// Assassin, the chat panel open over a game beside the voice controls, in English, Arabic and
// Korean, at 1280 x 720 and at a phone's 844 x 390; and each phase of a game.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QThread>
#include <boost/json.hpp>
#include <filesystem>

#include "ScreenshotKit.hpp"
#include "app/Localisation.hpp"
#include "app/PrefsStore.hpp"
#include "chat/ChatOperations.hpp"
#include "engine/Layout.hpp"
#include "frontend/Fonts.hpp"
#include "frontend/QtBackend.hpp"
#include "model/RoomBuilder.hpp"
#include "rooms/RoomTestKit.hpp"
#include "table/RealTimeGamePlayManager.hpp"
#include "table/TableFlow.hpp"
#include "voice/controls/VoiceImplementation.hpp"

namespace valskarn::frontend {
namespace {

namespace fs = std::filesystem;
using model::testing::RoomBuilder;

void Replace(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Pixels clearly of the evil side's red around the table, below the round board.
int RedPixels(const QImage& picture) {
    int red = 0;
    const int belowBoard = picture.height() * 210 / 720;
    for (int y = belowBoard; y < picture.height(); y += 2) {
        for (int x = 0; x < picture.width(); x += 2) {
            const QRgb pixel = picture.pixel(x, y);
            if (qRed(pixel) > 200 && qGreen(pixel) < 80 && qBlue(pixel) < 80) {
                ++red;
            }
        }
    }
    return red;
}

class TableScreenshots : public ::testing::Test {
protected:
    void SetUp() override {
        prefsDir = ScreenshotDir() / "valskarn-table-prefs";
        fs::remove_all(prefsDir);
        host = &world.AddDevice("host");
        roomId = valskarn::testing::CreateRoom(world, *host, "HOST");
        hostId = valskarn::testing::Rooms(*host)->userId();
        local = &world.AddDevice("local");
        prefs = std::make_shared<app::PrefsStore>(prefsDir / "preferences.json");
        prefs->SetInt(app::PrefKeys::NewUser, 1);
        local->Set(prefs);
        ASSERT_EQ(valskarn::testing::Join(world, *local, roomId, "LOCAL"),
                  model::RoomJoinStatus::SUCCESS);
        localId = valskarn::testing::Rooms(*local)->userId();
        package = std::make_shared<app::LocalisationPackage>(engine::DefaultAssetsDir() / "labels",
                                                             prefs, "en");
        package->Initialise();
    }
    void TearDown() override { fs::remove_all(prefsDir); }

    void Frames(double seconds) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < seconds * 1000) {
            world.PumpAll();
            backend->StepFrame(0.05);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(10);
        }
    }

    // Runs frames until `done`, for at most ten seconds.
    bool FramesUntil(const std::function<bool()>& done) {
        return StepUntil(done, [&] { Frames(0.05); });
    }

    // Puts `builder`'s room with the local device as `as` and u0 as the host.
    void Show(RoomBuilder builder, const std::string& as) {
        std::string text = boost::json::serialize(model::ToJson(builder.Build()));
        Replace(text, "\"" + as + "\"", "\"" + localId + "\"");
        if (as != "u0") {
            Replace(text, "\"u0\"", "\"" + hostId + "\"");
        }
        // Names a player would choose, of the lengths the home screen allows.
        const char* names[] = {"ASLAUG", "BJORN", "EIR",    "GUNNAR", "HILDA",
                               "INGRID", "LEIF",  "SIGRUN", "TYR",    "YRSA"};
        for (int i = 9; i >= 0; --i) {
            Replace(text, "\"name" + std::to_string(i) + "\"", std::string("\"") + names[i] + "\"");
        }
        auto data = boost::json::parse(text).as_object();
        data["RoomId"] = roomId;
        valskarn::testing::PutDocument(world, roomId, std::move(data));
        Frames(0.8);
    }

    QImage Shoot(const std::string& name) {
        Frames(0.6);
        QImage picture = backend->Window()->grabWindow();
        fs::path file = ScreenshotDir() / ("valskarn-table-" + name + ".png");
        EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
        std::cout << "screenshot: " << file.string() << '\n';
        return picture;
    }

    fs::path prefsDir;
    valskarn::testing::TestWorld world;
    DeviceContext* host = nullptr;
    DeviceContext* local = nullptr;
    std::string roomId, hostId, localId;
    std::shared_ptr<app::PrefsStore> prefs;
    std::shared_ptr<app::LocalisationPackage> package;
    std::unique_ptr<QtBackend> backend;
    std::unique_ptr<app::LabelConnection> labels;

    // The table in a window, with its controllers as the app registers them.
    void OpenTable() {
        backend = std::make_unique<QtBackend>(*local, engine::DefaultAssetsDir());
        table::RegisterTableControllers(backend->GetEngine().Controllers());
        table::RegisterTableVoiceControls(backend->GetEngine().Controllers());
        labels = std::make_unique<app::LabelConnection>(backend->GetEngine(), package);
        backend->GetEngine().LoadScene(table::SceneName);
        backend->Show();
        ASSERT_NE(backend->Window(), nullptr);
        Frames(0.3);
    }
};

TEST_F(TableScreenshots, LobbyAndGameInThreeLanguagesAtTwoSizes) {
    ASSERT_NO_FATAL_FAILURE(OpenTable());

    // Round 3 at a table of ten: one round passed, one failed, one team rejected, the crown
    // holder's team confirmed and half the table has voted.
    auto game = RoomBuilder(10)
                    .Played(1, true)
                    .Played(2, false)
                    .CurrentRound(3)
                    .Crown("u3")
                    .Skips(3, 1)
                    .Team(3, {"u1", "u3", "u6", "u8"})
                    .TeamVote(3, "A-AR-A-A--");
    struct View {
        const char* name;
        const char* as;
    };
    const View views[] = {
        {"seer", "u0"}, {"percival", "u1"}, {"warrior", "u2"}, {"assassin", "u9"}};
    for (const char* code : {"en", "ar", "ko"}) {
        package->SetSelectedLocale(code);
        auto* screen = backend->GetEngine().FindController<table::RealTimeGamePlayManager>();
        ASSERT_NE(screen, nullptr);
        screen->reloadTable();  // the screen reads the language as it opens
        Frames(0.5);
        for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{844, 390}}) {
            backend->Window()->resize(width, height);
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            for (int n : {5, 10}) {
                auto lobby = RoomBuilder(n).Lobby().Edit(
                    [](model::Room& room) { (*room.Players)[2].IsReady = false; });
                Show(lobby, "u1");
                Shoot(std::string("lobby") + std::to_string(n) + "-" + code + "-" + size);
            }
            for (const auto& view : views) {
                Show(RoomBuilder(10).Lobby(), view.as);  // the lobby takes the marks back
                Show(game, view.as);
                QImage picture = Shoot(std::string(view.name) + "-" + code + "-" + size);
                EXPECT_EQ(picture.width(), width);
                if (std::string(view.name) == "warrior") {
                    EXPECT_EQ(RedPixels(picture), 0) << "a warrior sees no evil mark";
                } else if (std::string(view.name) == "seer") {
                    EXPECT_GT(RedPixels(picture), 3) << "the Seer sees the evil side marked";
                }
            }
        }
    }
}

// The chat panel open over a game, with the room's talk, and the voice controls in the band
// showing that no voice server answers: the panel must leave the decision at the bottom readable
// and the band must still read help, music, chat, speaker, microphone.
TEST_F(TableScreenshots, ChatPanelAndVoiceControlsInAGame) {
    ASSERT_NO_FATAL_FAILURE(OpenTable());

    auto say = [&](DeviceContext& device, const std::string& name, const std::string& text) {
        world.Await(chat::ChatOperations::GetChatOperations(device)->SendMessage(
            chat::ChatChannelType::ROOM, name, text, roomId));
    };
    say(*host, "HOST", "Four go to the third battle. Who do you trust?");
    say(*local, "LOCAL", "Not BJORN: he rejected the last two teams.");
    say(*host, "HOST", "مرحبا LOCAL، هل أنت مع BJORN؟");
    say(*host, "HOST", "안녕하세요! 오늘 밤 Elder는 누구인가요?");

    auto game = RoomBuilder(10)
                    .Played(1, true)
                    .Played(2, false)
                    .CurrentRound(3)
                    .Crown("u3")
                    .Skips(3, 1)
                    .Team(3, {"u1", "u3", "u6", "u8"})
                    .TeamVote(3, "A-AR-A-A--");
    auto engineElement = [&](std::string_view name) -> engine::Element& {
        return backend->GetEngine().CurrentScene()->Get(name);
    };
    for (const char* code : {"en", "ar", "ko"}) {
        package->SetSelectedLocale(code);
        backend->SetRightToLeft(std::string(code) == "ar");
        auto* screen = backend->GetEngine().FindController<table::RealTimeGamePlayManager>();
        ASSERT_NE(screen, nullptr);
        screen->reloadTable();
        Frames(0.5);
        for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{844, 390}}) {
            backend->Window()->resize(width, height);
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            if (engineElement("chatParent").Flag("IsSlideIn")) {
                ASSERT_TRUE(engineElement("chatClose").Click());
            }
            Show(RoomBuilder(10).Lobby(), "u2");
            Show(game, "u2");
            // Past the voice login's second (and the panel's slide-out): the controls show the
            // disconnected state.
            Frames(1.2);
            EXPECT_TRUE(FramesUntil([&] {
                return engineElement("voiceStatus").Text() ==
                       voice::VoiceStatusText(code, voice::VoiceStatus::Disconnected);
            }));
            Shoot(std::string("voice-") + code + "-" + size);
            ASSERT_TRUE(engineElement("chatButton").Click());
            EXPECT_TRUE(FramesUntil([&] {
                return engineElement("chatContainer").ChildCount() == 5u;
            })) << "the four messages of the room";
            Shoot(std::string("chat-") + code + "-" + size);
        }
    }
}

// Each phase as the player who must act sees it (or watches it), in three languages: can a
// newcomer tell whose turn it is and what to do?
TEST_F(TableScreenshots, EachPhaseInThreeLanguages) {
    ASSERT_NO_FATAL_FAILURE(OpenTable());

    // Seven players: u0 Seer, u1 Percival, u2 and u3 warriors, u4 Morgana, u5 Mordred, u6 the
    // Assassin.
    auto hunt = RoomBuilder(7).Played(1, true).Played(2, true).Played(3, true).CurrentRound(3);
    struct Phase {
        const char* name;
        const char* as;
        RoomBuilder room;
    };
    const Phase phases[] = {
        {"teampick", "u2", RoomBuilder(7).Crown("u2").Team(1, {"u2", "u4"}, false)},
        {"teamvote", "u3", RoomBuilder(7).Crown("u2").Team(1, {"u2", "u4"}).TeamVote(1, "-AA----")},
        {"questvote", "u4",
         RoomBuilder(7).Crown("u2").Team(1, {"u2", "u4"}).TeamVote(1, "AARAAAR")},
        {"result", "u3", RoomBuilder(7).Played(1, true).Played(2, false).CurrentRound(2)},
        {"assassin", "u6", hunt.Crown("u6").MerlinPick(std::string("u1"), false)},
        {"goodwins", "u2", hunt.Crown("u6").MerlinPick(std::string("u1"), true)},
        {"evilwins", "u2",
         RoomBuilder(7).Played(1, false).Played(2, false).Played(3, false).CurrentRound(3)},
    };
    for (const char* code : {"en", "ar", "ko"}) {
        package->SetSelectedLocale(code);
        backend->SetRightToLeft(std::string(code) == "ar");
        auto* screen = backend->GetEngine().FindController<table::RealTimeGamePlayManager>();
        ASSERT_NE(screen, nullptr);
        screen->reloadTable();
        Frames(0.5);
        // On a phone in English and Arabic: the decision must still fit beside the seats.
        std::vector<std::pair<int, int>> sizes{{1280, 720}};
        if (std::string(code) != "ko") {
            sizes.emplace_back(844, 390);
        }
        for (const auto& [width, height] : sizes) {
            backend->Window()->resize(width, height);
            const std::string size =
                width == 1280 ? "" : "-" + std::to_string(width) + "x" + std::to_string(height);
            for (const auto& phase : phases) {
                Show(RoomBuilder(7).Lobby(), phase.as);
                Show(phase.room, phase.as);
                Shoot(std::string("phase-") + phase.name + "-" + code + size);
            }
        }
    }
}

}  // namespace
}  // namespace valskarn::frontend

int main(int argc, char** argv) {
    return valskarn::frontend::RunOffscreenTests(argc, argv);
}
