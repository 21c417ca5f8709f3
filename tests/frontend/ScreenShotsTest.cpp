// Draws the home screen with each of its popups and the public room list with rows, in
// English, Arabic and Korean (and German and Russian, the longest), at 1280 x 720 and
// 844 x 390, in an offscreen window, and writes each picture to a PNG under the build folder
// for a person to look at. Also checks that a handler failing on the player's input does not
// end the app.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QThread>
#include <filesystem>

#include "ScreenshotKit.hpp"
#include "app/Localisation.hpp"
#include "app/PushNotifications.hpp"
#include "app/screens/AppControllers.hpp"
#include "app/screens/LabelConnection.hpp"
#include "engine/Layout.hpp"
#include "frontend/ElementObject.hpp"
#include "frontend/Fonts.hpp"
#include "frontend/QtBackend.hpp"
#include "model/RoomBuilder.hpp"
#include "model/RoomJson.hpp"
#include "rooms/RoomTestKit.hpp"
#include "screens/ScreenControllers.hpp"
#include "server/Backend.hpp"

namespace valskarn::frontend {
namespace {

namespace fs = std::filesystem;

// Drives ElementObject directly, without a window or scene: the callbacks passed to it count the
// redraws and collect the reported failures. An exception must stop inside it, because Qt does not
// support exceptions passing through its event handling.
TEST(InputGuardTest, AFailingHandlerIsLoggedAndTheAppGoesOn) {
    engine::Element button("Choose", engine::ElementKind::Button);
    int after = 0;
    button.AddOnClick([] { throw std::runtime_error("preferences cannot be written"); });
    // Registered after the throwing handler, so the count shows whether the click went on past the
    // failure.
    button.AddOnClick([&after] { ++after; });
    std::vector<std::string> reported;
    int redraws = 0;
    ElementObject object(
        button, [](const std::string&) { return QUrl(); }, [&redraws] { ++redraws; },
        [&reported](const std::string& message) { reported.push_back(message); });
    EXPECT_NO_THROW(object.click());
    // Fatal, because the next lines read the first message. It has to hold both the exception's
    // text and the element's name, so that a log tells which control failed.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("preferences cannot be written"), std::string::npos);
    EXPECT_NE(reported[0].find("Choose"), std::string::npos);
    EXPECT_EQ(after, 0) << "the handlers after the failed one do not run";
    // The failed click still asks for one redraw, as a handler may have changed something before
    // it threw.
    EXPECT_EQ(redraws, 1);
    engine::Element dropdown("LanguageDropdown", engine::ElementKind::Dropdown);
    // A logic_error is not a runtime_error, so a guard that caught only the latter would fail
    // here.
    dropdown.AddOnValueChanged([](int) { throw std::logic_error("no"); });
    ElementObject choice(
        dropdown, [](const std::string&) { return QUrl(); }, {},
        [&reported](const std::string& message) { reported.push_back(message); });
    EXPECT_NO_THROW(choice.choose(3));
    // Both objects report into the same list, so two means one message from each.
    EXPECT_EQ(reported.size(), 2u);
}

// The fixture for pictures of the screens around the game. Tests choose size and language with
// Resize and Language, load a scene with Open, act on its elements, and call Shoot, which builds
// the file name from the state those helpers keep.
class ScreenShotsTest : public ::testing::Test {
protected:
    // Controllers and labels are in place before a test loads its first scene; SetUp itself loads
    // none. The dependency check is answered at once as available, so no real one is waited for.
    void SetUp() override {
        prefs = app::PrefsStore::Instance(device);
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
        // A fatal failure in SetUp keeps the test body from running, so the helpers may use the
        // window without checking it.
        ASSERT_NE(backend->Window(), nullptr);
    }
    // The label connection was built on the backend's engine, so it goes first. The preferences
    // folder is removed only after both are gone.
    void TearDown() override {
        labels.reset();
        backend.reset();
        fs::remove_all(prefsDir);
    }

    // Counts steps of 0.05 and reads no clock: Frames(0.2) is four steps, however long they really
    // take. Work queued for the device's main thread runs after each one.
    void Frames(double seconds) {
        for (double t = 0; t < seconds; t += 0.05) {
            backend->StepFrame(0.05);
            device.MainThread().RunPending();
        }
    }
    // Steps frames until `done`, waiting for the services in between.
    bool FramesUntil(const std::function<bool()>& done) {
        const bool reached = StepUntil(done, [&] {
            backend->StepFrame(0.05);
            // The condition is never true, so this spends the 5 milliseconds running main-thread
            // work, which gives answers from the services time to arrive.
            device.MainThread().RunUntil([] { return false; }, std::chrono::milliseconds(5));
        });
        // One more frame, whether or not `done` was reached, so that what changed last is on the
        // screen for a picture.
        backend->StepFrame(0.05);
        return reached;
    }
    // Looks in the current scene on each call, so a scene must be loaded, and a reference got here
    // should not be kept across a scene change.
    engine::Element& Get(std::string_view name) {
        return backend->GetEngine().CurrentScene()->Get(name);
    }
    // Clicks the engine's element directly, not through the window; Sync then brings the result to
    // the drawn side. The assertion returns from this helper only, so the calling test records the
    // failure and carries on.
    void Click(std::string_view name) {
        ASSERT_TRUE(Get(name).Click()) << name;
        backend->Sync();
    }
    void Open(const std::string& scene) {
        backend->GetEngine().LoadScene(scene);
        Frames(0.2);
    }
    // Waits for Qt to settle before it grabs the window. The file name takes its size from what
    // Resize noted, so a test that resized the window itself would save under a wrong name.
    void Shoot(const std::string& name) {
        SettleQt(450);
        QImage picture = backend->Window()->grabWindow();
        fs::path file = ScreenshotDir() / ("valskarn-" + name + "-" + size_ + ".png");
        EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
        // The grabbed image counts device pixels and the window counts logical ones, so this also
        // holds the run to a scale factor of 1.
        EXPECT_EQ(picture.width(), backend->Window()->width());
        std::cout << "screenshot: " << file.string() << '\n';
    }
    void Resize(int width, int height) {
        backend->Window()->resize(width, height);
        size_ = std::to_string(width) + "x" + std::to_string(height);
        SettleQt(100);
    }
    // The locale, the layout direction and the language used in file names change together here.
    // Setting the locale alone would leave Arabic laid out left to right and its pictures filed
    // under the previous language.
    void Language(const std::string& code) {
        package->SetSelectedLocale(code);
        backend->SetRightToLeft(code == "ar");
        lang_ = code;
    }
    // A tap at a point of the design, as the window shows it.
    void TapDesign(double x, double y) {
        QQuickWindow* window = backend->Window();
        // The 1280 x 720 design is scaled evenly and centred, which leaves margins when the window
        // has another shape. At 844 x 390 the scale is min(0.659, 0.542) = 0.542 and the side
        // margins are about 75, so design point (1128, 52) lands near (686, 28).
        const double scale = std::min(window->width() / 1280.0, window->height() / 720.0);
        QPointF at((window->width() - 1280 * scale) / 2 + x * scale,
                   (window->height() - 720 * scale) / 2 + y * scale);
        QMouseEvent press(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        // Qt gives the buttons still held after the event, hence none for the release, while the
        // press lists the left one.
        QMouseEvent release(QEvent::MouseButtonRelease, at, at, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        // sendEvent delivers before it returns and does not take the event over, so events on the
        // stack are fine.
        QCoreApplication::sendEvent(window, &press);
        QCoreApplication::sendEvent(window, &release);
        SettleQt(200);
    }
    // The window passes keys on to the item with the active focus, so the caller must have focused
    // something first.
    void PressKey(int key) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QCoreApplication::sendEvent(backend->Window(), &press);
        QCoreApplication::sendEvent(backend->Window(), &release);
        SettleQt(200);
    }
    // Steps about 22 frames after the click, so that the popup has gone before the next one opens
    // or a picture is taken.
    void CloseWithBackground() {
        Click("background");
        Frames(1.1);
    }
    // With Shoot's additions "home" becomes "valskarn-home-ar-844x390.png", a form from which the
    // contact sheets can read language and size.
    std::string Name(const std::string& what) { return what + "-" + lang_; }
    // The drawn item of the element `name` (its QML objectName), through the visual tree.
    static QQuickItem* ItemNamed(QQuickItem* from, const QString& name) {
        // Searches depth first, a parent before its children, and returns the first match or null.
        // It follows the visual children because an item's QObject parent can differ from the item
        // it is drawn in.
        if (from->objectName() == name) {
            return from;
        }
        for (QQuickItem* child : from->childItems()) {
            if (QQuickItem* found = ItemNamed(child, name)) {
                return found;
            }
        }
        return nullptr;
    }

    // Members are initialised in the order written: the device's settings below use this folder
    // and the assets path, and the device comes from the world, so all three must stay above it.
    fs::path prefsDir = FreshDir(ScreenshotDir() / "valskarn-shots-prefs");
    fs::path assets = engine::DefaultAssetsDir();
    testing::TestWorld world;
    DeviceContext& device =
        world.AddDevice("screens", {.PreferencesFile = prefsDir / "preferences.json",
                                    .LabelsDir = assets / "labels",
                                    .SystemLanguage = "en"});
    std::shared_ptr<app::PrefsStore> prefs;
    std::shared_ptr<app::LocalisationPackage> package;
    std::unique_ptr<QtBackend> backend;
    std::unique_ptr<app::LabelConnection> labels;
    // These two must agree with the window and the locale from the start, as they are used in file
    // names until Resize or Language is called.
    std::string size_ = "1280x720";
    std::string lang_ = "en";
};

// What the screen shows is kept as a picture in the player's pictures folder, whatever its name
// holds: a room id read from a document cannot steer it elsewhere.
TEST_F(ScreenShotsTest, APictureOfTheScreenIsKeptInThePicturesFolder) {
    QStandardPaths::setTestModeEnabled(true);
    Open("GameCreate");
    // The name tries to climb two folders up and to open a subfolder. The expected result turns
    // each dot and slash into an underscore: six for "../../" and one between AB and CD.
    auto saved = backend->GetEngine().Services().SavePicture("../../valskarn-story-AB/CD");
    ASSERT_TRUE(saved.IsSucceeded());
    const fs::path path = saved.Result();
    const fs::path folder =
        QStandardPaths::writableLocation(QStandardPaths::PicturesLocation).toStdString();
    EXPECT_EQ(path.parent_path(), folder);
    EXPECT_EQ(path.filename(), "______valskarn-story-AB_CD.png");
    QImage picture(QString::fromStdString(path.string()));
    EXPECT_EQ(picture.width(), backend->Window()->width());
    fs::remove(path);
    // The switch holds for the whole process, so it is turned off again for the tests that follow.
    QStandardPaths::setTestModeEnabled(false);
}

// Ten passes, two sizes by five languages, through one window and one world. Each pass loads the
// home scene afresh and closes each popup before opening the next, so a step added in between must
// leave the screen as it found it.
TEST_F(ScreenShotsTest, HomePopupsAndTheListInThreeLanguagesAndTwoSizes) {
    // A room to join by id, and public rooms for the list: one busy, one quiet, one in a game.
    auto& host = world.AddDevice("host");
    const std::string roomId = testing::CreateRoom(world, host, "Hostess", true);
    for (const auto& [id, players, inGame] :
         {std::tuple{"FJORD7", 10, false}, std::tuple{"RAVEN2", 6, true},
          std::tuple{"EMBER3", 3, false}}) {
        model::Room room;
        room.RoomId = id;
        room.Players.emplace();
        for (int i = 0; i < players; ++i) {
            // The seat number is added to the room id, which keeps player ids apart between rooms:
            // "FJORD70", "RAVEN20". The first player becomes the owner below.
            room.Players->push_back(
                {"Eirik" + std::to_string(i), std::string(id) + std::to_string(i), true, i == 0});
        }
        room.RoomOwner = room.Players->front();
        // The player counts differ, so the creation values do too: 6000, 3600 and 1800 above the
        // base.
        room.CreatedAt = 1767042300 + players * 600;
        room.Version = 11;
        room.InGame = inGame;
        room.Options["Public"] = true;
        testing::PutDocument(world, id, model::ToJson(room).as_object());
    }
    // A game that has ended, its table not yet back in the lobby.
    model::Room ended = model::testing::RoomBuilder(5).Skips(1, 5).Build();
    ended.RoomId = "DONE55";
    ended.Options["Public"] = true;
    testing::PutDocument(world, ended.RoomId, model::ToJson(ended).as_object());
    // The operators' announcement, for the ticker along the top edge.
    world.Backend().Tree().Set(
        "announcements",
        boost::json::object{
            {"id", 4},
            {"text", "Midwinter"},
            {"default_text", "The midwinter feast opens on Friday: ten seats at every table"},
            {"local_text",
             boost::json::object{
                 {"en", "The midwinter feast opens on Friday: ten seats at every table"},
                 {"ar", "يبدأ عيد منتصف الشتاء يوم الجمعة: عشرة مقاعد على كل طاولة"},
                 {"ko", "한겨울 잔치가 금요일에 열립니다: 모든 탁자에 열 자리"},
                 {"de", "Das Mittwinterfest beginnt am Freitag: zehn Plätze an jedem Tisch"},
                 {"ru",
                  "Праздник середины зимы начинается в пятницу: десять мест за каждым столом"}}}});

    for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{844, 390}}) {
        Resize(width, height);
        // German and Russian run longest: their labels must shrink to fit, not be cut.
        for (const char* code : {"en", "ar", "ko", "de", "ru"}) {
            SCOPED_TRACE(std::string(code) + " " + size_);
            Language(code);
            // Reset before the scene loads, so that the terms come up in each pass although the
            // one before accepted them.
            prefs->SetInt("newUserWelcome", 0);
            Open("GameCreate");
            Shoot(Name("home-eula"));
            Get("isEulaChecked").UserToggle(true);
            Click("eulaDoneButton");
            Shoot(Name("home"));

            Click("buttonCreateGame");
            // Two letters are below the shortest name allowed, three, so Done creates no room and
            // the popup stays open for its picture.
            Get("inputPlayerName").Type("Al");
            Click("buttonDone");
            Shoot(Name("home-create"));
            CloseWithBackground();

            // A wrong id sent with Enter from the focused field: the reason shows under the
            // field while it keeps the focus (a placeholder would be hidden then).
            QQuickItem* field = ItemNamed(backend->Window()->contentItem(), "inputRoomId");
            ASSERT_NE(field, nullptr);
            field->forceActiveFocus();
            Get("inputRoomId").Type("ab");
            // Brings the typed text to the drawn field before the real key event reaches it.
            backend->Sync();
            PressKey(Qt::Key_Return);
            EXPECT_EQ(backend->Window()->activeFocusItem(), field) << "the field keeps the focus";
            EXPECT_FALSE(Get("roomIdErrorMsg").Text().empty());
            EXPECT_TRUE(Get("roomIdErrorMsg").ActiveInHierarchy());
            // The refused id stays in the field for the player to correct.
            EXPECT_EQ(Get("inputRoomId").Text(), "ab");
            Shoot(Name("home-roomid-error"));
            Get("inputRoomId").Type(roomId);
            Click("buttonJoin");
            // Joining by id has to look the room up first, so the popup does not open within the
            // click and has to be waited for.
            ASSERT_TRUE(FramesUntil([&] { return Get("popUpJoinRoom").ActiveSelf(); }));
            Shoot(Name("home-join"));
            CloseWithBackground();

            Click("buttonCredits");
            Shoot(Name("home-credits"));
            CloseWithBackground();
            Click("buttonHelp");
            Shoot(Name("home-help1"));
            Click("rightArrow");
            Shoot(Name("home-help2"));
            CloseWithBackground();
            // The switch shows the installation's choice once the push client has registered.
            ASSERT_TRUE(FramesUntil(
                [&] { return app::PushNotifications::Instance(device)->NotificationsEnabled(); }));
            Click("buttonSettings");
            EXPECT_TRUE(Get("isNotificationsOn").IsOn());
            Shoot(Name("home-settings"));
            CloseWithBackground();
            Click("Exit");
            Shoot(Name("home-exit"));
            CloseWithBackground();
            // A desktop shares through the clipboard and says so, in the language.
            Click("buttonShare");
            Frames(0.2);
            Shoot(Name("home-share"));
            EXPECT_FALSE(backend->notice().isEmpty()) << "sharing tells the player what happened";
            SettleQt(3100);  // gone before the next picture

            // The language drop-down, opened as a player opens it: a tap gives it the focus
            // and the space key opens its list.
            TapDesign(lang_ == "ar" ? 1280 - 1128 : 1128, 52);
            PressKey(Qt::Key_Space);
            Shoot(Name("home-languages"));
            // Escape shuts the list without a choice, which the next line confirms: the locale is
            // still the one of this pass.
            PressKey(Qt::Key_Escape);
            EXPECT_EQ(package->SelectedLocale().code, code);

            Click("findRoom");
            // Waits for the new scene as well as for its loading text to clear. Get is not used
            // here, since it takes for granted that a scene is loaded and that it has the element.
            ASSERT_TRUE(FramesUntil([&] {
                auto* scene = backend->GetEngine().CurrentScene();
                return scene && scene->Name() == "MatchMaking" &&
                       scene->Get("roomLoading").Text().empty();
            }));
            Shoot(Name("list"));
            for (const auto& row : Get("roomContainer").Children()) {
                // Rows are found by room id, not by position, so the order of the list does not
                // matter. At looks inside the row, where each row has elements of the same names.
                if (row->ActiveSelf() && row->At("RoomId").Text() == "FJORD7") {
                    ASSERT_TRUE(row->At("JoinButton").Click());
                }
            }
            // This name is long enough, so the error waited for concerns the room: FJORD7 already
            // seats ten.
            Get("inputJoinPlayerName").Type("Ragna");
            Click("buttonJoinDone");
            ASSERT_TRUE(FramesUntil([&] { return !Get("nameErrorMsgJoin").Text().empty(); }));
            Shoot(Name("list-join-full"));
            Click("buttonOR");
            Frames(0.9);
        }
    }

    // The update popup, offered for this platform.
    world.Backend().Tree().Set("update/LinuxPlayer",
                               boost::json::object{{"current", 12}, {"available", true}});
    // The loop ended at 844 x 390 in Russian, so size and language are set back before the scene
    // loads. The update was stored only after the loop, which keeps its popup out of the earlier
    // pictures.
    Resize(1280, 720);
    Language("en");
    Open("GameCreate");
    ASSERT_TRUE(FramesUntil([&] { return Get("UpdatePopup").ActiveSelf(); }));
    Shoot(Name("home-update"));
}

// Builds a device of its own instead of using the fixture, because here the dependency check must
// answer that the services are unreachable, and the locale must be set before the first scene
// loads.
TEST(StartUpShotTest, AFailedCheckShowsItsErrorAndRetryInTheLanguage) {
    fs::path prefsDir = FreshDir(ScreenshotDir() / "valskarn-startup-prefs");
    auto assets = engine::DefaultAssetsDir();
    app::AppDevice phone({.Name = "startup",
                          .Log = std::make_shared<MemoryLogSink>(),
                          .PreferencesFile = prefsDir / "preferences.json",
                          .LabelsDir = assets / "labels",
                          .SystemLanguage = "en"});
    auto& device = phone.Device();
    auto package = phone.Localisation();
    package->SetSelectedLocale("ar");
    QtBackend backend(device, assets);
    backend.SetRightToLeft(true);
    app::RegisterAppControllers(
        backend.GetEngine().Controllers(),
        {[] { return MakeCompletedTask(platform::DependencyStatus::Unreachable); }, {}, package});
    app::LabelConnection labels(backend.GetEngine(), package);
    backend.GetEngine().LoadScene(app::StartupScene);
    backend.Show();
    // A few frames for the result of the check to reach the scene and show its error.
    for (int i = 0; i < 4; ++i) {
        backend.StepFrame(0.05);
    }
    engine::Scene& scene = *backend.GetEngine().CurrentScene();
    EXPECT_TRUE(scene.Get("RetryButton").ActiveInHierarchy());
    // The Arabic text shows that the label connection already works on the start-up scene, before
    // the home screen can open.
    EXPECT_EQ(scene.Get("RetryButton").Text(), "إعادة المحاولة");
    SettleQt(450);
    QImage picture = backend.Window()->grabWindow();
    // Written out by hand in the same pattern as the fixture's names, so this picture joins the
    // Arabic contact sheet for 1280x720.
    fs::path file = ScreenshotDir() / "valskarn-startup-error-ar-1280x720.png";
    EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
    fs::remove_all(prefsDir);
}

}  // namespace
}  // namespace valskarn::frontend

int main(int argc, char** argv) {
    return valskarn::frontend::RunOffscreenTests(argc, argv);
}
