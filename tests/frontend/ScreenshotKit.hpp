#pragma once
// What every offscreen screenshot test needs: where the pictures go, a way to let the QML catch
// up, and a main that renders in software without a display; and the table screen opened in such
// a window, for the tests that draw it.

#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/Localisation.hpp"
#include "app/PrefsStore.hpp"
#include "app/screens/LabelConnection.hpp"
#include "frontend/QtBackend.hpp"
#include "model/RoomBuilder.hpp"
#include "rooms/RoomTestKit.hpp"

namespace valskarn::frontend {

// VALSKARN_SCREENSHOTS when set (the build folder, from CTest), else the temporary folder.
std::filesystem::path ScreenshotDir();

// Runs Qt's events for `ms` milliseconds, so that bindings settle and fades and slides finish.
void SettleQt(int ms);

// `dir`, emptied: a run never starts on what an earlier one left.
std::filesystem::path FreshDir(std::filesystem::path dir);

// Runs `step` until `done` holds, for at most ten seconds of the clock; false if it never did.
bool StepUntil(const std::function<bool()>& done, const std::function<void()>& step);

// The test program's main: a software-rendered Qt application with the Basic style and the Noto
// fonts, then every test.
int RunOffscreenTests(int argc, char** argv);

// The table screen in an offscreen window, opened as the app opens it: a host's room ("HOST") on
// an in-process server, joined by the local device as "LOCAL", a returning player so that the
// first-game help stays shut; the table's and the voice controls' controllers registered.
class TableScreenshotTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Shows the table in a window, in English. A voice manager, if the test wants its own, is
    // installed on `local` before.
    void OpenTable();
    // The table afresh in `language`, mirrored for Arabic as the app does (the screen and the
    // voice controls read the language as they open).
    void Reopen(const std::string& language);
    // Puts `room` in the store as this room, the local device playing `as` and the host u0, the
    // players named as people would name themselves; then lets the table draw it.
    void Show(model::testing::RoomBuilder room, const std::string& as);

    // Serves the devices and draws frames for `seconds` of the clock.
    void Frames(double seconds);
    // Draws frames until `done`, for at most ten seconds; false if it never held.
    bool FramesUntil(const std::function<bool()>& done);
    engine::Element& Element(std::string_view path);
    // Lets fades finish, then writes the window to ScreenshotDir()/<name>.png.
    QImage Shoot(const std::string& name);

    std::filesystem::path prefsDir;
    valskarn::testing::TestWorld world;
    DeviceContext* host = nullptr;
    DeviceContext* local = nullptr;
    std::string roomId, hostId, localId;
    std::shared_ptr<app::PrefsStore> prefs;
    std::shared_ptr<app::LocalisationPackage> package;
    std::unique_ptr<QtBackend> backend;
    std::unique_ptr<app::LabelConnection> labels;
};

}  // namespace valskarn::frontend
