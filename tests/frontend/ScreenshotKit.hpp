#pragma once
// What every offscreen screenshot test needs: where the pictures go, a way to let the QML catch
// up, and a main that renders in software without a display.

#include <filesystem>
#include <functional>

namespace valskarn::frontend {

// VALSKARN_SCREENSHOTS when set (the build folder, from CTest), else the temporary folder.
std::filesystem::path ScreenshotDir();

// Runs Qt's events for `ms` milliseconds, so that bindings settle and fades and slides finish.
void SettleQt(int ms);

// Runs `step` until `done` holds, for at most ten seconds of the clock; false if it never did.
bool StepUntil(const std::function<bool()>& done, const std::function<void()>& step);

// The test program's main: a software-rendered Qt application with the Basic style and the Noto
// fonts, then every test.
int RunOffscreenTests(int argc, char** argv);

}  // namespace valskarn::frontend
