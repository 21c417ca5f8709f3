// The small help components on a scene of their own: the round board's tooltips, the music
// control and the credits control.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/PrefsStore.hpp"
#include "app/screens/HelpToolTips.hpp"
#include "app/screens/MusicSwitch.hpp"
#include "engine/Headless.hpp"
#include "support/ScratchDir.hpp"

namespace valskarn::app {
namespace {

namespace fs = std::filesystem;

// The tests and the handlers meet through these element names, so "ToopTipMessage" must keep its
// spelling. The tooltip and the rectangle start inactive and IsFadeP2 starts true, which lets the
// tests see a press change them.
constexpr const char* BoardLayout = R"({"name": "Board", "root": {"name": "Canvas", "children": [
  {"name": "minFails", "kind": "button"}, {"name": "voteCycle", "kind": "button"},
  {"name": "skipCycle", "kind": "button"}, {"name": "playerCount", "kind": "button"},
  {"name": "opacityRectangle", "kind": "button", "active": false},
  {"name": "ToolTipComp", "active": false, "children": [{"name": "ToopTipMessage", "kind": "text"}]},
  {"name": "buttonSound", "kind": "button", "children": [
    {"name": "soundOnImage", "kind": "image"}, {"name": "soundOffImage", "kind": "image"}]},
  {"name": "audioSource", "kind": "audio", "clip": "valskarn-theme"},
  {"name": "buttonCredits", "kind": "button"},
  {"name": "animatorCreditsPopup", "flags": {"IsFadeP2": true}}
]}})";

// SetUp prepares the scene file and the preferences but opens nothing: each test first stores the
// settings it needs and then calls Open, because the handlers take them up as the scene opens.
struct HelpAndMusicTest : ::testing::Test {
    valskarn::testing::ScratchDir dir{"valskarn-help"};
    std::shared_ptr<MemoryLogSink> log = std::make_shared<MemoryLogSink>();
    DeviceContext device{"phone", log};
    std::shared_ptr<PrefsStore> prefs;
    std::unique_ptr<engine::HeadlessApp> app;

    void SetUp() override {
        fs::create_directories(dir / "assets" / "scenes");
        // The temporary stream closes the file at the end of this statement, so the layout is
        // fully written before a scene is loaded from it.
        std::ofstream(dir / "assets" / "scenes" / "Board.json") << BoardLayout;
        prefs = std::make_shared<PrefsStore>(dir / "preferences.json");
        device.Set(prefs);
    }
    void TearDown() override { app.reset(); }
    void Open() {
        // In a test that opens twice, the new app is built before the assignment destroys the old
        // one, so both share the device for a moment.
        app = std::make_unique<engine::HeadlessApp>(device, dir / "assets");
        app->Controllers().Register<HelpToolTipHandler>("Board");
        app->Controllers().Register<musicHandlerScript>("Board");
        app->Controllers().Register<fadeInOutScript>("Board");
        app->Open("Board");
    }
    const std::string& ToolTip() { return app->Get("ToopTipMessage").Text(); }
};

TEST_F(HelpAndMusicTest, EachCounterExplainsItselfInTheLanguage) {
    prefs->SetString(PrefKeys::SelectedLocale, "it");
    Open();
    ASSERT_TRUE(app->Click("minFails"));
    EXPECT_TRUE(app->Get("ToolTipComp").ActiveSelf());
    EXPECT_TRUE(app->Get("opacityRectangle").ActiveSelf());
    EXPECT_EQ(ToolTip(),
              "Se questo numero di guerrieri tradisce, i difensori di Valskarn perdono la "
              "battaglia.");
    // The rectangle acts as the way out of the tooltip: pressing it empties the text and hides
    // both elements.
    ASSERT_TRUE(app->Click("opacityRectangle"));
    EXPECT_EQ(ToolTip(), "") << "the next tooltip shows only its own text";
    EXPECT_FALSE(app->Get("ToolTipComp").ActiveSelf());
    EXPECT_FALSE(app->Get("opacityRectangle").ActiveSelf());
}

TEST_F(HelpAndMusicTest, OtherLanguagesGetEnglishAndUnknownKeysNothing) {
    // An empty code means that nothing was chosen, and "pt" is a language without tooltips of its
    // own; both end in English.
    for (const char* code : {"", "pt"}) {
        prefs->SetString(PrefKeys::SelectedLocale, code);
        Open();
        app->Click("skipCycle");
        EXPECT_EQ(ToolTip().substr(0, 34), "When the team selected by the Elde") << code;
    }
    EXPECT_EQ(ToolTipText("roundBoard", "en"), "");
    // substr counts bytes, and the Korean text opens with eight ASCII letters, so the cut does not
    // fall inside a Korean character.
    EXPECT_EQ(ToolTipText("playerCount", "ko").substr(0, 8), "Valskarn");
}

TEST_F(HelpAndMusicTest, TheMusicControlStartsFromTheStoredSettingAndSavesEachPress) {
    // The setting says that music is off, so 1 means silence and 0 means sound.
    prefs->SetInt(PrefKeys::MusicOff, 1);
    Open();
    EXPECT_FALSE(app->Get("audioSource").IsPlaying());
    EXPECT_TRUE(app->Get("soundOffImage").ActiveSelf());
    EXPECT_FALSE(app->Get("soundOnImage").ActiveSelf());
    app->Click("buttonSound");
    EXPECT_TRUE(app->Get("audioSource").IsPlaying());
    // A second store reads the file afresh, which proves that the press reached the disk and not
    // just the store in memory.
    EXPECT_EQ(PrefsStore(prefs->File()).GetInt(PrefKeys::MusicOff), 0);
    app->Click("buttonSound");
    EXPECT_FALSE(app->Get("audioSource").IsPlaying());
    EXPECT_EQ(PrefsStore(prefs->File()).GetInt(PrefKeys::MusicOff), 1);
}

TEST_F(HelpAndMusicTest, AMusicSettingThatCannotBeReadLeavesTheMusicOn) {
    // Text under a key that is read as a number makes the read fail. The scene must still open,
    // with the music playing and the failure logged.
    prefs->SetString(PrefKeys::MusicOff, "loud");
    Open();
    EXPECT_TRUE(app->Get("audioSource").IsPlaying());
    EXPECT_TRUE(log->Contains(LogLevel::Error, "Could not read the music setting"));
}

TEST_F(HelpAndMusicTest, TheCreditsControlShowsTheCreditsFromTheStart) {
    Open();
    app->Click("buttonCredits");
    // The layout sets this flag to true, so finding it false shows that the press cleared it.
    EXPECT_FALSE(app->Get("animatorCreditsPopup").Flag("IsFadeP2"));
}

}  // namespace
}  // namespace valskarn::app
