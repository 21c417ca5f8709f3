/*
 * Checks push delivery from end to end, with an in-memory server and simulated phones joined to it
 * by an in-process connector. Installation stands for one installed app: Start builds a device
 * around the kept credential and initialises notifications, Quit takes the device down, and a
 * second Start comes back as the same installation. What a phone shows lands in its
 * RecordingNotifier, which outlives the device, so a test can compare the time before and after a
 * restart. Await needs a started installation, because it runs the main thread of the current
 * device.
 */
#include <gtest/gtest.h>

#include "app/PushNotifications.hpp"
#include "app/SystemNotifier.hpp"
#include "app/device/AppDevice.hpp"
#include "platform/CloudApp.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "server/Backend.hpp"

namespace valskarn::app {
namespace {

// Title and body are always joined with ": ", so a message "Later" with an empty body is recorded
// as "Later: ".
struct RecordingNotifier : SystemNotifier {
    std::vector<std::string> shown;
    void Show(const std::string& title, const std::string& body) override {
        shown.push_back(title + ": " + body);
    }
};

// One installation: its credential survives the app being closed and started again.
struct Installation {
    std::string credential;
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::unique_ptr<AppDevice> phone;
    DeviceContext* device = nullptr;

    void Start(const std::shared_ptr<server::Backend>& backend) {
        phone = std::make_unique<AppDevice>(AppDeviceSettings{
            .Name = "phone",
            .Log = std::make_shared<MemoryLogSink>(),
            .Notifier = notifier,
            .Cloud = CloudServices::Given,
            .Server = std::make_shared<platform::client::InProcessConnector>(backend),
            .Client = {.InstallationCredential = credential}});
        device = &phone->Device();
        auto started = PushNotifications::Instance(*device)->Initialise({});
        // The start finishes through work on the device's main thread, so that thread is run here
        // and Result is read only once the task is complete.
        ASSERT_TRUE(device->MainThread().RunUntilComplete(started, std::chrono::seconds(10)));
        started.Result();
    }
    void Quit() {
        phone->Cloud()->DisposeAsync().Result();
        // The pointer leads into the phone, so it is cleared before the phone is destroyed.
        device = nullptr;
        phone.reset();  // the device's instances go with it
    }
    bool Await(const std::function<bool()>& done) {
        return device->MainThread().RunUntil(done, std::chrono::seconds(10));
    }
};

TEST(PushNotificationsTest, AConnectedAppShowsAtOnceAndAnAbsentOneWhenItNextConnects) {
    auto backend = server::Backend::InMemory();
    Installation here{"installation-here-0001"}, away{"installation-away-0001"};
    here.Start(backend);
    away.Start(backend);
    away.Quit();

    const auto sent = backend->Push().Send("Season two", "New roles at the table", std::nullopt);
    // Two recipients although one app has quit: the count covers registered installations, not
    // open connections.
    EXPECT_EQ(sent.Recipients, 2u);
    ASSERT_TRUE(here.Await([&] { return !here.notifier->shown.empty(); }));
    EXPECT_EQ(here.notifier->shown, std::vector<std::string>{"Season two: New roles at the table"});

    away.Start(backend);
    ASSERT_TRUE(away.Await([&] { return !away.notifier->shown.empty(); }));
    EXPECT_EQ(away.notifier->shown, std::vector<std::string>{"Season two: New roles at the table"});
    // Both acknowledged what they showed: nothing waits, and a restart shows nothing again.
    ASSERT_TRUE(here.Await([&] { return backend->Push().PendingCount() == 0; }));
    away.Quit();
    // The notifier is shared by both runs of the app. Emptied here, it would hold "Season two"
    // ahead of "Later: " if the restart delivered the old message again.
    away.notifier->shown.clear();
    away.Start(backend);
    backend->Push().Send("Later", "", std::nullopt);
    ASSERT_TRUE(away.Await([&] { return !away.notifier->shown.empty(); }));
    EXPECT_EQ(away.notifier->shown, std::vector<std::string>{"Later: "});
}

TEST(PushNotificationsTest, ThePlayersChoiceTurnsNotificationsOffOnTheServer) {
    auto backend = server::Backend::InMemory();
    Installation player{"installation-choice-01"};
    player.Start(backend);
    auto push = PushNotifications::Instance(*player.device);
    EXPECT_TRUE(push->NotificationsEnabled());
    auto off = push->SetNotificationsEnabled(false);
    ASSERT_TRUE(player.device->MainThread().RunUntilComplete(off, std::chrono::seconds(10)));
    off.Result();
    EXPECT_FALSE(push->NotificationsEnabled());
    EXPECT_EQ(backend->Push().Send("Hello", "", std::nullopt).Recipients, 0u);

    player.Quit();
    player.Start(backend);
    // The restart built a new device, so the instance is fetched again; push still belongs to the
    // earlier one.
    EXPECT_FALSE(PushNotifications::Instance(*player.device)->NotificationsEnabled());
}

}  // namespace
}  // namespace valskarn::app
