/*
 * Builds a complete app device twice, once with an embedded server, voice and bots and once with
 * none of them, and checks which services each one carries. The options alone decide what is put
 * together, so the tests look the services up on the device instead of making them. The
 * asynchronous calls of the first test complete through the device's main-thread queue, which the
 * test must run itself before it reads a result.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/device/AppDevice.hpp"
#include "bots/BotServer.hpp"
#include "engine/Layout.hpp"
#include "support/ScratchDir.hpp"
#include "voice/VoiceManager.hpp"
#include "voice/VoiceTokenSource.hpp"

namespace valskarn::app {
namespace {

using namespace std::chrono_literals;

TEST(AppDeviceTest, APracticeDeviceHasItsServerItsVoiceAndItsBotsInsideTheApp) {
    testing::ScratchDir dir("valskarn-app-device");
    auto log = std::make_shared<MemoryLogSink>();
    AppDevice phone({.Name = "phone",
                     .Log = log,
                     .Cloud = CloudServices::Embedded,
                     .EmbeddedDatabase = (dir / "practice" / "embedded.db").string(),
                     .OpenSoundCard =
                         [] {
                             // A generated input and a recording output take the place of the
                             // sound card, so the test runs on machines without audio hardware.
                             return SoundCard{std::make_shared<voice::GeneratedAudioInput>(),
                                              std::make_shared<voice::RecordingAudioOutput>()};
                         },
                     .PracticeBots = true});
    auto& device = phone.Device();
    DeviceContext::Scope onThisThread(device);

    auto signIn = phone.Cloud()->Auth()->SignInAnonymouslyAsync();
    // The wait is bounded, so a server that never answers fails the test after ten seconds instead
    // of hanging it.
    ASSERT_TRUE(device.MainThread().RunUntilComplete(signIn, 10s));
    signIn.Result();
    // The embedded server mints voice tokens: its relay is up beside it.
    auto token = voice::ServerTokenSource(phone.Cloud()->Functions())(
        {voice::VoiceTokenRequest::Kind::Login, {}});
    ASSERT_TRUE(device.MainThread().RunUntilComplete(token, 10s));
    EXPECT_FALSE(token.Result().Token.empty());

    EXPECT_NE(device.Get<voice::VoiceManager>(), nullptr);
    EXPECT_TRUE(log->Contains(LogLevel::Info, "Voice relay at 127.0.0.1:"));
    EXPECT_NE(bot::BotServerOf(device), nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir / "practice" / "embedded.db"));
}

TEST(AppDeviceTest, WithoutCloudServicesTheScreensKeepTheirPreferencesAndLanguage) {
    testing::ScratchDir dir("valskarn-app-device");
    AppDevice phone({.Name = "screens",
                     .Log = std::make_shared<MemoryLogSink>(),
                     .PreferencesFile = dir / "preferences.json",
                     .LabelsDir = engine::DefaultAssetsDir() / "labels",
                     .SystemLanguage = "fr",
                     .OpenSoundCard = [] { return SoundCard{}; }});
    auto& device = phone.Device();

    EXPECT_EQ(PrefsStore::Instance(device)->File(), dir / "preferences.json");
    EXPECT_EQ(phone.Localisation()->SelectedLocale().code, "fr");
    EXPECT_EQ(LocalisationPackage::Instance(device), phone.Localisation());
    EXPECT_EQ(phone.Cloud(), nullptr);
    // Looking up a service the device does not have gives null and does not throw, so callers can
    // use the lookup to ask whether it is there.
    EXPECT_EQ(device.Get<voice::VoiceManager>(), nullptr);
    EXPECT_EQ(bot::BotServerOf(device), nullptr);
}

}  // namespace
}  // namespace valskarn::app
