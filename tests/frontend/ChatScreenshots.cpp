// Draws the chat panel over the public list with talk from several players (Latin, Arabic and
// Korean names and texts, Arabic with Latin names inside, one long message, one filtered word,
// the player's own message), its report question and the new-message marker, and over the table
// during a game and after it, with names in the colours of the sides the table shows, in
// English, Arabic and Korean at 1280 x 720 and 844 x 390, in an offscreen window, and writes
// each picture to a PNG under the build folder for a person to look at.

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
#include "app/screens/AppControllers.hpp"
#include "app/screens/LabelConnection.hpp"
#include "chat/ChatOperations.hpp"
#include "chat/panel/ChatHandler.hpp"
#include "engine/Layout.hpp"
#include "frontend/Fonts.hpp"
#include "frontend/QtBackend.hpp"
#include "model/RoomBuilder.hpp"
#include "model/Rules.hpp"
#include "rooms/RoomTestKit.hpp"
#include "screens/ScreenControllers.hpp"
#include "support/TestWorld.hpp"
#include "table/RealTimeGamePlayManager.hpp"
#include "table/TableFlow.hpp"

namespace valskarn::frontend {
namespace {

namespace fs = std::filesystem;

// Draws the public list with a real Qt window, seen from one device of a test world, while other
// devices of that world send the talk. SetUp loads no scene; the test does so for each language
// and size.
class ChatScreenshots : public ::testing::Test {
protected:
    void SetUp() override {
        prefs = app::PrefsStore::Instance(device);
        package = world.AppDeviceOf(device).Localisation();
        backend = std::make_unique<QtBackend>(device, assets);
        // Both registrations come before the first load, since the controllers are made as a scene
        // opens. The chat panel is added to the public list only.
        screens::RegisterScreenControllers(backend->GetEngine().Controllers());
        chat::RegisterChatPanel(backend->GetEngine().Controllers(), screens::PublicListScene);
        labels = std::make_unique<app::LabelConnection>(backend->GetEngine(), package);
        backend->Show();
        // A fatal failure in SetUp keeps gtest from running the test body, which uses the window
        // without a check.
        ASSERT_NE(backend->Window(), nullptr);
    }
    void TearDown() override {
        // The label connection was made on the backend's engine, so it goes before the backend.
        labels.reset();
        backend.reset();
        fs::remove_all(prefsDir);
    }

    // Each step moves the engine on by 0.05 s and then serves the main thread's queue for 5 ms, as
    // the inner condition is always false. The result says whether the condition was reached.
    bool FramesUntil(const std::function<bool()>& done) {
        const bool reached = StepUntil(done, [&] {
            backend->StepFrame(0.05);
            device.MainThread().RunUntil([] { return false; }, std::chrono::milliseconds(5));
        });
        // One more frame, so that what the last queued work changed is in the scene before a
        // picture is taken.
        backend->StepFrame(0.05);
        return reached;
    }
    // Counts engine time, not real time: half a second is about ten frames, drawn as fast as they
    // come.
    void Frames(double seconds) {
        for (double t = 0; t < seconds; t += 0.05) {
            backend->StepFrame(0.05);
            device.MainThread().RunPending();
        }
    }
    // Looks in the current scene at each call, because a load replaces it. A reference from before
    // a load must not be used after it.
    engine::Element& Get(std::string_view name) {
        return backend->GetEngine().CurrentScene()->Get(name);
    }
    std::size_t Shown() {
        // No scene is open before the first load, and the wait for messages may ask that early;
        // the answer is then 0.
        if (backend->GetEngine().CurrentScene() == nullptr) {
            return 0;
        }
        std::size_t shown = 0;
        for (const auto& entry : Get("chatContainer").Children()) {
            // Adds one for an active entry and nothing for one that is switched off.
            shown += entry->ActiveSelf();
        }
        return shown;
    }
    // Each line comes from a new device, so none counts as the screen's own message. Waiting for
    // each send keeps the messages in the order of the calls.
    void Say(const std::string& from, const std::string& text) {
        auto& sender = world.AddDevice("sender-" + std::to_string(++senders_));
        world.Await(chat::ChatOperations::GetChatOperations(sender)->SendMessage(
            chat::ChatChannelType::PUBLIC, from, text));
    }
    void Shoot(const std::string& name) {
        // Lets Qt finish its work first, as the window is grabbed as it stands.
        SettleQt(500);
        QImage picture = backend->Window()->grabWindow();
        // Language and size are in the name, so the six rounds keep their own files, such as
        // valskarn-chat-marker-en-1280x720.png.
        fs::path file =
            ScreenshotDir() / ("valskarn-chat-" + name + "-" + lang_ + "-" + size_ + ".png");
        EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
        std::cout << "screenshot: " << file.string() << '\n';
    }

    fs::path prefsDir = FreshDir(ScreenshotDir() / "valskarn-chat-shots-prefs");
    fs::path assets = engine::DefaultAssetsDir();
    testing::TestWorld world;
    // The folders above must be declared before this, as its settings are built from them. The
    // world owns the device; this is only a reference.
    DeviceContext& device =
        world.AddDevice("screens", {.PreferencesFile = prefsDir / "preferences.json",
                                    .LabelsDir = assets / "labels",
                                    .SystemLanguage = "en"});
    std::shared_ptr<app::PrefsStore> prefs;
    std::shared_ptr<app::LocalisationPackage> package;
    std::unique_ptr<QtBackend> backend;
    std::unique_ptr<app::LabelConnection> labels;
    std::string size_;
    std::string lang_;
    int senders_ = 0;
};

TEST_F(ChatScreenshots, ThePanelInThreeLanguagesAndTwoSizes) {
    Say("Astrid", "Who is the Seer tonight?");
    Say("ليلى", "مرحبا Astrid، هل أنت مع Bjorn في الجولة الثالثة؟");
    Say("Bjorn", "I trust Ragna, not Loki. And what the fuck was that vote?");
    Say("민준호", "안녕하세요! 오늘 밤 Elder는 누구인가요?");
    Say("Sigrid",
        "A long one: we passed the first battle, the second failed with one vote, and now "
        "the crown goes round again. Keep your eyes on the quiet ones at the table.");
    const std::string own = "I am ready when you are";
    // The five messages above. Each round adds one, so the count goes from 5 to 11 over the six
    // rounds.
    std::size_t received = 5;

    for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{844, 390}}) {
        backend->Window()->resize(width, height);
        size_ = std::to_string(width) + "x" + std::to_string(height);
        for (const char* code : {"en", "ar", "ko"}) {
            SCOPED_TRACE(std::string(code) + " " + size_);
            package->SetSelectedLocale(code);
            // Set in both directions, so that Korean, which follows Arabic, goes back to left to
            // right. Language and direction are in place before the scene loads.
            backend->SetRightToLeft(std::string(code) == "ar");
            lang_ = code;
            backend->GetEngine().LoadScene(screens::PublicListScene);
            // Each round's own message is on the channel for the next.
            ASSERT_TRUE(FramesUntil([&] { return Shown() == received; }));
            // Taken before the chat is opened, while the marker for new messages still shows.
            Shoot("marker");

            ASSERT_TRUE(Get("chatButton").Click());
            // The Arabic text holds a Latin name, to show both directions in the player's own
            // line.
            const std::string mine = lang_ == "ar" ? "أنا جاهز، Astrid" : own;
            Get("chatInput").Type(mine);
            ASSERT_TRUE(Get("sendButton").Click());
            // Waits until the sent message is in the list, so the picture of the panel includes
            // it.
            ASSERT_TRUE(FramesUntil([&] { return Shown() == received + 1; }));
            ++received;
            // Gives the opened panel half a second of frames to reach its place.
            Frames(0.5);
            Shoot("panel");
            Get("chatParent/scrollRect").UserScroll(1);
            Frames(0.1);
            Shoot("panel-top");

            Get("chatContainer").Child(1).At("Report").Click();
            Frames(0.1);
            Shoot("report");
            ASSERT_TRUE(Get("ButtonNo").Click());
        }
    }
}

// The room's talk at a table of seven, one member for each role, seen by the Seer during a game
// (the two evil players the Seer knows in red, the own name in blue, the others plain) and by
// the same player once the evil side has won (every name in its side's colour).
class TableChatScreenshots : public ::testing::Test {
protected:
    // The place in the list is also the seat at the table: 0 is the local player and 1 the host,
    // and the code below relies on both. Name and line are given; device and user id are filled in
    // by SetUp.
    struct Talker {
        const char* name;
        std::string line;
        DeviceContext* device = nullptr;
        std::string userId;
    };

    void SetUp() override {
        fs::remove_all(prefsDir);
        auto& host = world.AddDevice("HOST");
        // The room comes first, since the others need its id to join.
        roomId = testing::CreateRoom(world, host, "HOST");
        for (auto& talker : talkers) {
            app::AppDeviceSettings settings;
            // Only the local player's screen is drawn, so only that device gets labels and a
            // preferences file.
            if (&talker == &Local()) {
                settings.PreferencesFile = prefsDir / "preferences.json";
                settings.LabelsDir = assets / "labels";
                settings.SystemLanguage = "en";
            }
            // The name is a C string, so one side is made a std::string; otherwise the addresses
            // would be compared. The host's entry takes the device that created the room.
            talker.device = talker.name == std::string("HOST")
                                ? &host
                                : &world.AddDevice(talker.name, std::move(settings));
            // The host is in the room already by creating it, so only the other six join.
            if (talker.device != &host) {
                ASSERT_EQ(testing::Join(world, *talker.device, roomId, talker.name),
                          model::RoomJoinStatus::SUCCESS);
            }
            talker.userId = testing::Rooms(*talker.device)->userId();
        }
        prefs = app::PrefsStore::Instance(*Local().device);
        prefs->SetInt(app::PrefKeys::NewUser, 1);
        package = world.AppDeviceOf(*Local().device).Localisation();
        // The local player speaks last, so that the own message shows at the foot of the list.
        for (std::size_t i = 1; i <= talkers.size(); ++i) {
            // With seven talkers i runs from 1 to 7, so seats 1 to 6 speak in turn and 7 % 7 gives
            // seat 0 at the end.
            const Talker& talker = talkers[i % talkers.size()];
            world.Await(
                chat::ChatOperations::GetChatOperations(*talker.device)
                    ->SendMessage(chat::ChatChannelType::ROOM, talker.name, talker.line, roomId));
        }
        backend = std::make_unique<QtBackend>(*Local().device, assets);
        table::RegisterTableControllers(backend->GetEngine().Controllers());
        labels = std::make_unique<app::LabelConnection>(backend->GetEngine(), package);
        backend->GetEngine().LoadScene(table::SceneName);
        backend->Show();
        ASSERT_NE(backend->Window(), nullptr);
        // The controller exists before its room has arrived, so both are waited for.
        ASSERT_TRUE(FramesUntil([&] {
            auto* screen = backend->GetEngine().FindController<table::RealTimeGamePlayManager>();
            return screen != nullptr && screen->room().has_value();
        }));
    }
    void TearDown() override {
        labels.reset();
        backend.reset();
        fs::remove_all(prefsDir);
    }

    Talker& Local() { return talkers[0]; }
    engine::Element& Get(std::string_view name) {
        return backend->GetEngine().CurrentScene()->Get(name);
    }
    // Pumps the whole world, since room data and chat pass between several devices, and then gives
    // Qt's own events up to 20 ms.
    bool FramesUntil(const std::function<bool()>& done) {
        return StepUntil(done, [&] {
            world.PumpAll();
            backend->StepFrame(0.05);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        });
    }
    void Frames(double seconds) {
        for (double t = 0; t < seconds; t += 0.05) {
            world.PumpAll();
            backend->StepFrame(0.05);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }
    // Puts `builder`'s room with the talkers in table order (the Seer first) and waits until the
    // table has drawn it.
    void Show(model::testing::RoomBuilder builder) {
        // The builder names players by seat. Swapping the names in the JSON text reaches each
        // place where a player is mentioned, without going through the room's fields one by one.
        std::string text = boost::json::serialize(model::ToJson(builder.Build()));
        for (std::size_t seat = 0; seat < talkers.size(); ++seat) {
            // The quotes are part of the search, so only whole strings match: "name1" would not be
            // found inside "name10".
            const auto user = "\"" + model::testing::User(static_cast<std::int32_t>(seat)) + "\"";
            const auto name = "\"name" + std::to_string(seat) + "\"";
            for (const auto& [from, to] :
                 {std::pair{user, "\"" + talkers[seat].userId + "\""},
                  std::pair{name, "\"" + std::string(talkers[seat].name) + "\""}}) {
                // The search goes on behind the inserted text, so a replacement is not searched
                // again and the loop ends. The text goes in unescaped, so names and ids must be
                // plain.
                for (auto at = text.find(from); at != std::string::npos;
                     at = text.find(from, at + to.size())) {
                    text.replace(at, from.size(), to);
                }
            }
        }
        auto room = model::RoomFromJson(boost::json::parse(text));
        // The builder's id gives way to that of the room the devices have joined, whose document
        // is replaced below.
        room.RoomId = roomId;
        for (const auto& player : *room.Players) {
            if (player.UserId == talkers[1].userId) {
                room.RoomOwner = player;  // the host keeps the room: the Seer makes no moves
            }
        }
        auto& log = world.LogOf(*Local().device);
        // Counted before the new document is put: the same line was logged for earlier rooms, and
        // only a higher count shows that this one arrived.
        const auto before = log.Count(LogLevel::Info, "New room data arrived");
        testing::PutDocument(world, roomId, model::ToJson(room).as_object());
        // A failed assert leaves only this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(FramesUntil(
            [&] { return log.Count(LogLevel::Info, "New room data arrived") > before; }));
    }
    std::size_t Shown() {
        std::size_t shown = 0;
        const auto& entries = Get("chatContainer").Children();
        // The first child is left out of the count; a container with one child or none gives 0.
        for (std::size_t i = 1; i < entries.size(); ++i) {
            shown += entries[i]->ActiveSelf();
        }
        return shown;
    }
    void Shoot(const std::string& name) {
        SettleQt(500);
        QImage picture = backend->Window()->grabWindow();
        // The caller puts view, language and size into the name, for example seer-en-1280x720.
        fs::path file = ScreenshotDir() / ("valskarn-chat-table-" + name + ".png");
        EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
        std::cout << "screenshot: " << file.string() << '\n';
    }

    // In the roles' table order at seven: Seer, Percival, two warriors, Morgana, Mordred, the
    // Assassin.
    std::vector<Talker> talkers = {
        {"LOCAL", "I trust BJORN, not HILDA."},
        {"HOST", "Four go to the third battle. Who do you trust?"},
        {"ASLAUG", "GUNNAR rejected the last two teams."},
        {"BJORN", "Put me on the team and watch the result."},
        {"EIR", "مرحبا LOCAL، هل أنت مع BJORN؟"},
        {"GUNNAR", "안녕하세요! 오늘 밤 Elder는 누구인가요?"},
        {"HILDA", "Send me, I have never failed a quest."},
    };
    fs::path prefsDir = ScreenshotDir() / "valskarn-chat-table-prefs";
    fs::path assets = engine::DefaultAssetsDir();
    testing::TestWorld world;
    std::string roomId;
    std::shared_ptr<app::PrefsStore> prefs;
    std::shared_ptr<app::LocalisationPackage> package;
    std::unique_ptr<QtBackend> backend;
    std::unique_ptr<app::LabelConnection> labels;
};

TEST_F(TableChatScreenshots, NamesInTheSidesColoursDuringAndAfterAGame) {
    using model::testing::RoomBuilder;
    // One battle won and one lost leave the game open in round 3; the three lost ones of the
    // second room end it for the evil side.
    const auto game = RoomBuilder(7).Played(1, true).Played(2, false).CurrentRound(3).Crown("u3");
    const auto evilWon =
        RoomBuilder(7).Played(1, false).Played(2, false).Played(3, false).CurrentRound(3);
    for (const char* code : {"en", "ar", "ko"}) {
        package->SetSelectedLocale(code);
        backend->SetRightToLeft(std::string(code) == "ar");
        auto* screen = backend->GetEngine().FindController<table::RealTimeGamePlayManager>();
        ASSERT_NE(screen, nullptr);
        // The old screen already has a room, so a check for the room alone would pass at once. A
        // longer load history shows that the table was really opened again.
        const auto loads = backend->GetEngine().LoadHistory().size();
        screen->reloadTable();  // the screen reads the language as it opens
        ASSERT_TRUE(FramesUntil([&] {
            // Looked up anew in each step, because the reload replaces the controller that the
            // pointer above refers to.
            auto* reopened = backend->GetEngine().FindController<table::RealTimeGamePlayManager>();
            return backend->GetEngine().LoadHistory().size() > loads && reopened != nullptr &&
                   reopened->room().has_value();
        }));
        for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{844, 390}}) {
            SCOPED_TRACE(std::string(code) + " " + std::to_string(width));
            backend->Window()->resize(width, height);
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            // The size before ended with a finished game, so the table goes back to the lobby
            // before the running game is shown again.
            ASSERT_NO_FATAL_FAILURE(Show(RoomBuilder(7).Lobby()));
            ASSERT_NO_FATAL_FAILURE(Show(game));
            // Both sizes use the same loaded scene, so the panel may still be open from the first;
            // the button is clicked only when it is not.
            if (!Get("chatParent").Flag(chat::ChatHandler::SlideInFlag)) {
                ASSERT_TRUE(Get("chatButton").Click());
            }
            // All seven lines must be there, the local player's own among them.
            ASSERT_TRUE(FramesUntil([&] { return Shown() == talkers.size(); }));
            Frames(0.5);  // the window follows the scene as frames are drawn
            Shoot(std::string("seer-") + code + "-" + size);
            // The panel stays as it is and only the room changes, so the two pictures differ in
            // what the finished game reveals.
            ASSERT_NO_FATAL_FAILURE(Show(evilWon));
            Shoot(std::string("end-") + code + "-" + size);
        }
    }
}

}  // namespace
}  // namespace valskarn::frontend

// The tests need a Qt application around them, which gtest's own main would not set up.
int main(int argc, char** argv) {
    return valskarn::frontend::RunOffscreenTests(argc, argv);
}
