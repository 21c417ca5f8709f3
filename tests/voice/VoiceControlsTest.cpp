#include <gtest/gtest.h>

#include "engine/Headless.hpp"
#include "voice/VoiceManager.hpp"
#include "voice/VoiceTestSupport.hpp"
#include "voice/controls/VoiceImplementation.hpp"

namespace valskarn::voice {
namespace {

using testing::RelayWorld;
using namespace std::chrono_literals;
using Controls = VoiceImplementation;

// The controls on a small table scene of their own, against a real relay.
struct VoiceControlsTest : ::testing::Test {
    RelayWorld world;
    std::shared_ptr<MemoryLogSink> log = std::make_shared<MemoryLogSink>();
    DeviceContext device{"alice", log};
    DeviceContext::Scope scope{device};
    std::shared_ptr<VoiceManager> manager;
    engine::HeadlessApp app{device, VALSKARN_VOICE_TEST_ASSETS};
    std::string locale = "en";
    std::string room = "ROOM01";
    int logins = 0;

    void SetUp() override {
        world.SetRoom("ROOM01", {{"alice", "Alice"}});
        world.SetRoom("ROOM02", {{"alice", "Alice"}});
        VoiceSettings settings;
        settings.Server = "127.0.0.1:" + std::to_string(world.relay.Port());
        auto tokens = [this](VoiceTokenRequest request) {
            TaskCompletionSource<std::string> token;
            token.TrySetResult(world.Token("alice", request.Channel));
            return token.GetTask();
        };
        manager = std::make_shared<VoiceManager>(device, settings, tokens,
                                                 std::make_shared<VoiceClient>());
        VoiceManager::Install(device, manager);
        manager->OnUserLoggedInEvent.Add([this] { ++logins; });
        app.Controllers().Register("VoiceTable", [this](engine::Engine& engine) {
            return std::make_unique<Controls>(
                engine,
                [this] {
                    return VoiceSeat{room, "alice", "Alice"};
                },
                manager, [this] { return locale; });
        });
    }
    void TearDown() override { manager->OnApplicationQuit(); }

    engine::Element& Speaker() { return app.Get(Controls::SpeakerButton); }
    engine::Element& Mic() { return app.Get(Controls::MicButton); }
    engine::Element& Status() { return app.Get(Controls::StatusText); }
    // Frames at 60 per second until `done`; the voice thread works in real time meanwhile.
    bool StepUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + testing::kWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            app.Step();
            std::this_thread::yield();
        }
        return true;
    }
    bool Connected() { return Status().Text() == "Voice Connected"; }
};

TEST_F(VoiceControlsTest, LogsInOneSecondAfterOpeningAndJoinsTheRoomsChannel) {
    app.Open("VoiceTable");
    app.StepSeconds(0.9);
    EXPECT_EQ(manager->LoginState.load(), LoginState::LoggedOut);
    EXPECT_EQ(Status().Text(), "Voice Disconnected");
    EXPECT_EQ(Status().TextColor(), (engine::Color{255, 0, 0, 120}));

    ASSERT_TRUE(StepUntil([&] { return Connected(); }));
    app.Step();
    EXPECT_EQ(Status().TextColor(), (engine::Color{0, 255, 0, 120}));
    EXPECT_TRUE(Speaker().Interactable());
    EXPECT_TRUE(Mic().Interactable());
    EXPECT_EQ(Speaker().Picture(), Controls::chatSoundOnImage);
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 1u);
    EXPECT_TRUE(app.GetEngine().FindController<Controls>()->isChatSoundOn());
}

TEST_F(VoiceControlsTest, ASecondTableJoinsItsRoomAtOnceWithoutLoggingInAgain) {
    app.Open("VoiceTable");
    ASSERT_TRUE(StepUntil([&] { return Connected(); }));
    app.GetEngine().LoadScene("Elsewhere");
    app.Step();
    // Closing the table leaves the channel but keeps the login.
    ASSERT_TRUE(StepUntil([&] { return world.relay.MembersOf("ROOM01") == 0; }));
    EXPECT_EQ(manager->LoginState.load(), LoginState::LoggedIn);

    room = "ROOM02";
    app.Open("VoiceTable");
    app.Step();
    EXPECT_NE(Status().Text(), "Voice Disconnected") << "the join starts at once";
    ASSERT_TRUE(StepUntil([&] { return Connected(); }));
    EXPECT_EQ(world.relay.MembersOf("ROOM02"), 1u);
    EXPECT_EQ(logins, 1);
}

TEST_F(VoiceControlsTest, TheSpeakerLeavesAndRejoinsAndTheMicMutesOnlyTheMicrophone) {
    app.Open("VoiceTable");
    ASSERT_TRUE(StepUntil([&] { return Connected(); }));

    ASSERT_TRUE(app.Click(Controls::MicButton));
    EXPECT_TRUE(manager->InputMuted());
    EXPECT_EQ(Mic().Picture(), Controls::chatMicOffImage);
    app.Step();
    EXPECT_EQ(Status().Text(), "Voice Connected");
    ASSERT_TRUE(app.Click(Controls::MicButton));
    EXPECT_FALSE(manager->InputMuted());
    EXPECT_EQ(Mic().Picture(), Controls::chatMicOnImage);

    ASSERT_TRUE(app.Click(Controls::SpeakerButton));
    EXPECT_EQ(Speaker().Picture(), Controls::chatSoundOffImage);
    ASSERT_TRUE(StepUntil([&] { return Status().Text() == "Voice Disconnected"; }));
    EXPECT_TRUE(Speaker().Interactable());
    EXPECT_FALSE(Mic().Interactable());
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 0u);

    ASSERT_TRUE(app.Click(Controls::SpeakerButton));
    EXPECT_EQ(Speaker().Picture(), Controls::chatSoundOnImage);
    ASSERT_TRUE(StepUntil([&] { return Connected(); }));
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 1u);
}

TEST_F(VoiceControlsTest, TheStatusLineSpeaksThePlayersLanguage) {
    locale = "it";
    app.Open("VoiceTable");
    ASSERT_TRUE(StepUntil([&] { return Status().Text() == "Voice Connected"; }));

    const std::vector<std::tuple<std::string, VoiceStatus, std::string>> rows{
        {"de", VoiceStatus::Connected, "Sprachverbindung"},
        {"ko", VoiceStatus::Disconnected, "음성 연결 끊김"},
        {"ar", VoiceStatus::Connecting, "توصيل صوتي"},
        {"fr", VoiceStatus::Disconnecting, "Déconnexion de la voix"},
        {"xx", VoiceStatus::Connecting, "Voice Connecting"},
        {"", VoiceStatus::Disconnected, "Voice Disconnected"},
    };
    for (const auto& [code, status, text] : rows) {
        EXPECT_EQ(VoiceStatusText(code, status), text) << code;
    }
}

TEST(MicPermissionTest, AsksOnlyWhenNotGranted) {
    struct Recorder : RecordAudioPermission {
        bool granted = false;
        std::vector<std::string> asked;
        bool Granted(std::string_view) const override { return granted; }
        void Request(std::string_view p) override { asked.emplace_back(p); }
    };
    DeviceContext device{"phone", std::make_shared<MemoryLogSink>()};
    engine::HeadlessApp app{device, VALSKARN_VOICE_TEST_ASSETS};
    auto permission = std::make_shared<Recorder>();
    app.Controllers().Register("Elsewhere", [&](engine::Engine& engine) {
        return std::make_unique<MicPermission>(engine, permission);
    });
    app.Open("Elsewhere");
    EXPECT_EQ(permission->asked, std::vector<std::string>{"android.permission.RECORD_AUDIO"});
    permission->granted = true;
    app.Open("Elsewhere");
    EXPECT_EQ(permission->asked.size(), 1u);
}

}  // namespace
}  // namespace valskarn::voice
