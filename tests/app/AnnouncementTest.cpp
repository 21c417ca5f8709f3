/*
 * Tests the announcement ticker at two levels: parsing and language choice as plain calls over
 * JSON records, then the handler running on a headless scene. In the scene tests a record goes
 * into the in-process backend's tree, a language may be stored in the preferences, and opening the
 * scene makes the handler read both. The order matters, because a record published after the
 * reading is not shown until the screen opens again. The scrolling tests then step the app by
 * fixed amounts of time and follow the position of the line.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "app/AnnouncementOperations.hpp"
#include "app/screens/AnnouncementHandler.hpp"
#include "engine/Headless.hpp"
#include "server/Backend.hpp"
#include "support/ScratchDir.hpp"
#include "support/TestWorld.hpp"

namespace valskarn::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The "text" field differs from "default_text", so a parser that read the wrong one would fail the
// cases below. The default is a json::value rather than a string, which lets a case pass an array
// or an oversized text.
json::value Record(json::object local, json::value defaultText = "Welcome to Valskarn") {
    return json::object{{"id", 7},
                        {"text", "plain"},
                        {"default_text", std::move(defaultText)},
                        {"local_text", std::move(local)}};
}

TEST(AnnouncementTextTest, PicksTheLanguageByExactCodeElseTheDefault) {
    const json::object local = {
        {"en", "Season two"}, {"fr", "Saison deux"}, {"ar", "الموسم الثاني"}, {"ko", nullptr}};
    // One byte over the limit, the shortest text that must be refused. As a translation it gives
    // way to the default; as the default itself it leaves an empty string.
    const std::string huge(MaxAnnouncementTextBytes + 1, 'x');
    struct Case {
        const char* name;
        json::value record;
        const char* local;
        std::string expected;
    } cases[] = {
        {"English", Record(local), "en", "Season two"},
        {"French", Record(local), "fr", "Saison deux"},
        {"Arabic", Record(local), "ar", "الموسم الثاني"},
        {"null Korean falls back", Record(local), "ko", "Welcome to Valskarn"},
        {"missing German falls back", Record(local), "de", "Welcome to Valskarn"},
        {"no stored code is not English", Record(local), "", "Welcome to Valskarn"},
        {"a language outside the eight", Record({{"pt", "Olá"}}), "pt", "Welcome to Valskarn"},
        {"code case matters", Record(local), "EN", "Welcome to Valskarn"},
        {"text of the wrong type", Record({{"ru", 5}}), "ru", "Welcome to Valskarn"},
        {"huge text", Record({{"es", huge}}), "es", "Welcome to Valskarn"},
        {"huge default", Record({}, json::string(huge)), "es", ""},
        {"default of the wrong type", Record({}, json::array{}), "en", ""},
        {"local_text not a map",
         json::object{{"default_text", "Hi"}, {"local_text", "en"}, {"id", "seven"}}, "en", "Hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AnnouncementTextFor(ParseAnnouncement(c.record), c.local), c.expected);
    }
    // Only a record that is no object at all is refused with an exception. Inside an object a bad
    // field costs just that field, as the "seven" id in the last case shows.
    EXPECT_THROW(ParseAnnouncement(json::value("just text")), std::invalid_argument);
    EXPECT_EQ(ParseAnnouncement(Record(local)).id, 7);
}

// The ticker on a small scene of its own, reading over the in-process client.
struct TickerTest : ::testing::Test {
    testing::TestWorld world;
    DeviceContext& device = world.AddDevice("phone");
    testing::ScratchDir dir{"valskarn-ticker"};
    std::shared_ptr<PrefsStore> prefs;
    std::shared_ptr<LocalisationPackage> package;
    // Declared last and so destroyed first, while the world, the preferences and the package that
    // its handler uses still exist.
    std::unique_ptr<engine::HeadlessApp> app;

    void SetUp() override {
        prefs = std::make_shared<PrefsStore>(dir / "preferences.json");
        package =
            std::make_shared<LocalisationPackage>(engine::DefaultAssetsDir() / "labels", prefs, "");
        package->Initialise();
        app = std::make_unique<engine::HeadlessApp>(device, fs::path(VALSKARN_TEST_FIXTURES));
        app->Controllers().Register("Ticker", [this](engine::Engine& engine) {
            return std::make_unique<AnnouncementHandler>(engine, package, prefs);
        });
    }

    void Publish(json::value record) { world.Backend().Tree().Set("announcements", record); }
    // The record arrives while the world is pumped, not within Open, so the app is stepped until
    // the handler reports its read as done. A failed ASSERT_TRUE leaves only this helper: the
    // calling test is marked as failed but runs on.
    void OpenTicker() {
        app->Open("Ticker");
        ASSERT_TRUE(world.PumpUntil([&] {
            app->Step();
            return Handler().AnnouncementRead();
        }));
    }
    AnnouncementHandler& Handler() {
        return *app->GetEngine().FindController<AnnouncementHandler>();
    }
    std::string Shown() { return app->Get("AnnouncementText").Text(); }
    // The drop-down is chosen by position, so a test that thinks in codes needs the code's place
    // in the package's list.
    int IndexOf(const std::string& code) {
        const auto& locales = package->AvailableLocales();
        for (std::size_t i = 0; i < locales.size(); ++i) {
            if (locales[i].code == code) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
};

TEST_F(TickerTest, AKoreanPlayerSeesTheDefaultThenTheTextOfALanguageThatHasOne) {
    Publish(Record({{"en", "Season two"}, {"fr", "Saison deux"}}));
    prefs->SetString(PrefKeys::SelectedLocale, "ko");
    OpenTicker();
    EXPECT_EQ(Shown(), "Welcome to Valskarn");
    EXPECT_TRUE(world.LogOf(device).Contains(LogLevel::Info, "No announcement text for \"ko\""));

    // Nothing is pumped between the choice and the check, so the new text has to come from the
    // record already read.
    EXPECT_TRUE(app->Choose("LanguageDropdown", IndexOf("fr")));
    EXPECT_EQ(Shown(), "Saison deux");
    EXPECT_EQ(Handler().SelectedLocal(), "fr");
    // An index outside the list changes nothing.
    Handler().OnLocalSelected(99);
    EXPECT_EQ(Shown(), "Saison deux");
}

TEST_F(TickerTest, WithNoStoredLanguageTheDefaultShowsEvenWhenEnglishExists) {
    Publish(Record({{"en", "Season two"}}));
    OpenTicker();
    // An empty code matches no key of local_text, which leads to the default. English has no
    // special place as a fallback here.
    EXPECT_EQ(Handler().SelectedLocal(), "");
    EXPECT_EQ(Shown(), "Welcome to Valskarn");
}

TEST_F(TickerTest, NoRecordOrABrokenOneShowsAnEmptyLine) {
    OpenTicker();
    EXPECT_EQ(Shown(), "");
    EXPECT_EQ(app->Get("AnnouncementText").Frame().width, 0);

    Publish(json::value("not a record"));
    // Cleared so that the error looked for below can only come from the broken record, not from
    // the first opening.
    world.LogOf(device).Clear();
    OpenTicker();
    EXPECT_EQ(Shown(), "");
    EXPECT_TRUE(world.LogOf(device).Contains(LogLevel::Error, "Reading the announcement failed"));
}

TEST_F(TickerTest, TheRecordIsReadOnceEachTimeTheScreenOpens) {
    Publish(Record({{"en", "First"}}));
    prefs->SetString(PrefKeys::SelectedLocale, "en");
    OpenTicker();
    Publish(Record({{"en", "Second"}}));
    // Thirty frames and a full pump give a second read the chance to show itself, so "First"
    // staying on screen means that none took place.
    app->StepFrames(30);
    world.PumpAll();
    EXPECT_EQ(Shown(), "First");
    OpenTicker();
    EXPECT_EQ(Shown(), "Second");
}

TEST_F(TickerTest, TheTextScrollsLeftAndReentersFromTheRightWithoutEnd) {
    Publish(Record({{"en", "Season two begins"}}));
    prefs->SetString(PrefKeys::SelectedLocale, "en");
    OpenTicker();
    auto& text = app->Get("AnnouncementText");
    const double width = text.Frame().width;
    // An empty line would have no width, and the bounds below would then say nothing about a real
    // text.
    ASSERT_GT(width, 0);
    const double frame = 1.0 / 60;
    int reentries = 0;
    double previousX = text.Frame().x;
    for (int i = 0; i < 600; ++i) {
        app->Step(frame);
        const double x = text.Frame().x;
        // The line moves left, so x grows only when it has jumped back to the right. That one step
        // is left out of the speed check.
        if (x > previousX) {
            ++reentries;
            EXPECT_DOUBLE_EQ(x, 200);  // back at 200 units right of the origin
        } else {
            EXPECT_NEAR(previousX - x, Handler().speed * frame, 1e-6);
        }
        // x + width stays above 0, so the line jumps back in the very step that would bring its
        // right end to the origin.
        EXPECT_GT(x, -width);
        previousX = x;
    }
    // 600 frames at 150 units a second move 1500 units: more than one pass of the line.
    EXPECT_GE(reentries, static_cast<int>(1500 / (width + 200)));
}

TEST_F(TickerTest, AnEmptyTextRunsFromTheReentryPointToTheOriginAndAgain) {
    OpenTicker();
    std::vector<double> offsets;
    for (int i = 0; i < 240; ++i) {
        // The offset runs opposite to x: -200 is the point 200 units to the right. At 150 units a
        // second a step of 0.1 s adds 15, so the offset climbs from -200 to -5 in 13 steps and
        // starts over on the 14th. The 240 steps hold about 17 such passes.
        app->Step(0.1);
        offsets.push_back(Handler().Offset());
    }
    for (double offset : offsets) {
        EXPECT_GE(offset, -200);
        EXPECT_LT(offset, 0);
    }
    // Without this check a ticker standing still somewhere between the two ends would also pass
    // the loop above.
    EXPECT_NE(std::find(offsets.begin(), offsets.end(), -200.0), offsets.end());
}

}  // namespace
}  // namespace valskarn::app
