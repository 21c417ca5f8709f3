/*
 * Plays the voice controls of a table in a headless app and checks what the player sees and what
 * the relay knows. Opening the scene builds the controls through a registered factory; they work
 * through the device's VoiceManager and its client, which talk to the relay over real sockets.
 * Frames are stepped by the test while the network runs in real time, so anything that depends on
 * the relay is awaited with StepUntil. Two tests at the end need no relay: one measures status
 * colours, the other counts permission requests.
 */
#include <gtest/gtest.h>

#include <cmath>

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
    // The order of these members matters. They are destroyed from the bottom up, so the app goes
    // before the device it runs on, and the relay's world goes last.
    RelayWorld world;
    std::shared_ptr<MemoryLogSink> log = std::make_shared<MemoryLogSink>();
    DeviceContext device{"alice", log};
    DeviceContext::Scope scope{device};
    std::shared_ptr<VoiceManager> manager;
    engine::HeadlessApp app{device, VALSKARN_VOICE_TEST_ASSETS};
    std::string locale = "en";
    // The seat and language callbacks read room and locale when they are called, so a test can
    // change either one before it opens the scene.
    std::string room = "ROOM01";
    int logins = 0;
    std::shared_ptr<GeneratedAudioInput> microphone = std::make_shared<GeneratedAudioInput>();
    // What the controls told the seats, in order: user id and whether they talk.
    std::vector<std::pair<std::string, bool>> speaking;

    // The microphone is handed to the client here, so a fixture that wants another one must set it
    // before SetUp runs. The rooms are entered first because a join depends on them.
    void SetUp() override {
        world.SetRoom("ROOM01", {{"alice", "Alice"}});
        world.SetRoom("ROOM02", {{"alice", "Alice"}});
        VoiceSettings settings;
        settings.Server = "127.0.0.1:" + std::to_string(world.relay.Port());
        auto tokens = [this](VoiceTokenRequest request) {
            TaskCompletionSource<VoiceToken> token;
            // The task is already complete when it is returned, so fetching a token adds no delay
            // of its own. A login request carries an empty channel.
            token.TrySetResult(VoiceToken{world.Token("alice", request.Channel), ""});
            return token.GetTask();
        };
        manager = std::make_shared<VoiceManager>(
            device, settings, tokens,
            std::make_shared<VoiceClient>(VoiceClientOptions{microphone, nullptr}));
        VoiceManager::Install(device, manager);
        manager->OnUserLoggedInEvent.Add([this] { ++logins; });
        // The factory runs at each opening of the scene and makes new controls, while all of them
        // share the one manager. This is how a login can outlive a table.
        app.Controllers().Register("VoiceTable", [this](engine::Engine& engine) {
            return std::make_unique<Controls>(
                engine,
                [this] {
                    return VoiceSeat{room, "alice", "Alice"};
                },
                manager, [this] { return locale; },
                [this](const std::string& userId, bool on) { speaking.emplace_back(userId, on); });
        });
    }
    // The manager is shut down while the world, the log and the app still exist, before any member
    // is destroyed.
    void TearDown() override { manager->OnApplicationQuit(); }

    engine::Element& Speaker() { return app.Get(Controls::SpeakerButton); }
    engine::Element& Mic() { return app.Get(Controls::MicButton); }
    engine::Element& Status() { return app.Get(Controls::StatusText); }
    // Frames at 60 per second until `done`; the voice thread works in real time meanwhile.
    bool StepUntil(const std::function<bool()>& done) {
        // The limit is measured on the real clock, not in frames, because the relay's answers take
        // real time however fast the frames are stepped.
        const auto deadline = std::chrono::steady_clock::now() + testing::kWait;
        // The condition is asked before the first step, so one that already holds costs no frame.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            app.Step();
            // Gives the voice and relay threads a turn; otherwise this loop could keep a busy
            // machine's core to itself.
            std::this_thread::yield();
        }
        return true;
    }
    // Compares with the English text, so it suits tests that keep the default locale.
    bool Connected() { return Status().Text() == "Voice Connected"; }
};

TEST_F(VoiceControlsTest, LogsInOneSecondAfterOpeningAndJoinsTheRoomsChannel) {
    app.Open("VoiceTable");
    // At 60 frames a second this is 54 frames, just short of the second after which the login
    // begins, so nothing may have changed yet.
    app.StepSeconds(0.9);
    EXPECT_EQ(manager->LoginState.load(), LoginState::LoggedOut);
    EXPECT_EQ(Status().Text(), "Voice Disconnected");
    EXPECT_EQ(Status().TextColor(), VoiceStatusColor(VoiceStatus::Disconnected));

    ASSERT_TRUE(StepUntil([&] { return Connected(); }));
    app.Step();
    EXPECT_EQ(Status().TextColor(), VoiceStatusColor(VoiceStatus::Connected));
    EXPECT_TRUE(Speaker().Interactable());
    EXPECT_TRUE(Mic().Interactable());
    EXPECT_EQ(Speaker().Picture(), Controls::chatSoundOnImage);
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 1u);
    EXPECT_TRUE(app.GetEngine().FindController<Controls>()->isChatSoundOn());
}

TEST_F(VoiceControlsTest, ASecondTableJoinsItsRoomAtOnceWithoutLoggingInAgain) {
    app.Open("VoiceTable");
    ASSERT_TRUE(StepUntil([&] { return Connected(); }));
    // No controls are registered for this scene, so loading it simply takes the table's controls
    // away. The leave then travels to the relay, which is why its member count is polled.
    app.GetEngine().LoadScene("Elsewhere");
    app.Step();
    // Closing the table leaves the channel but keeps the login.
    ASSERT_TRUE(StepUntil([&] { return world.relay.MembersOf("ROOM01") == 0; }));
    EXPECT_EQ(manager->LoginState.load(), LoginState::LoggedIn);

    room = "ROOM02";
    app.Open("VoiceTable");
    app.Step();
    // A single frame is far less than the one-second wait before a first login. A status that has
    // already moved on shows that the wait was skipped.
    EXPECT_NE(Status().Text(), "Voice Disconnected") << "the join starts at once";
    ASSERT_TRUE(StepUntil([&] { return Connected(); }));
    EXPECT_EQ(world.relay.MembersOf("ROOM02"), 1u);
    // The count covers both tables: the second join went through on the login of the first.
    EXPECT_EQ(logins, 1);
}

TEST_F(VoiceControlsTest, TheSameTableOpenedAgainAtOnceRejoinsOnceTheLeaveIsOver) {
    app.Open("VoiceTable");
    ASSERT_TRUE(StepUntil([&] { return Connected(); }));
    // The reload of the table: the old controls leave the channel as the new ones join it.
    app.Open("VoiceTable");
    app.Step();
    ASSERT_TRUE(StepUntil([&] { return Connected(); }));
    // Exactly one member: the old controls' leave must not remove the new membership, nor may
    // alice be counted twice.
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 1u);
    // Joining while the leave is still under way has to be waited out, not reported to the log as
    // a failed connection.
    EXPECT_FALSE(log->Contains(LogLevel::Error, "Could not connect to voice channel"));
}

TEST_F(VoiceControlsTest, TheSpeakerLeavesAndRejoinsAndTheMicMutesOnlyTheMicrophone) {
    app.Open("VoiceTable");
    ASSERT_TRUE(StepUntil([&] { return Connected(); }));

    // Muting is local, so the manager's flag and the picture are checked directly after the click,
    // with no frame in between.
    ASSERT_TRUE(app.Click(Controls::MicButton));
    EXPECT_TRUE(manager->InputMuted());
    EXPECT_EQ(Mic().Picture(), Controls::chatMicOffImage);
    app.Step();
    // A frame is run first so that the status line has had its chance to change; muting must leave
    // the channel connected.
    EXPECT_EQ(Status().Text(), "Voice Connected");
    ASSERT_TRUE(app.Click(Controls::MicButton));
    EXPECT_FALSE(manager->InputMuted());
    EXPECT_EQ(Mic().Picture(), Controls::chatMicOnImage);

    // The picture follows the click at once, but leaving needs the relay, so the status line is
    // awaited separately.
    ASSERT_TRUE(app.Click(Controls::SpeakerButton));
    EXPECT_EQ(Speaker().Picture(), Controls::chatSoundOffImage);
    ASSERT_TRUE(StepUntil([&] { return Status().Text() == "Voice Disconnected"; }));
    EXPECT_TRUE(Speaker().Interactable());
    // Without a channel there is nothing to mute, so the microphone button is off, while the
    // speaker button stays usable as the way back in.
    EXPECT_FALSE(Mic().Interactable());
    // Read without polling: once the line says disconnected, the relay must already have let the
    // player go.
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 0u);

    ASSERT_TRUE(app.Click(Controls::SpeakerButton));
    EXPECT_EQ(Speaker().Picture(), Controls::chatSoundOnImage);
    ASSERT_TRUE(StepUntil([&] { return Connected(); }));
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 1u);
}

TEST_F(VoiceControlsTest, TheStatusLineSpeaksThePlayersLanguage) {
    locale = "it";
    app.Open("VoiceTable");
    // For "it" the connected line is expected to be the same as the English one.
    ASSERT_TRUE(StepUntil([&] { return Status().Text() == "Voice Connected"; }));

    // The texts are asked for directly, without a scene. The code "xx" is in no language list and
    // must fall back to English.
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

TEST_F(VoiceControlsTest, WhoeverTalksIsToldToTheSeatsUntilTheyFallSilent) {
    app.Open("VoiceTable");
    ASSERT_TRUE(StepUntil([&] { return Connected(); }));
    // Five voiced frames, as a sound card hands them over in one go after a busy moment.
    for (int i = 0; i < 5; ++i) {
        // Each frame starts where the last one ended: frame 3 begins at sample 3 * FrameSamples,
        // so the tone runs on without a jump.
        microphone->Emit(ToneFrame(440, 0.5, static_cast<std::int64_t>(i) * FrameSamples));
    }
    using Told = std::vector<std::pair<std::string, bool>>;
    // The whole list is compared, so five voiced frames must lead to one "talking" notice and not
    // to five.
    ASSERT_TRUE(StepUntil([&] { return speaking == Told{{"alice", true}}; }));
    // The relay ends the speech once the frames stop.
    ASSERT_TRUE(StepUntil([&] { return speaking.size() == 2; }));
    EXPECT_EQ(speaking, (Told{{"alice", true}, {"alice", false}}));
}

// A player without a microphone still hears the table; the line says why nobody hears them.
struct VoiceControlsWithoutMicrophoneTest : VoiceControlsTest {
    // The base fixture's members are ready before this body runs, and SetUp comes after it, so the
    // client is built with no microphone at all.
    VoiceControlsWithoutMicrophoneTest() { microphone = nullptr; }
};

TEST_F(VoiceControlsWithoutMicrophoneTest, TheStatusLineSaysSoAndTheMicControlStaysOff) {
    app.Open("VoiceTable");
    ASSERT_TRUE(StepUntil([&] { return Status().Text() == "No microphone"; }));
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 1u) << "joined, to listen";
    EXPECT_TRUE(Speaker().Interactable());
    EXPECT_EQ(Speaker().Picture(), Controls::chatSoundOnImage);
    EXPECT_FALSE(Mic().Interactable());
    EXPECT_EQ(Mic().Picture(), Controls::chatMicOffImage);
    EXPECT_EQ(VoiceStatusText("ko", VoiceStatus::NoMicrophone), "마이크 없음");
    EXPECT_EQ(VoiceStatusText("de", VoiceStatus::MicrophoneBlocked), "Mikrofon blockiert");
}

// Status lines sit on the night-blue band: each must read at 4.5 : 1 or better.
TEST(VoiceStatusColorTest, EveryStatusReadsOnTheBand) {
    // Turns an 8-bit sRGB channel into linear light, as the WCAG contrast formula requires. For
    // 34: 34 / 255 is 0.133, above the threshold, and the power curve gives about 0.016.
    auto linear = [](double c) {
        c /= 255;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    auto luminance = [&](double r, double g, double b) {
        return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
    };
    // The band's luminance comes to about 0.016, so a status text needs at least 4.5 * 0.066 -
    // 0.05, or about 0.25, to pass.
    const double band[] = {29, 34, 48};
    for (auto status :
         {VoiceStatus::Connecting, VoiceStatus::Connected, VoiceStatus::Disconnected,
          VoiceStatus::Disconnecting, VoiceStatus::NoMicrophone, VoiceStatus::MicrophoneBlocked}) {
        const auto colour = VoiceStatusColor(status);
        const double alpha = colour.a / 255.0;
        // A translucent text colour is mixed with the band first, since the mixture is what the
        // eye sees. With alpha 128, a channel of 200 over 34 becomes about 117.
        auto over = [&](double c, double ground) { return c * alpha + ground * (1 - alpha); };
        const double text =
            luminance(over(colour.r, band[0]), over(colour.g, band[1]), over(colour.b, band[2]));
        const double ground = luminance(band[0], band[1], band[2]);
        // The text is the upper term, so it has to be the lighter of the two; a text darker than
        // the band gives a ratio below 1 and fails.
        EXPECT_GE((text + 0.05) / (ground + 0.05), 4.5) << static_cast<int>(status);
    }
}

TEST(MicPermissionTest, AsksOnlyWhenNotGranted) {
    // Records each request and never grants one by itself, so the test decides when the permission
    // is there.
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
    // The second opening builds MicPermission anew. It now finds the permission granted, so the
    // number of requests must stay at one.
    permission->granted = true;
    app.Open("Elsewhere");
    EXPECT_EQ(permission->asked.size(), 1u);
}

}  // namespace
}  // namespace valskarn::voice
