/*
 * Runs Qt Quick tests with the software renderer and drives a table screen from room data to PNG.
 * SetUp builds a world with a host and a local device in one room. OpenTable then puts a window on
 * the local device, and Show, Reopen, FramesUntil and Shoot need that window because they all go
 * through the backend. Show writes a room document into the world, and Frames carries it to the
 * devices and onto the screen. Waiting is measured on the real clock, while the engine moves in
 * fixed steps.
 */
#include "ScreenshotKit.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QThread>
#include <boost/json.hpp>
#include <cstdlib>
#include <iostream>

#include "engine/Layout.hpp"
#include "frontend/Fonts.hpp"
#include "table/RealTimeGamePlayManager.hpp"
#include "table/TableFlow.hpp"

namespace valskarn::frontend {

namespace fs = std::filesystem;

std::filesystem::path ScreenshotDir() {
    const char* dir = std::getenv("VALSKARN_SCREENSHOTS");
    // A variable that is set but empty counts as unset; an empty path would put the pictures in
    // the working directory.
    return dir != nullptr && *dir ? std::filesystem::path(dir)
                                  : std::filesystem::temp_directory_path();
}

bool StepUntil(const std::function<bool()>& done, const std::function<void()>& step) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // The limit is looked at only between steps, so a step that blocks is not cut short. Since
        // `done` is asked first, a condition that already holds returns true without running
        // `step`.
        if (timer.elapsed() > 10000) {
            return false;
        }
        step();
    }
    return true;
}

void SettleQt(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

std::filesystem::path FreshDir(std::filesystem::path dir) {
    // Removes the folder itself and does not create it again; a path that does not exist is no
    // error.
    std::filesystem::remove_all(dir);
    return dir;
}

int RunOffscreenTests(int argc, char** argv) {
    // Qt takes the graphics API only before the first window exists, and the style only before any
    // Controls QML is loaded, so both are set ahead of the tests.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle("Basic");
    LoadNotoFonts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

void Replace(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // replaced again without end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

void TableScreenshotTest::SetUp() {
    // One folder per fixture: the screenshot programs run side by side in the same build folder.
    const std::string suite =
        ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    prefsDir = ScreenshotDir() / ("valskarn-" + suite + "-prefs");
    fs::remove_all(prefsDir);
    host = &world.AddDevice("host");
    roomId = valskarn::testing::CreateRoom(world, *host, "HOST");
    hostId = valskarn::testing::Rooms(*host)->userId();
    local = &world.AddDevice("local", {.PreferencesFile = prefsDir / "preferences.json",
                                       .LabelsDir = engine::DefaultAssetsDir() / "labels",
                                       .SystemLanguage = "en"});
    prefs = app::PrefsStore::Instance(*local);
    prefs->SetInt(app::PrefKeys::NewUser, 1);
    package = world.AppDeviceOf(*local).Localisation();
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
    ASSERT_EQ(valskarn::testing::Join(world, *local, roomId, "LOCAL"),
              model::RoomJoinStatus::SUCCESS);
    localId = valskarn::testing::Rooms(*local)->userId();
}

void TableScreenshotTest::TearDown() {
    fs::remove_all(prefsDir);
}

void TableScreenshotTest::OpenTable() {
    backend = std::make_unique<QtBackend>(*local, engine::DefaultAssetsDir());
    table::RegisterTableControllers(backend->GetEngine().Controllers());
    table::RegisterTableVoiceControls(backend->GetEngine().Controllers());
    labels = std::make_unique<app::LabelConnection>(backend->GetEngine(), package);
    backend->GetEngine().LoadScene(table::SceneName);
    backend->Show();
    // ASSERT leaves only this function, so a test has to wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_NE(backend->Window(), nullptr);
    Frames(0.3);
}

void TableScreenshotTest::Reopen(const std::string& language) {
    package->SetSelectedLocale(language);
    backend->SetRightToLeft(language == "ar");
    auto* screen = backend->GetEngine().FindController<table::RealTimeGamePlayManager>();
    ASSERT_NE(screen, nullptr);
    screen->reloadTable();
    Frames(0.5);
}

void TableScreenshotTest::Show(model::testing::RoomBuilder room, const std::string& as) {
    std::string text = boost::json::serialize(model::ToJson(room.Build()));
    // Ids are swapped in the JSON text, which reaches object keys and values alike; the quotes
    // keep "u1" from matching inside a longer id. With `as` "u2", u2 becomes the local id and u0
    // the host's; with `as` "u0", the local device takes that seat and the host gets none.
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

void TableScreenshotTest::Frames(double seconds) {
    QElapsedTimer timer;
    timer.start();
    // Each pass moves the engine 0.05 s but sleeps only about 10 ms, so engine time can run ahead
    // of the clock: Frames(0.3) makes up to about 30 passes, or 1.5 s of engine time.
    while (timer.elapsed() < seconds * 1000) {
        world.PumpAll();
        backend->StepFrame(0.05);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

bool TableScreenshotTest::FramesUntil(const std::function<bool()>& done) {
    return StepUntil(done, [&] { Frames(0.05); });
}

engine::Element& TableScreenshotTest::Element(std::string_view path) {
    return backend->GetEngine().CurrentScene()->Get(path);
}

QImage TableScreenshotTest::Shoot(const std::string& name) {
    Frames(0.6);
    QImage picture = backend->Window()->grabWindow();
    const fs::path file = ScreenshotDir() / (name + ".png");
    EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
    std::cout << "screenshot: " << file.string() << '\n';
    return picture;
}

}  // namespace valskarn::frontend
