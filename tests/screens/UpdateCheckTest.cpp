// The update check per platform and version, its popup, and the store links it refreshes.

#include <gtest/gtest.h>

#include "app/Links.hpp"
#include "app/StoreUrl.hpp"
#include "app/UpdateOperations.hpp"
#include "screens/ScreenKit.hpp"
#include "server/Backend.hpp"

namespace valskarn::testing {
namespace {

using engine::RuntimePlatform;

// Every test writes records to the server's tree first and then either asks the service directly
// or opens the home screen through PopupShows, which makes the check as the scene starts.
class UpdateCheckTest : public ScreenTest {
protected:
    void SetUp() override { prefs->SetInt("newUserWelcome", 1); }
    void PutTree(const std::string& path, boost::json::value value) {
        world.Backend().Tree().Set(path, std::move(value));
    }
    // Opens the home screen and waits for the popup.
    bool PopupShows() {
        // Opening the scene again starts a new check, so this can be called repeatedly with
        // changed records.
        app.Open("GameCreate");
        return StepUntil([&] { return Shown("UpdatePopup"); });
    }
};

TEST_F(UpdateCheckTest, AnUpdateOnlyForANewerOfferedVersionOfThisPlatform) {
    struct Case {
        std::string platform;
        std::string record;  // under "update"
        std::int64_t current;
        bool available;
        bool offered;
    };
    // 12 is offered and 11 is not, so the running app counts as version 11 here. A newer number is
    // not enough by itself: the record must also be marked available and be stored under the
    // platform that asks, which is why an Android record offers nothing to LinuxPlayer.
    for (const auto& c : std::vector<Case>{
             {"LinuxPlayer", "LinuxPlayer", 12, true, true},
             {"LinuxPlayer", "LinuxPlayer", 11, true, false},
             {"LinuxPlayer", "LinuxPlayer", 12, false, false},
             {"LinuxPlayer", "Android", 13, true, false},
             {"Android", "Android", 13, true, true},
             {"IPhonePlayer", "IPhonePlayer", 12, true, true},
         }) {
        SCOPED_TRACE(c.record + " " + std::to_string(c.current));
        // Clears the records of all platforms, so that each case sees only its own and nothing
        // left by the case before.
        world.Backend().Tree().Set("update", nullptr);
        PutTree("update/" + c.record,
                boost::json::object{{"current", c.current}, {"available", c.available}});
        EXPECT_EQ(
            world.Await(app::UpdateOperations::Instance(device)->IsUpdateAvailable(c.platform)),
            c.offered);
    }
}

TEST_F(UpdateCheckTest, TheHomeScreenShowsThePopupWhenAnUpdateIsOffered) {
    // The record is stored under "LinuxPlayer", the platform the headless device has when a test
    // does not set another.
    PutTree("update/LinuxPlayer", boost::json::object{{"current", 12}, {"available", true}});
    ASSERT_TRUE(PopupShows());
}

TEST_F(UpdateCheckTest, OkayOpensThePlatformsStoreLink) {
    for (auto platform : {RuntimePlatform::Android, RuntimePlatform::IPhonePlayer,
                          RuntimePlatform::WindowsPlayer}) {
        const std::string name(engine::PlatformName(platform));
        PutTree("update/" + name, boost::json::object{{"current", 12}, {"available", true}});
        // The platform must be set before the scene opens, because it decides which record is read
        // and which store is opened.
        app.Device().platform = platform;
        // The device collects the opened links, so without this the second round would also find
        // the link of the first.
        app.Device().openedUrls.clear();
        ASSERT_TRUE(PopupShows()) << name;
        ASSERT_TRUE(app.Click("updateOkayButton"));
        auto links = app::LinkSettings::Of(device);
        // Only the iPhone goes to the Apple store; Windows shares the Play store link with
        // Android.
        EXPECT_EQ(app.Device().openedUrls,
                  std::vector<std::string>{platform == RuntimePlatform::IPhonePlayer
                                               ? links.appleStoreUrl
                                               : links.playStoreUrl})
            << name;
        EXPECT_TRUE(Shown("UpdatePopup")) << "it has no close control";
    }
}

TEST_F(UpdateCheckTest, ABrokenUpdateRecordIsLoggedAndOffersNothing) {
    // The version is text where a number is expected. The answer is a plain "no update" with a log
    // line, not an error for the caller to handle.
    PutTree("update/LinuxPlayer", boost::json::object{{"current", "twelve"}, {"available", true}});
    EXPECT_FALSE(
        world.Await(app::UpdateOperations::Instance(device)->IsUpdateAvailable("LinuxPlayer")));
    EXPECT_TRUE(Log().Contains(LogLevel::Info, "Could not check for an update"));
}

TEST_F(UpdateCheckTest, StoreLinksTakeOnlyWebAndStoreAddresses) {
    // One acceptable and one unacceptable link in the same record show that each is judged by
    // itself: the first is taken over, and the second leaves its default in place.
    PutTree("url", boost::json::object{{"play_store", "https://store.example/valskarn"},
                                       {"apple_store", "javascript:alert(1)"}});
    auto links = app::StoreUrl::Instance(device);
    world.Await(links->UpdateUrls());
    EXPECT_EQ(links->playStoreUrl(), "https://store.example/valskarn");
    EXPECT_EQ(links->appleStoreUrl(), app::LinkSettings::Of(device).appleStoreUrl);
    EXPECT_TRUE(Log().Contains(LogLevel::Info, "Ignoring the store link \"apple_store\""));

    // A record that is no map of links puts both back to their defaults.
    PutTree("url", "https://store.example/other");
    // The play store link was changed by the first update, so finding the default again shows that
    // it was really reset and not merely left alone.
    world.Await(links->UpdateUrls());
    EXPECT_EQ(links->playStoreUrl(), app::LinkSettings::Of(device).playStoreUrl);
    EXPECT_TRUE(Log().Contains(LogLevel::Info, "Could not refresh the store links"));
}

TEST(LinkTest, OnlyWebAndStoreAddressesOpen) {
    for (const char* good : {"https://valskarn.net/x", "http://a.b", "HTTPS://A.B",
                             "market://details?id=net.valskarn", "itms-apps://apps.apple.com/x"}) {
        EXPECT_TRUE(app::IsOpenableLink(good)) << good;
    }
    for (const char* bad :
         {"", "file:///etc/passwd", "javascript:alert(1)", "https://", "https:///path",
          "intent://x", "https://a.b/ c", "https://a.b/\n", "/usr/bin/xterm", "valskarn.net"}) {
        EXPECT_FALSE(app::IsOpenableLink(bad)) << bad;
    }
}

}  // namespace
}  // namespace valskarn::testing
