/*
 * Tests the choice of language from a plain table lookup, through the package that holds the
 * selected locale, up to the drop-down on the home scene. The package starts on the stored code,
 * or else on the system language, and only a real choice is written to the preferences. A choice
 * that cannot be written leaves the selection as it was. Tests that need a stored language must
 * set it before they build the package, because that is when it is read.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/Localisation.hpp"
#include "app/Localised.hpp"
#include "app/screens/AppControllers.hpp"
#include "app/screens/LabelConnection.hpp"
#include "app/screens/LanguageChoice.hpp"
#include "engine/Headless.hpp"
#include "support/ScratchDir.hpp"

namespace valskarn::app {
namespace {

namespace fs = std::filesystem;

// The order is part of the data: English, French, Italian, Spanish, German, Korean, Russian,
// Arabic. Swapping two entries would give players the wrong language.
const LocalisedTexts RoomFull = {"Room full",        "Salle pleine", "Stanza piena",
                                 "Habitación llena", "Zimmer voll",  "방이 꽉 찼습니다",
                                 "Комната полная",   "غرفة كاملة"};

TEST(LocalisedTest, PicksTheTextOfTheCodeAndEnglishForAnyOther) {
    // The last four codes have no text of their own. Matching is exact, so neither "KO" nor the
    // regional "ko-KR" finds the Korean text, and both get English.
    const std::pair<const char*, const char*> cases[] = {
        {"en", "Room full"},        {"fr", "Salle pleine"}, {"it", "Stanza piena"},
        {"es", "Habitación llena"}, {"de", "Zimmer voll"},  {"ko", "방이 꽉 찼습니다"},
        {"ru", "Комната полная"},   {"ar", "غرفة كاملة"},   {"", "Room full"},
        {"pt", "Room full"},        {"KO", "Room full"},    {"ko-KR", "Room full"},
    };
    for (const auto& [code, expected] : cases) {
        EXPECT_EQ(Localised(code, RoomFull), expected) << "code \"" << code << "\"";
    }
}

// The labels are the app's own assets, so a missing translation there fails these tests, while the
// preferences go to a scratch directory.
struct LocalisationTest : ::testing::Test {
    valskarn::testing::ScratchDir dir{"valskarn-l10n"};
    std::shared_ptr<PrefsStore> prefs;
    fs::path labels = engine::DefaultAssetsDir() / "labels";

    void SetUp() override { prefs = std::make_shared<PrefsStore>(dir / "preferences.json"); }

    // Each call makes a new package over the same preferences, which works like starting the app
    // again.
    std::shared_ptr<LocalisationPackage> Package(std::string systemLanguage = "") {
        auto package = std::make_shared<LocalisationPackage>(labels, prefs, systemLanguage);
        package->Initialise();
        return package;
    }
};

TEST_F(LocalisationTest, OffersTheEightLanguagesInOrderWithEveryLabel) {
    auto package = Package();
    ASSERT_EQ(package->AvailableLocales().size(), LanguageCodes.size());
    for (std::size_t i = 0; i < LanguageCodes.size(); ++i) {
        const auto& locale = package->AvailableLocales()[i];
        EXPECT_EQ(locale.code, LanguageCodes[i]);
        package->SetSelectedLocale(locale.code);
        for (const char* key : {"CreateRoom", "Join", "YourName"}) {
            auto label = package->Label("GameCreate", key);
            ASSERT_TRUE(label) << locale.code << " " << key;
            // Label answers for the selected locale only, so the comparison has to switch to
            // English and back. Without the switch back, the next key would be looked up in
            // English and compared with itself.
            if (locale.code != "en") {
                package->SetSelectedLocale("en");
                EXPECT_NE(*label, *package->Label("GameCreate", key))
                    << locale.code << " " << key << " is untranslated";
                package->SetSelectedLocale(locale.code);
            }
        }
    }
    // Names are written in the language itself. Korean sits at index 5, which the drop-down tests
    // below use to choose it.
    EXPECT_EQ(package->AvailableLocales()[5].name, "한국어");
    EXPECT_EQ(package->Label("GameCreate", "NoSuchKey"), std::nullopt);
}

TEST_F(LocalisationTest, StartsOnTheStoredChoiceElseTheSystemLanguageWithoutWriting) {
    EXPECT_EQ(Package("de")->SelectedLocale().code, "de");
    EXPECT_EQ(Package("pt")->SelectedLocale().code, "en");
    // If starting up stored the language, a later change of the system language would no longer
    // have any effect.
    EXPECT_FALSE(prefs->HasKey(PrefKeys::SelectedLocale)) << "starting up is not a choice";

    prefs->SetString(PrefKeys::SelectedLocale, "ar");
    EXPECT_EQ(Package("de")->SelectedLocale().code, "ar");
    // A stored code that is not offered counts as no choice, so the system language decides again.
    prefs->SetString(PrefKeys::SelectedLocale, "xx");
    EXPECT_EQ(Package("de")->SelectedLocale().code, "de");
}

TEST_F(LocalisationTest, AChangeIsStoredAndSavedUnderSelectedLocale) {
    auto package = Package();
    std::vector<std::string> heard;
    package->OnSelectedLocaleChanged([&](const Locale& locale) { heard.push_back(locale.code); });
    package->SetSelectedLocale("ko");
    EXPECT_EQ(PrefsStore(prefs->File()).GetString(PrefKeys::SelectedLocale), "ko");
    EXPECT_EQ(ReadLanguageCode(*prefs), "ko");
    EXPECT_THROW(package->SetSelectedLocale("pt"), std::invalid_argument);
    // A number under this key cannot be read as a code, and English is the answer. The write goes
    // straight to the preferences, past the package.
    prefs->SetInt(PrefKeys::SelectedLocale, 3);
    EXPECT_EQ(ReadLanguageCode(*prefs), "en");
    // One entry only: neither the refused "pt" nor the direct write to the preferences reached the
    // listener.
    EXPECT_EQ(heard, std::vector<std::string>{"ko"});
}

// The home scene with the language drop-down, on a headless device.
struct LanguageDropdownTest : LocalisationTest {
    std::shared_ptr<MemoryLogSink> log = std::make_shared<MemoryLogSink>();
    DeviceContext device{"phone", log};
    std::unique_ptr<engine::HeadlessApp> app;
    std::shared_ptr<LocalisationPackage> package;
    std::unique_ptr<LabelConnection> labelsShown;

    void Open(const std::string& systemLanguage) {
        package = std::make_shared<LocalisationPackage>(labels, prefs, systemLanguage);
        package->Initialise();
        app = std::make_unique<engine::HeadlessApp>(device);
        // The dependency check is given as a task that is already complete, so the tests need not
        // wait for it after opening the scene.
        RegisterAppControllers(
            app->Controllers(),
            {[] { return MakeCompletedTask(platform::DependencyStatus::Available); }, {}, package});
        labelsShown = std::make_unique<LabelConnection>(app->GetEngine(), package);
        app->Open("GameCreate");
    }
    void TearDown() override {
        // The connection was made on the app's engine, so it has to go before the app does.
        labelsShown.reset();
        app.reset();
        LocalisationTest::TearDown();
    }
    engine::Element& Dropdown() { return app->Get(localisation::DropdownName); }
};

TEST_F(LanguageDropdownTest, TheInitialValueShowsTheSelectionWithoutChoosing) {
    Open("fr");
    EXPECT_EQ(Dropdown().Options().size(), 8u);
    EXPECT_EQ(Dropdown().Options()[1], "Français");
    // Index 1 is French, taken from the system language. Putting this first value into the
    // drop-down must not count as a choice, hence the check below that nothing was stored.
    EXPECT_EQ(Dropdown().Value(), 1);
    EXPECT_EQ(package->SelectedLocale().code, "fr");
    EXPECT_FALSE(prefs->HasKey(PrefKeys::SelectedLocale));
    EXPECT_EQ(app->Get("buttonCreateGame").Text(), "Créer une salle");
}

TEST_F(LanguageDropdownTest, ChoosingKoreanSelectsStoresAndRelabels) {
    Open("");
    ASSERT_TRUE(app->Choose(localisation::DropdownName, 5));
    EXPECT_EQ(package->SelectedLocale().code, "ko");
    EXPECT_EQ(ReadLanguageCode(*prefs), "ko");
    EXPECT_EQ(app->Get("buttonCreateGame").Text(), "방 만들기");
}

TEST_F(LanguageDropdownTest, AChoiceThatCannotBeSavedChangesNothing) {
    Open("");
    fs::create_directories(prefs->File());  // a folder where the file goes: saving fails
    EXPECT_THROW(app->Choose(localisation::DropdownName, 5), std::exception);
    // After the failed save the package, the drop-down, the stored value and the labels must still
    // agree on English; a change in just one of them would show the player a language that is not
    // selected.
    EXPECT_EQ(package->SelectedLocale().code, "en");
    EXPECT_EQ(Dropdown().Value(), 0);
    EXPECT_FALSE(prefs->HasKey(PrefKeys::SelectedLocale));
    EXPECT_EQ(app->Get("buttonCreateGame").Text(), "Create a room");
}

TEST_F(LanguageDropdownTest, AnIndexOutsideTheListIsIgnored) {
    Open("");
    // Without cloud services the screen's other controllers log that they have none.
    log->Clear();
    // With eight languages the valid indexes are 0 to 7, so these are one below, one above and one
    // far outside. The handler is called directly, which leaves the range check to it and not to
    // the drop-down.
    for (int index : {-1, 8, 100}) {
        app->GetEngine().FindController<localisation>()->LocaleSelected(index);
    }
    EXPECT_EQ(package->SelectedLocale().code, "en");
    EXPECT_FALSE(prefs->HasKey(PrefKeys::SelectedLocale));
    EXPECT_TRUE(log->Lines(LogLevel::Error).empty());
}

}  // namespace
}  // namespace valskarn::app
