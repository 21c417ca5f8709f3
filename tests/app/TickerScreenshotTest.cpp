// Draws the announcement ticker offscreen in English, Arabic and Korean and writes each picture
// to a PNG (VALSKARN_SCREENSHOTS, else the temporary folder), so that a person can check the
// shaping; the test checks that the line is drawn and moves.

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

#include "app/screens/AnnouncementHandler.hpp"
#include "engine/Layout.hpp"
#include "frontend/Fonts.hpp"
#include "frontend/QtBackend.hpp"
#include "frontend/ScreenshotKit.hpp"
#include "server/Backend.hpp"
#include "support/TestWorld.hpp"

namespace valskarn::app {
namespace {

namespace fs = std::filesystem;

// Pixels of the ticker's row that differ from the row's first pixel: drawn text.
int InkInRow(const QImage& picture) {
    int ink = 0;
    // Takes pixel (0, 690) as the empty background, so the count means something only while no
    // text covers that spot. The band runs from y 665 to 714, 50 lines, and the picture has to be
    // at least 715 high.
    const auto background = picture.pixel(0, 690);
    for (int y = 665; y < 715; ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            ink += picture.pixel(x, y) != background ? 1 : 0;
        }
    }
    return ink;
}

TEST(TickerScreenshotTest, DrawsTheTickerInEnglishArabicAndKorean) {
    testing::TestWorld world;
    DeviceContext& device = world.AddDevice("screens");
    world.Backend().Tree().Set(
        "announcements",
        boost::json::object{
            {"id", 3},
            {"text", "Season two"},
            {"default_text", "Season two begins on Friday"},
            {"local_text", boost::json::object{{"en", "Season two begins on Friday"},
                                               {"ar", "يبدأ الموسم الثاني يوم الجمعة"},
                                               {"ko", "시즌 2가 금요일에 시작됩니다"}}}});
    const fs::path prefsDir = frontend::ScreenshotDir() / "valskarn-ticker-prefs";
    // Begins with an empty folder, so preferences left by an earlier run cannot affect this one.
    fs::remove_all(prefsDir);
    auto prefs = std::make_shared<PrefsStore>(prefsDir / "preferences.json");
    auto package =
        std::make_shared<LocalisationPackage>(engine::DefaultAssetsDir() / "labels", prefs, "en");
    package->Initialise();

    for (const char* code : {"en", "ar", "ko"}) {
        SCOPED_TRACE(code);
        prefs->SetString(PrefKeys::SelectedLocale, code);
        // A new backend for each language starts the scene afresh, while the device, preferences
        // and label package are shared and just the locale changes.
        frontend::QtBackend backend(device, fs::path(VALSKARN_TEST_FIXTURES));
        backend.GetEngine().Controllers().Register("Ticker", [&](engine::Engine& engine) {
            return std::make_unique<AnnouncementHandler>(engine, package, prefs);
        });
        backend.GetEngine().LoadScene("Ticker");
        backend.Show();
        ASSERT_NE(backend.Window(), nullptr);
        AnnouncementHandler* handler = nullptr;
        // Allows up to 500 frames of 0.01, five seconds of engine time. The world is pumped
        // between frames so that the server's answers can arrive, and the handler is looked up
        // anew each time because it is null until the controller exists.
        for (int frame = 0; frame < 500 && !(handler && handler->AnnouncementRead()); ++frame) {
            backend.StepFrame(0.01);
            world.PumpAll();
            handler = backend.GetEngine().FindController<AnnouncementHandler>();
        }
        ASSERT_TRUE(handler && handler->AnnouncementRead());
        // Far enough along that the line has entered the screen.
        for (int frame = 0; frame < 40; ++frame) {
            backend.StepFrame(0.05);
        }
        frontend::SettleQt(300);
        const QImage first = backend.Window()->grabWindow();
        const auto file =
            frontend::ScreenshotDir() / (std::string("valskarn-ticker-") + code + ".png");
        EXPECT_TRUE(first.save(QString::fromStdString(file.string())));
        std::cout << "screenshot: " << file.string() << '\n';
        // A line that is still outside the picture, or has no glyphs, leaves the band in one
        // colour and the count near zero.
        EXPECT_GT(InkInRow(first), 300) << "the line is drawn";

        backend.StepFrame(0.5);
        frontend::SettleQt(300);
        // Compares the whole window with the picture taken half a second of engine time earlier.
        EXPECT_NE(backend.Window()->grabWindow(), first) << "the line moves";
    }
    // A failed ASSERT returns before this line; the removal at the start covers that on the next
    // run.
    fs::remove_all(prefsDir);
}

}  // namespace
}  // namespace valskarn::app

// Replaces gtest's stock main, because the tests need Qt set up for offscreen drawing before they
// run.
int main(int argc, char** argv) {
    return valskarn::frontend::RunOffscreenTests(argc, argv);
}
