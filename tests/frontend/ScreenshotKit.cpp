#include "ScreenshotKit.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QThread>
#include <cstdlib>

#include "frontend/Fonts.hpp"

namespace valskarn::frontend {

std::filesystem::path ScreenshotDir() {
    const char* dir = std::getenv("VALSKARN_SCREENSHOTS");
    return dir != nullptr && *dir ? std::filesystem::path(dir)
                                  : std::filesystem::temp_directory_path();
}

bool StepUntil(const std::function<bool()>& done, const std::function<void()>& step) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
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

int RunOffscreenTests(int argc, char** argv) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle("Basic");
    LoadNotoFonts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace valskarn::frontend
