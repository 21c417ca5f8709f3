// Draws the start-up scene and the home scene in Arabic and Korean in an offscreen window and
// writes each picture to a PNG, so that a person can check the shaping of the texts.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QThread>
#include <filesystem>

#include "ScreenshotKit.hpp"
#include "app/Localisation.hpp"
#include "app/screens/AppControllers.hpp"
#include "app/screens/LabelConnection.hpp"
#include "app/screens/LanguageChoice.hpp"
#include "engine/Layout.hpp"
#include "frontend/Fonts.hpp"
#include "frontend/QtBackend.hpp"

namespace valskarn::frontend {
namespace {

namespace fs = std::filesystem;

// Only Qt's events run while this waits; the engine is not stepped. A caller that changed
// something therefore calls StepFrame first, or the picture may miss the change.
QImage Shoot(QtBackend& backend, const std::string& name) {
    SettleQt(700);
    QImage picture = backend.Window()->grabWindow();
    fs::path file = ScreenshotDir() / (name + ".png");
    EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
    std::cout << "screenshot: " << file.string() << '\n';
    return picture;
}

// How many pixels of the picture are light enough to be text on the dark scene.
int BrightPixels(const QImage& picture, QRect area) {
    int bright = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence `<=`: a top of 380
    // and a height of 100 cover rows 380 to 479. The area has to lie within the picture, as
    // QImage::pixel gives no usable value outside it.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (qGray(picture.pixel(x, y)) > 180) {
                ++bright;
            }
        }
    }
    return bright;
}

TEST(FrontendSmokeTest, DrawsStartUpAndHomeScenesInArabicAndKorean) {
    fs::path prefsDir = FreshDir(ScreenshotDir() / "valskarn-frontend-prefs");
    auto assets = engine::DefaultAssetsDir();
    app::AppDevice phone({.Name = "screens",
                          .Log = std::make_shared<MemoryLogSink>(),
                          .PreferencesFile = prefsDir / "preferences.json",
                          .LabelsDir = assets / "labels",
                          .SystemLanguage = "en"});
    auto& device = phone.Device();
    auto package = phone.Localisation();

    QtBackend backend(device, assets);
    TaskCompletionSource<platform::DependencyStatus> check;  // answered after the first picture
    app::RegisterAppControllers(backend.GetEngine().Controllers(),
                                {[check] { return check.GetTask(); }, {}, package});
    app::LabelConnection labels(backend.GetEngine(), package);
    backend.GetEngine().LoadScene(app::StartupScene);
    backend.Show();
    ASSERT_NE(backend.Window(), nullptr);
    backend.StepFrame(0.05);

    QImage splash = Shoot(backend, "valskarn-splash");
    EXPECT_EQ(splash.width(), 1280);
    // The area holds 800 x 100 = 80,000 pixels, so 200 bright ones are a quarter of a percent.
    // That tells drawn text from an empty background but not which text it is, which is left to
    // the eye.
    EXPECT_GT(BrightPixels(splash, QRect(240, 380, 800, 100)), 200) << "the title is drawn";

    check.TrySetResult(platform::DependencyStatus::Available);

    while (backend.GetEngine().CurrentSceneName() != "GameCreate") {
        // This limit is engine time, not the clock: at 0.05 s a frame, the loop gives up after
        // about 100 frames. The early return skips the removal at the end of the test, and the
        // next run's FreshDir clears what stays behind.
        ASSERT_LT(backend.GetEngine().Time(), 5.0);
        backend.StepFrame(0.05);
    }
    auto* choice = backend.GetEngine().FindController<app::localisation>();
    ASSERT_NE(choice, nullptr);

    engine::Element& dropdown = backend.GetEngine().CurrentScene()->Get(choice->DropdownName);
    // The numbers are positions in the dropdown's list. If its order changes, the check of the
    // selected locale's code fails, so a picture is not silently taken in the wrong language.
    for (const auto& [code, index] : {std::pair{"ar", 7}, std::pair{"ko", 5}}) {
        ASSERT_TRUE(dropdown.UserChoose(index));
        EXPECT_EQ(package->SelectedLocale().code, code);
        backend.StepFrame(0.05);
        QImage home = Shoot(backend, std::string("valskarn-home-") + code);
        EXPECT_GT(BrightPixels(home, QRect(20, 360, 480, 90)), 300) << code << " the title";
    }
    fs::remove_all(prefsDir);
}

}  // namespace
}  // namespace valskarn::frontend

int main(int argc, char** argv) {
    // The result of RUN_ALL_TESTS becomes the exit code, so a failed check makes the program
    // itself fail.
    return valskarn::frontend::RunOffscreenTests(argc, argv);
}
