// The home screen with the app's own controllers on it, as the app registers them: the
// announcement ticker and the push client start when "GameCreate" opens, and the settings
// popup's switch keeps the player's notification choice on the server.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/PushNotifications.hpp"
#include "app/screens/AnnouncementHandler.hpp"
#include "app/screens/AppControllers.hpp"
#include "engine/Layout.hpp"
#include "screens/ScreenKit.hpp"
#include "server/Backend.hpp"

namespace valskarn::testing {
namespace {

// Fixture on top of ScreenTest. The base constructor has already made the device, prefs and app
// and registered the screen controllers, so this class only adds the app's controllers and the
// label package they share.
class HomeServicesTest : public ScreenTest {
protected:
    // Both preferences are written before the package is built, because it receives the same prefs
    // and is initialised from here. "ko" differs from the "en" passed to the package, so Korean
    // text on screen shows that the stored choice was used.
    HomeServicesTest() {
        prefs->SetInt(app::PrefKeys::NewUserWelcome, 1);
        prefs->SetString(app::PrefKeys::SelectedLocale, "ko");
        package = std::make_shared<app::LocalisationPackage>(engine::DefaultAssetsDir() / "labels",
                                                             prefs, "en");
        package->Initialise();
        app::RegisterAppControllers(app.Controllers(), {{}, {}, package, {}, {}});
    }

    // Looks the handler up in the engine on each call, so no reference is kept from one opened
    // scene to the next.
    app::AnnouncementHandler& Ticker() {
        auto* handler = app.GetEngine().FindController<app::AnnouncementHandler>();
        EXPECT_NE(handler, nullptr) << "the home screen carries the ticker";
        return *handler;
    }
    std::shared_ptr<app::PushNotifications> Push() {
        return app::PushNotifications::Instance(device);
    }
    // The dropdown is driven by position, not by code, so the code is turned into its index in the
    // package's list. An unknown code records a failure and yields 0, so the test runs on but
    // cannot pass.
    std::size_t LanguageIndex(const std::string& code) {
        const auto& locales = package->AvailableLocales();
        for (std::size_t i = 0; i < locales.size(); ++i) {
            if (locales[i].code == code) {
                return i;
            }
        }
        ADD_FAILURE() << "no language " << code;
        return 0;
    }

    std::shared_ptr<app::LocalisationPackage> package;
};

TEST_F(HomeServicesTest, OpeningTheHomeScreenStartsTheTickerInThePlayersLanguage) {
    // The record is in place before the screen opens. All four texts differ, so the Korean line
    // can only come from the "ko" entry of local_text, not from "text" or "default_text".
    world.Backend().Tree().Set(
        "announcements",
        boost::json::object{{"id", 7},
                            {"text", "Winter"},
                            {"default_text", "Winter feast"},
                            {"local_text", boost::json::object{{"en", "The winter feast begins"},
                                                               {"ko", "겨울 잔치가 시작됩니다"}}}});
    app.Open("GameCreate");
    ASSERT_TRUE(StepUntil([&] { return Ticker().AnnouncementRead(); }));
    EXPECT_EQ(TextOf("AnnouncementText"), "겨울 잔치가 시작됩니다");
    EXPECT_GT(app.Get("AnnouncementText").Frame().width, 0) << "the content takes its text's width";

    const double before = app.Get("AnnouncementText").Frame().x;
    app.StepSeconds(0.5);
    EXPECT_LT(app.Get("AnnouncementText").Frame().x, before) << "the line moves to the left";

    // There is no StepUntil between the choice and the check: the new text must come from the
    // announcement already read.
    ASSERT_TRUE(app.Choose("LanguageDropdown", static_cast<int>(LanguageIndex("en"))));
    EXPECT_EQ(TextOf("AnnouncementText"), "The winter feast begins");
}

TEST_F(HomeServicesTest, TheSettingsSwitchTurnsNotificationsOffOnTheServer) {
    app.Open("GameCreate");
    ASSERT_TRUE(StepUntil([&] { return Push()->NotificationsEnabled(); }))
        << "the home screen registers the installation, notifications on";
    ASSERT_TRUE(app.Click("buttonSettings"));
    ASSERT_TRUE(Shown("settingsPopUp"));
    EXPECT_TRUE(app.Get("isNotificationsOn").IsOn());

    ASSERT_TRUE(app.Toggle("isNotificationsOn", false));
    // Two things are awaited: the client's state has turned to off, and the switch can be used
    // again. Checking the switch on the first alone could catch it while still locked.
    ASSERT_TRUE(StepUntil([&] {
        return !Push()->NotificationsEnabled() && app.Get("isNotificationsOn").Interactable();
    }));
    EXPECT_FALSE(app.Get("isNotificationsOn").IsOn());
    EXPECT_EQ(world.Backend().Push().Send("Feast", "Tonight", std::nullopt).Recipients, 0u)
        << "the server sends nothing to an installation that turned notifications off";

    // The next visit shows the choice the server keeps.
    app.Open("GameCreate");
    ASSERT_TRUE(app.Click("buttonSettings"));
    EXPECT_FALSE(app.Get("isNotificationsOn").IsOn());
    ASSERT_TRUE(app.Toggle("isNotificationsOn", true));
    ASSERT_TRUE(StepUntil([&] { return Push()->NotificationsEnabled(); }));
    // The same message that reached 0 installations now reaches 1, which shows that the earlier 0
    // came from the switch and not from a missing registration.
    EXPECT_EQ(world.Backend().Push().Send("Feast", "Tonight", std::nullopt).Recipients, 1u);
}

}  // namespace
}  // namespace valskarn::testing
