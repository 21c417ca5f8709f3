#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "protocol/ServiceError.hpp"
#include "voice/VoiceTestSupport.hpp"
#include "voice/wire/VoiceWire.hpp"

namespace valskarn::server::voice {
namespace {

using valskarn::voice::testing::RawClient;
using valskarn::voice::testing::RelayWorld;
namespace wire = valskarn::voice::wire;
using namespace std::chrono_literals;

const std::vector<std::uint8_t> kOpus(60, 0x42);
constexpr std::uint8_t kVoiced = 20;

// -------------------------------------------------------------------- tokens

struct FakeClock {
    std::int64_t now = 1'800'000'000;
    VoiceTokens::Clock Clock() {
        return [this] { return now; };
    }
};

TEST(VoiceTokensTest, ATokenHoldsForItsLifetimeAndNotASecondMore) {
    FakeClock clock;
    VoiceTokens tokens(std::chrono::seconds(90), clock.Clock());
    const auto token = tokens.Mint({VoiceTokenKind::Channel, "user1", "ROOM01"});
    clock.now += 90;
    const auto grant = tokens.Verify(token);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->UserId, "user1");
    EXPECT_EQ(grant->Channel, "ROOM01");
    EXPECT_EQ(grant->Kind, VoiceTokenKind::Channel);
    clock.now += 1;
    EXPECT_FALSE(tokens.Verify(token));
}

TEST(VoiceTokensTest, ForgedAndAlteredTokensAreRefused) {
    FakeClock clock;
    VoiceTokens tokens(std::chrono::seconds(90), clock.Clock());
    VoiceTokens otherServer(std::chrono::seconds(90), clock.Clock());
    const auto token = tokens.Mint({VoiceTokenKind::Channel, "user1", "ROOM01"});
    auto swap = [&](const std::string& from, const std::string& to) {
        auto changed = token;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        {"another key", otherServer.Mint({VoiceTokenKind::Channel, "user1", "ROOM01"})},
        {"other channel", swap("ROOM01", "ROOM02")},
        {"other user", swap("user1", "user2")},
        {"kind changed", swap("channel", "login")},
        {"longer life", swap(std::to_string(clock.now + 90), std::to_string(clock.now + 9000))},
        {"empty", ""},
        {"garbage", "vt1.a.b.c.d.e"},
    };
    for (const auto& [what, forged] : cases) {
        EXPECT_FALSE(tokens.Verify(forged)) << what;
    }
}

// -------------------------------------------------------------------- membership

TEST(VoiceRelayTest, OnlyPlayersOfTheRoomGetTokensOrJoin) {
    RelayWorld world;
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    world.SetRoom("ROOM02", {{"carol", "Carol"}});

    EXPECT_THROW(world.Token("carol", "ROOM01"), protocol::ServiceError);
    EXPECT_THROW(world.Token("alice", "NOROOM"), protocol::ServiceError);
    EXPECT_THROW(world.relay.MintToken({{"kind", "login"}}, ""), protocol::ServiceError);

    RawClient carol(world.io, world.relay.Port());
    EXPECT_EQ(carol.Refusal("join", {{"channel", "ROOM01"}, {"token", "x"}}), "unauthenticated")
        << "joining before login";
    carol.LoginAndBind(world.Token("carol"));
    // Her own room's token does not open another room, nor does a stolen one.
    EXPECT_EQ(
        carol.Refusal("join", {{"channel", "ROOM01"}, {"token", world.Token("carol", "ROOM02")}}),
        "unauthenticated");
    EXPECT_EQ(
        carol.Refusal("join", {{"channel", "ROOM01"}, {"token", world.Token("alice", "ROOM01")}}),
        "unauthenticated");
    EXPECT_EQ(carol.Refusal("login", {{"token", world.Token("carol")}}), "failed-precondition");

    auto alice = world.Member("alice", "ROOM01");
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 1u);
    // A token minted while a member no longer opens the channel once she has been kicked.
    const auto bobToken = world.Token("bob", "ROOM01");
    world.SetRoom("ROOM01", {{"alice", "Alice"}});
    RawClient bob(world.io, world.relay.Port());
    bob.LoginAndBind(world.Token("bob"));
    EXPECT_EQ(bob.Refusal("join", {{"channel", "ROOM01"}, {"token", bobToken}}),
              "permission-denied");
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 1u);
}

TEST(VoiceRelayTest, AnExpiredLoginTokenIsRefused) {
    FakeClock clock;
    RelayWorld world(RelayWorld::Defaults(), clock.Clock());
    world.SetRoom("ROOM01", {{"alice", "Alice"}});
    const auto login = world.Token("alice");
    const auto channel = world.Token("alice", "ROOM01");
    clock.now += 91;
    RawClient alice(world.io, world.relay.Port());
    EXPECT_EQ(alice.Refusal("login", {{"token", login}}), "unauthenticated");
    alice.LoginAndBind(world.Token("alice"));
    EXPECT_EQ(alice.Refusal("join", {{"channel", "ROOM01"}, {"token", channel}}),
              "unauthenticated");
}

// -------------------------------------------------------------------- audio

TEST(VoiceRelayTest, AFrameReachesEveryOtherMemberButNotTheSenderNorAnotherRoom) {
    RelayWorld world;
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}, {"carol", "Carol"}});
    world.SetRoom("ROOM02", {{"dave", "Dave"}});
    auto alice = world.Member("alice", "ROOM01");
    auto bob = world.Member("bob", "ROOM01");
    auto carol = world.Member("carol", "ROOM01");
    auto dave = world.Member("dave", "ROOM02");

    alice->relay->SendAudio(7, kVoiced, kOpus);
    auto fromAlice = [&](const auto& a) { return a.Source == alice->source && a.Sequence == 7; };
    ASSERT_TRUE(bob->WaitForAudio(fromAlice));
    ASSERT_TRUE(carol->WaitForAudio(fromAlice));
    EXPECT_EQ(bob->Audio().front().Bytes, kOpus.size());
    EXPECT_EQ(bob->Audio().front().Level, kVoiced);

    // Dave speaks in his own room; a marker from him proves Alice's frame has had its chance.
    dave->relay->SendAudio(1, kVoiced, kOpus);
    auto daveToo = world.Member("dave", "ROOM02");
    daveToo->relay->SendAudio(1, kVoiced, kOpus);
    ASSERT_TRUE(dave->WaitForAudio([&](const auto& a) { return a.Source == daveToo->source; }));
    EXPECT_TRUE(alice->Audio().empty());
    for (const auto& a : dave->Audio()) {
        EXPECT_NE(a.Source, alice->source);
    }
}

TEST(VoiceRelayTest, AMutedOrKickedMembersFramesAreDroppedByTheRelay) {
    RelayWorld world;
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}, {"carol", "Carol"}});
    auto alice = world.Member("alice", "ROOM01");
    auto bob = world.Member("bob", "ROOM01");
    auto carol = world.Member("carol", "ROOM01");

    // Muted at the relay: whatever the client still sends goes nowhere.
    alice->Call("mute", {{"muted", true}});
    for (std::uint32_t seq = 1; seq <= 10; ++seq) {
        alice->relay->SendAudio(seq, kVoiced, kOpus);
    }
    alice->Call("mute", {{"muted", false}});
    alice->relay->SendAudio(11, kVoiced, kOpus);
    ASSERT_TRUE(bob->WaitForAudio([](const auto& a) { return a.Sequence == 11; }));
    for (const auto& a : bob->Audio()) {
        EXPECT_EQ(a.Sequence, 11u) << "a muted frame was forwarded";
    }
    EXPECT_EQ(world.relay.Stats().DroppedMuted, 10u);

    // The owner kicks Carol: the relay sees the room change and drops her from the channel.
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    ASSERT_TRUE(carol->WaitForEvent("channelClosed"));
    ASSERT_TRUE(bob->WaitForEvent("participantRemoved"));
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 2u);
    carol->relay->SendAudio(1, kVoiced, kOpus);
    alice->relay->SendAudio(12, kVoiced, kOpus);
    ASSERT_TRUE(bob->WaitForAudio([](const auto& a) { return a.Sequence == 12; }));
    for (const auto& a : bob->Audio()) {
        EXPECT_NE(a.Source, carol->source) << "a kicked player's frame was forwarded";
    }
    EXPECT_EQ(carol->Audio().size(), 1u) << "Carol heard only what came before the kick";
    EXPECT_EQ(carol->Refusal("text", {{"channel", "ROOM01"}, {"text", "hi"}}), "permission-denied");
}

// The relay's counters change on its own threads, which tell nobody: waits until they satisfy
// `done`, or gives up after the usual wait.
bool StatsReach(const VoiceRelay& relay, const std::function<bool(const VoiceRelayStats&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + valskarn::voice::testing::kWait;
    while (!done(relay.Stats())) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(VoiceRelayTest, BadDatagramsAndFloodsAreDroppedAndCountedWithoutHarmingOthers) {
    auto options = RelayWorld::Defaults();
    // A refill slow enough that however slowly the frames go out, most of them are a flood.
    options.MaxFramesPerSecond = 1;
    options.FrameBurst = 20;
    RelayWorld world(options);
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    world.SetRoom("ROOM02", {{"carol", "Carol"}, {"dave", "Dave"}});
    auto alice = world.Member("alice", "ROOM01");
    auto bob = world.Member("bob", "ROOM01");
    auto carol = world.Member("carol", "ROOM02");
    auto dave = world.Member("dave", "ROOM02");

    const std::vector<std::vector<std::uint8_t>> junk{
        {},
        {0x56},
        {0x00, 0x01, 0x03},
        std::vector<std::uint8_t>(wire::AudioUpFixedBytes + wire::MaxOpusBytes + 1, 0x56),
        wire::EncodeUp({wire::PacketType::AudioUp, 12345, {}}),  // no payload, no session
    };
    for (const auto& datagram : junk) {
        alice->relay->SendDatagram(datagram);
    }
    // A made-up session with a well-formed frame.
    wire::AudioFrame frame{0, 1, kVoiced, kOpus};
    alice->relay->SendDatagram(wire::EncodeUp({wire::PacketType::AudioUp, 99, {}}, &frame));

    for (std::uint32_t seq = 1; seq <= 200; ++seq) {
        alice->relay->SendAudio(seq, kVoiced, kOpus);
    }
    carol->relay->SendAudio(1, kVoiced, kOpus);
    ASSERT_TRUE(dave->WaitForAudio([&](const auto& a) { return a.Source == carol->source; }));
    EXPECT_TRUE(StatsReach(world.relay, [&](const VoiceRelayStats& stats) {
        return stats.DroppedMalformed + stats.DroppedUnknown >= junk.size();
    }));
    EXPECT_TRUE(StatsReach(world.relay, [](const auto& stats) { return stats.DroppedFlood > 0; }));
    EXPECT_TRUE(bob->inbox.WaitFor([&] { return bob->audio.size() >= 20; }))
        << "the burst allowance still went through";
    EXPECT_LT(bob->Audio().size(), 200u);
}

// -------------------------------------------------------------------- events and text

TEST(VoiceRelayTest, ParticipantsSpeechEnergyAndTextArriveAsEvents) {
    RelayWorld world;
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    auto bob = world.Member("bob", "ROOM01");
    auto alice = world.Member("alice", "ROOM01");
    ASSERT_TRUE(bob->WaitForEvent("participantAdded"));
    const auto added = bob->inbox.Read([&] { return bob->events.front(); });
    EXPECT_EQ(added.at("userId").as_string(), "alice");
    EXPECT_EQ(added.at("name").as_string(), "Alice")
        << "the name comes from the room, not the client";

    for (std::uint32_t seq = 1; seq <= 5; ++seq) {
        alice->relay->SendAudio(seq, kVoiced, kOpus);
    }
    ASSERT_TRUE(bob->WaitForEvent("speech", 1));
    ASSERT_TRUE(bob->WaitForEvent("energy", 1));
    // Silence after the hangover ends the speech.
    ASSERT_TRUE(bob->WaitForEvent("speech", 2));
    const auto speech = bob->inbox.Read([&] {
        std::vector<bool> flags;
        for (const auto& e : bob->events) {
            if (valskarn::voice::testing::IsEvent(e, "speech")) {
                flags.push_back(e.at("speaking").as_bool());
            }
        }
        return flags;
    });
    EXPECT_EQ(speech, (std::vector<bool>{true, false}));

    alice->Call("text", {{"channel", "ROOM01"}, {"text", "Skål!"}});
    ASSERT_TRUE(bob->WaitForEvent("text"));
    ASSERT_TRUE(alice->WaitForEvent("text"));
    EXPECT_EQ(bob->Refusal("text", {{"channel", "ROOM01"}, {"text", ""}}), "bad-request");
    for (int i = 0; i < 9; ++i) {  // ten with the greeting: the whole burst allowance
        alice->Call("text", {{"channel", "ROOM01"}, {"text", "spam"}});
    }
    EXPECT_EQ(alice->Refusal("text", {{"channel", "ROOM01"}, {"text", "spam"}}),
              "failed-precondition")
        << "a burst of text is limited";
    EXPECT_EQ(bob->Refusal("text", {{"channel", "ROOM01"}, {"text", std::string(1001, 'a')}}),
              "bad-request");
}

TEST(VoiceRelayTest, TheChannelEmptiesWhenMembersLeaveOrDrop) {
    RelayWorld world;
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    auto alice = world.Member("alice", "ROOM01");
    auto bob = world.Member("bob", "ROOM01");
    EXPECT_EQ(world.relay.Stats().Channels, 1u);
    bob.reset();  // his connection drops
    ASSERT_TRUE(alice->WaitForEvent("participantRemoved"));
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 1u);
    alice->Call("leave", {{"channel", "ROOM01"}});
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 0u);
    const auto stats = world.relay.Stats();
    EXPECT_EQ(stats.Channels, 0u);
    EXPECT_EQ(stats.Sessions, 1u);
}

// -------------------------------------------------------------------- slow readers

TEST(VoiceRelayTest, AReceiverThatNeverReadsCostsTheRelayNothing) {
    auto options = RelayWorld::Defaults();
    options.MaxFramesPerSecond = 1e6;
    options.FrameBurst = 1e6;
    options.MaxControlQueueBytes = 256 << 10;
    options.MaxTextsPerSecond = 1e6;
    options.TextBurst = 1e6;
    RelayWorld world(options);
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}, {"carol", "Carol"}});
    auto alice = world.Member("alice", "ROOM01");
    auto carol = world.Member("carol", "ROOM01");

    // Bob binds a socket he never reads, and a control connection he never reads either.
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket control(io);
    control.connect({asio::ip::make_address("127.0.0.1"), world.relay.Port()});
    auto send = [&](const boost::json::object& request) {
        const auto line = boost::json::serialize(request) + "\n";
        asio::write(control, asio::buffer(line));
    };
    send({{"id", 1}, {"op", "login"}, {"args", {{"token", world.Token("bob")}}}});
    send({{"id", 2},
          {"op", "join"},
          {"args", {{"channel", "ROOM01"}, {"token", world.Token("bob", "ROOM01")}}}});
    ASSERT_TRUE(carol->WaitForEvent("participantAdded", 1));

    const int frames = 3000;
    for (int seq = 1; seq <= frames; ++seq) {
        alice->relay->SendAudio(static_cast<std::uint32_t>(seq), kVoiced, kOpus);
        if (seq % 100 == 0) {
            // Paced so that Carol's own socket keeps up; Bob's is the slow one.
            ASSERT_TRUE(carol->WaitForAudio(
                [&](const auto& a) { return a.Sequence == static_cast<std::uint32_t>(seq); }));
        }
    }
    EXPECT_EQ(carol->Audio().size(), static_cast<std::size_t>(frames));

    // Text for Bob's control connection piles up in the kernel and then in the relay, which
    // cuts him at its limit instead of holding more.
    const std::string text(1000, 't');
    for (int i = 0; i < 6000 && world.relay.MembersOf("ROOM01") == 3; ++i) {
        alice->Call("text", {{"channel", "ROOM01"}, {"text", text}});
    }
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 2u) << "the slow reader was not cut";
    const auto stats = world.relay.Stats();
    EXPECT_LE(stats.ControlQueuePeakBytes, options.MaxControlQueueBytes + 2048);
    // The others carry on.
    alice->relay->SendAudio(frames + 1, kVoiced, kOpus);
    EXPECT_TRUE(carol->WaitForAudio([&](const auto& a) { return a.Sequence == frames + 1; }));
}

}  // namespace
}  // namespace valskarn::server::voice
