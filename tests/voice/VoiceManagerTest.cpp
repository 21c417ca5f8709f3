/*
 * Runs complete players against a relay on this machine. A frame emitted at one player's
 * microphone goes through that player's client and the relay to the other clients, whose outputs
 * record it. The managers' events fill each player's counters and lists through an Inbox, and the
 * tests wait on that instead of sleeping. A player must log in before joining a room; one test
 * checks what happens otherwise. Beside sound, the tests cover moving to another relay, muting,
 * text, logout and removal from a room.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "protocol/ServiceError.hpp"
#include "voice/VoiceManager.hpp"
#include "voice/VoiceTestSupport.hpp"

namespace valskarn::voice {
namespace {

using testing::Inbox;
using testing::RelayWorld;
using namespace std::chrono_literals;

// Root mean square of a frame, with samples scaled to the range -1 to 1. The frame must not be
// empty, as its size is the divisor.
double Rms(const PcmFrame& frame) {
    double sum = 0;
    for (auto s : frame) {
        sum += (s / 32768.0) * (s / 32768.0);
    }
    return std::sqrt(sum / static_cast<double>(frame.size()));
}

// Wakes the player's waits on every log line.
class NotifyingLog : public MemoryLogSink {
public:
    explicit NotifyingLog(Inbox& inbox) : inbox_(inbox) {}
    // The line is stored before the waits are woken, so a test waiting for that line finds it when
    // it looks. The empty change serves only as the wake-up.
    void Write(LogLevel level, std::string_view line) override {
        MemoryLogSink::Write(level, line);
        inbox_.Change([] {});
    }

private:
    Inbox& inbox_;
};

// One phone: its device, generated microphone, recorded speaker, client and manager.
struct Player {
    // `channelRelay`: the relay the server names for the room's channel (another node's).
    Player(RelayWorld& world, const std::string& userId, const std::string& name,
           const std::string& channelRelay = "")
        : UserId(userId), Name(name), device(userId, log) {
        auto client = std::make_shared<VoiceClient>(VoiceClientOptions{input, output});
        VoiceSettings settings;
        settings.Server = "127.0.0.1:" + std::to_string(world.relay.Port());
        auto tokens = [&world, userId, channelRelay](VoiceTokenRequest request) {
            TaskCompletionSource<VoiceToken> token;
            try {
                // Only a channel token names another relay. The login token leaves the address
                // empty, so each player logs in at the relay from the settings first.
                token.TrySetResult(VoiceToken{world.Token(userId, request.Channel),
                                              request.Channel.empty() ? "" : channelRelay});
            } catch (...) {
                // A failure to mint a token becomes the task's failure, so it reaches the manager
                // the way a server's refusal would, instead of being thrown out of the token
                // source.
                token.SetFromCurrentException();
            }
            return token.GetTask();
        };
        manager = std::make_shared<VoiceManager>(device, settings, tokens, client);
        VoiceManager::Install(device, manager);
        // This handler and those below write their field inside inbox.Change, so each event wakes
        // a waiting test, which then checks its condition against the new value.
        manager->OnUserLoggedInEvent.Add([this] { inbox.Change([&] { ++loggedIn; }); });
        manager->OnUserLoggedOutEvent.Add([this] { inbox.Change([&] { ++loggedOut; }); });
        manager->OnSpeechDetectedEvent.Add([this](std::string user, ChannelId, bool speaking) {
            inbox.Change([&] { speech.emplace_back(user, speaking); });
        });
        manager->OnParticipantAddedEvent.Add([this](std::string user, ChannelId, Participant) {
            inbox.Change([&] { added.push_back(user); });
        });
        // Raised once the manager has let go of a channel the player left.
        manager->OnParticipantRemovedEvent.Add([this](std::string user, ChannelId, Participant) {
            inbox.Change([&] { removed.push_back(user); });
        });
        manager->OnTextMessageLogReceivedEvent.Add(
            [this](std::string sender, ChannelTextMessage message) {
                inbox.Change([&] { texts.emplace_back(sender, message.Message); });
            });
        // The output keeps its own record of frames, so there is nothing to store here and only
        // the wake-up is needed.
        output->OnPlayed([this] { inbox.Change([] {}); });
    }
    // The event handlers hold a pointer to this player, so the manager is shut down here, while
    // the inbox and the lists still exist.
    ~Player() { manager->OnApplicationQuit(); }

    void LogIn() {
        manager->Login(UserId, Name);
        // A failed ASSERT leaves only this helper, not the test that called it, so the user id in
        // the message tells which player was stuck. The same holds for Join.
        ASSERT_TRUE(inbox.WaitFor([&] { return loggedIn > 0; })) << UserId << " did not log in";
        EXPECT_EQ(manager->LoginState.load(), LoginState::LoggedIn);
    }
    void Join(const std::string& room, ChatCapability capability = ChatCapability::AudioOnly) {
        // The callback runs when the join has succeeded. Since the wait is for a count above zero,
        // it really waits only for a player's first join.
        manager->JoinChannel(room, ChannelType::NonPositional, capability, true, std::nullopt,
                             [this] { inbox.Change([&] { ++joined; }); });
        ASSERT_TRUE(inbox.WaitFor([&] { return joined > 0; })) << UserId << " did not join";
    }
    std::size_t HeardFrom(const std::string& user) { return output->CountFrom(user); }
    bool ErrorLogged(const std::string& fragment) {
        return log->Contains(LogLevel::Error, fragment);
    }

    // The inbox comes first because the log below keeps a reference to it and may write until it
    // is destroyed. The device in turn is built with the log, so it has to follow it.
    Inbox inbox;
    std::string UserId;
    std::string Name;
    std::shared_ptr<MemoryLogSink> log = std::make_shared<NotifyingLog>(inbox);
    DeviceContext device;
    std::shared_ptr<GeneratedAudioInput> input = std::make_shared<GeneratedAudioInput>();
    std::shared_ptr<RecordingAudioOutput> output = std::make_shared<RecordingAudioOutput>();
    std::shared_ptr<VoiceManager> manager;
    int loggedIn = 0, loggedOut = 0, joined = 0;
    std::vector<std::pair<std::string, bool>> speech;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, std::string>> texts;
};

// The microphone runs at its own 20 ms pace, as a sound card does.
void Speak(Player& player, int frames, double amplitude = 0.5) {
    // Each frame is timed from the start and not from the frame before it, so late wake-ups do not
    // add up: 50 frames take about one second.
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        const auto frame = ToneFrame(440, amplitude, static_cast<std::int64_t>(i) * FrameSamples);
        player.input->Emit(frame);
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
}

struct VoiceManagerTest : ::testing::Test {
    RelayWorld world;
    void SetUp() override { world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}}); }
};

TEST_F(VoiceManagerTest, TwoPlayersHearEachOtherThroughOpusButNeverThemselves) {
    Player alice(world, "alice", "Alice");
    Player bob(world, "bob", "Bob");
    alice.LogIn();
    bob.LogIn();
    alice.Join("ROOM01");
    bob.Join("ROOM01");
    // Two entries are alice herself and bob: the manager also announces the player's own arrival.
    // Seeing both means each is in the channel before anyone speaks.
    ASSERT_TRUE(alice.inbox.WaitFor([&] { return alice.added.size() == 2; }));

    Speak(alice, 50);
    // Not all 50 frames are demanded, so a few that are lost or still on their way do not fail the
    // test.
    ASSERT_TRUE(bob.inbox.WaitFor([&] { return bob.HeardFrom("alice") >= 40; }));
    // Past the decoder's warm-up the tone comes through at about its level (0.5 peak).
    const auto frames = bob.output->Frames();
    const double rms = Rms(frames[frames.size() / 2].Frame);
    // A sine with a peak of 0.5 has a root mean square of about 0.35. The bounds leave room for
    // the codec's changes but rule out silence and a full-scale signal.
    EXPECT_GT(rms, 0.2);
    EXPECT_LT(rms, 0.5);
    // Checked only after bob has heard plenty, so an echo to alice would have had time to show up.
    EXPECT_EQ(alice.HeardFrom("alice"), 0u);
    // The stop is reported only some time after the last frame, so both notices are awaited, in a
    // list that may hold others.
    ASSERT_TRUE(bob.inbox.WaitFor([&] {
        return std::count(bob.speech.begin(), bob.speech.end(),
                          std::pair<std::string, bool>{"alice", true}) > 0 &&
               std::count(bob.speech.begin(), bob.speech.end(),
                          std::pair<std::string, bool>{"alice", false}) > 0;
    })) << "speech start and stop";

    Speak(bob, 10);
    ASSERT_TRUE(alice.inbox.WaitFor([&] { return alice.HeardFrom("bob") >= 5; }));
    EXPECT_EQ(bob.HeardFrom("bob"), 0u);
}

TEST_F(VoiceManagerTest, PlayersFollowTheRoomsChannelToTheRelayHostingItAndStayLoggedIn) {
    // Another node's relay, taking the same tokens, hosts the room.
    server::voice::VoiceRelay host(world.backend, world.tokens, RelayWorld::Defaults());
    host.Start();
    const auto hostAddress = "127.0.0.1:" + std::to_string(host.Port());
    // Both players still log in at the first relay; the second address reaches them only with the
    // channel token.
    Player alice(world, "alice", "Alice", hostAddress);
    Player bob(world, "bob", "Bob", hostAddress);
    alice.LogIn();
    bob.LogIn();
    alice.Join("ROOM01");
    bob.Join("ROOM01");
    EXPECT_EQ(host.MembersOf("ROOM01"), 2u);
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 0u);
    // The login session itself has moved: it now names the relay that hosts the room, not the one
    // from the settings.
    EXPECT_EQ(alice.manager->LoginSession()->Server(), hostAddress);
    ASSERT_TRUE(alice.inbox.WaitFor([&] { return alice.added.size() == 2; }))
        << "the joined channel's events still reach the game";

    Speak(alice, 10);
    ASSERT_TRUE(bob.inbox.WaitFor([&] { return bob.HeardFrom("alice") >= 5; }));
    EXPECT_EQ(alice.HeardFrom("alice"), 0u);
    // The move is no new login for the game: one login event, no logout.
    EXPECT_EQ(alice.loggedIn, 1);
    EXPECT_EQ(alice.loggedOut, 0);
    EXPECT_EQ(alice.manager->LoginState.load(), LoginState::LoggedIn);
    // The first relay hears the closes on its own threads.
    const auto deadline = std::chrono::steady_clock::now() + testing::kWait;
    while (world.relay.Stats().Sessions != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(world.relay.Stats().Sessions, 0u) << "the first relay's logins were let go";
}

TEST_F(VoiceManagerTest, AMutedMicrophoneSendsNothing) {
    Player alice(world, "alice", "Alice");
    Player bob(world, "bob", "Bob");
    alice.LogIn();
    bob.LogIn();
    alice.Join("ROOM01");
    bob.Join("ROOM01");
    // Ten frames are emitted while muted and ten after. Speak returns only once its frames are
    // out, so the two batches cannot mix.
    alice.manager->Mute(true);
    EXPECT_TRUE(alice.manager->InputMuted());
    Speak(alice, 10);
    alice.manager->Mute(false);
    Speak(alice, 10);
    ASSERT_TRUE(bob.inbox.WaitFor([&] { return bob.HeardFrom("alice") >= 5; }));
    EXPECT_LE(bob.HeardFrom("alice"), 10u);
    // Twenty frames were emitted and bob sent none, so exactly ten at the relay means the muted
    // ones were stopped before sending, not dropped later.
    EXPECT_EQ(world.relay.Stats().FramesReceived, 10u) << "muted frames left the phone";
}

TEST_F(VoiceManagerTest, JoiningBeforeTheLoginOnlyLogs) {
    Player alice(world, "alice", "Alice");
    bool called = false;
    alice.manager->JoinChannel("ROOM01", ChannelType::NonPositional, ChatCapability::AudioOnly,
                               true, std::nullopt, [&] { called = true; });
    // Counted without waiting: the refusal is logged before JoinChannel returns, and its callback
    // is never run.
    EXPECT_EQ(
        alice.log->Count(LogLevel::Error, "[Voice] Cannot join a channel when not logged in."), 1u);
    EXPECT_FALSE(called);
    EXPECT_TRUE(alice.manager->ActiveChannels().empty());
}

TEST_F(VoiceManagerTest, LogoutOnlyActsOnALiveLogin) {
    Player alice(world, "alice", "Alice");
    // Three logouts are called in this test, and only the one during the login may raise the
    // event, hence the count of one below.
    alice.manager->Logout();  // no login yet
    alice.LogIn();
    EXPECT_EQ(alice.manager->TransmittingSession(), nullptr) << "a login without channels";
    alice.manager->Logout();
    alice.manager->Logout();
    EXPECT_EQ(alice.loggedOut, 1);
    EXPECT_EQ(alice.manager->LoginState.load(), LoginState::LoggedOut);
    // The player's destructor calls this again, so shutting down twice must do no harm. After it,
    // asking for the transmitting session throws, whereas a login without channels gives null.
    alice.manager->OnApplicationQuit();
    EXPECT_THROW(alice.manager->TransmittingSession(), VoiceNullReference);
}

TEST_F(VoiceManagerTest, OneManagerPerDevice) {
    Player alice(world, "alice", "Alice");
    EXPECT_EQ(VoiceManager::Instance(alice.device), alice.manager);
    // Asking twice must give the same manager and not make a second one for the device.
    EXPECT_EQ(VoiceManager::Instance(alice.device), VoiceManager::Instance(alice.device));
    Player bob(world, "bob", "Bob");
    EXPECT_NE(VoiceManager::Instance(bob.device), alice.manager);
}

TEST_F(VoiceManagerTest, ChannelTextReachesTheOthersAndBadMessagesAreRefused) {
    Player alice(world, "alice", "Alice");
    Player bob(world, "bob", "Bob");
    alice.LogIn();
    bob.LogIn();
    alice.Join("ROOM01", ChatCapability::TextAndAudio);
    bob.Join("ROOM01", ChatCapability::TextAndAudio);
    const ChannelId room{"valskarn", "ROOM01", "valskarn", ChannelType::NonPositional};
    try {
        // The failure line after the call is reached only if nothing was thrown, so a silently
        // accepted message is caught as well.
        alice.manager->SendTextMessage("hello", std::nullopt);
        ADD_FAILURE() << "a missing channel was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Must provide a valid ChannelId");
    }
    try {
        // The channel is valid this time, so the error can only be about the empty text.
        alice.manager->SendTextMessage("", room);
        ADD_FAILURE() << "an empty message was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Must provide a message to send");
    }
    alice.manager->SendTextMessage("Heill!", room);
    ASSERT_TRUE(bob.inbox.WaitFor([&] { return !bob.texts.empty(); }));
    // The sender arrives as the display name "Alice", not as the user id "alice".
    EXPECT_EQ(bob.texts.front(), (std::pair<std::string, std::string>{"Alice", "Heill!"}));
}

TEST_F(VoiceManagerTest, AKickedPlayerLosesTheChannelAndAStrangerNeverGetsIn) {
    Player alice(world, "alice", "Alice");
    Player bob(world, "bob", "Bob");
    // Eve is not in the room, yet her login must succeed: being a member matters for the channel,
    // not for the login.
    Player eve(world, "eve", "Eve");
    alice.LogIn();
    bob.LogIn();
    eve.LogIn();
    alice.Join("ROOM01");
    bob.Join("ROOM01");

    // Join is not used here because it demands success. The counter is still wired up, so a join
    // that went through by mistake would show.
    eve.manager->JoinChannel("ROOM01", ChannelType::NonPositional, ChatCapability::AudioOnly, true,
                             std::nullopt, [&] { eve.inbox.Change([&] { ++eve.joined; }); });
    // The wait ends through the log itself, as each written line wakes the inbox.
    ASSERT_TRUE(
        eve.inbox.WaitFor([&] { return eve.ErrorLogged("Could not connect to voice channel: "); }));
    EXPECT_EQ(eve.joined, 0);

    // The room is replaced while bob is in its channel. Leaving him out of the new list is all it
    // takes for the relay to remove him; bob's own side asks for nothing.
    world.SetRoom("ROOM01", {{"alice", "Alice"}});
    ASSERT_TRUE(bob.inbox.WaitFor([&] {
        return std::count(bob.removed.begin(), bob.removed.end(), "bob") == 1;
    })) << "bob is told he left";
    EXPECT_TRUE(bob.log->Contains(LogLevel::Info, "[Voice] Unsubscribing from: ROOM01"));
    EXPECT_TRUE(bob.manager->ActiveChannels().empty());
    // Alice is still listed in the room, so her membership has to survive bob's removal.
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 1u);
}

}  // namespace
}  // namespace valskarn::voice
