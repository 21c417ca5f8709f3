/*
 * Tests voice tokens on their own, and a voice relay over loopback sockets: who may log in and
 * join, whose audio is forwarded, and what is dropped or cut off. The token tests move a fake
 * clock by hand. The relay tests build a RelayWorld and, where channels matter, set its rooms,
 * seat members and compare what clients received with the relay's counters. Audio and relay work
 * are asynchronous, so a frame's absence is usually checked after a later marker frame has
 * arrived, and changing counters are polled. The last two tests route one client's audio through
 * an AudioTap, which captures the sealed datagrams and can inject others.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "protocol/ServiceError.hpp"
#include "protocol/voice/VoiceSeal.hpp"
#include "protocol/voice/VoiceWire.hpp"
#include "support/Eventually.hpp"
#include "voice/VoiceTestSupport.hpp"

namespace valskarn::server::voice {
namespace {

using valskarn::voice::testing::RawClient;
using valskarn::voice::testing::RelayWorld;
namespace wire = valskarn::protocol::voice;
using namespace std::chrono_literals;

// Sixty equal bytes. The test of the audio path searches captured datagrams for the first eight of
// them, so an unsealed payload would show up wherever it sat.
const std::vector<std::uint8_t> kOpus(60, 0x42);
// The level sent with test frames. The events test relies on it counting as speech, so a lower
// value could leave that test waiting for an event that is not sent.
constexpr std::uint8_t kVoiced = 20;

// -------------------------------------------------------------------- tokens

struct FakeClock {
    // Whole seconds, moved by the tests themselves, so expiry is checked to the exact second
    // without sleeping.
    std::int64_t now = 1'800'000'000;
    // The returned function holds a pointer to this object rather than a copy of the time. Later
    // changes to `now` are therefore seen at once, and the FakeClock must outlive whatever was
    // given the function and must not be moved.
    VoiceTokens::Clock Clock() {
        return [this] { return now; };
    }
};

TEST(VoiceTokensTest, ATokenHoldsForItsLifetimeAndNotASecondMore) {
    FakeClock clock;
    VoiceTokens tokens(std::chrono::seconds(90), clock.Clock());
    const auto token = tokens.Mint({VoiceTokenKind::Channel, "user1", "ROOM01"});
    // The limit is inclusive: minted at T with a 90 second life, the token still verifies at T+90
    // and is refused at T+91, which the second step below reaches.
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
    // Built from the same lifetime and clock as `tokens`, so its token has the same user, channel,
    // kind and expiry. It has to be refused for what the issuing object alone knows, not for its
    // contents.
    VoiceTokens otherServer(std::chrono::seconds(90), clock.Clock());
    const auto token = tokens.Mint({VoiceTokenKind::Channel, "user1", "ROOM01"});
    // Edits one field of the genuine token and leaves the rest, signature included, as it was.
    // This needs the fields to stand in the token as plain text: if `from` were not found,
    // `replace` would throw std::out_of_range and the test would fail there.
    auto swap = [&](const std::string& from, const std::string& to) {
        auto changed = token;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    // The "longer life" row turns the expiry 1800000090 into 1800009000. The clock does not move
    // in this test, so none of these tokens is refused for its age.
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

    // Three refusals to mint: a user who is not in the room, a room that does not exist, and a
    // request with no user at all.
    EXPECT_THROW(world.Token("carol", "ROOM01"), protocol::ServiceError);
    EXPECT_THROW(world.Token("alice", "NOROOM"), protocol::ServiceError);
    EXPECT_THROW(world.relay.MintToken({{"kind", "login"}}, ""), protocol::ServiceError);

    RawClient carol(world.io, world.relay.Port());
    // The token "x" is not valid either, but "unauthenticated" is also the answer for a connection
    // that has not logged in, whatever token it brings.
    EXPECT_EQ(carol.Refusal("join", {{"channel", "ROOM01"}, {"token", "x"}}), "unauthenticated")
        << "joining before login";
    carol.LoginAndBind(world.Token("carol"));
    // Her own room's token does not open another room, nor does a stolen one.
    EXPECT_EQ(
        carol.Refusal("join", {{"channel", "ROOM01"}, {"token", world.Token("carol", "ROOM02")}}),
        "unauthenticated");
    // Alice's token is genuine and names the right channel. It fails because the session
    // presenting it belongs to Carol.
    EXPECT_EQ(
        carol.Refusal("join", {{"channel", "ROOM01"}, {"token", world.Token("alice", "ROOM01")}}),
        "unauthenticated");
    // A connection logs in once. Even with a fresh, valid token a second login is refused, and as
    // a matter of state rather than of credentials.
    EXPECT_EQ(carol.Refusal("login", {{"token", world.Token("carol")}}), "failed-precondition");

    // Kept in a variable because the seat lasts as long as the connection: if the client were
    // destroyed here, the counts of 1 below would fall to 0.
    auto alice = world.Member("alice", "ROOM01");
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 1u);
    // A token minted while a member no longer opens the channel once she has been kicked.
    const auto bobToken = world.Token("bob", "ROOM01");
    // SetRoom replaces the whole player list, so leaving Bob out is the kick.
    world.SetRoom("ROOM01", {{"alice", "Alice"}});
    RawClient bob(world.io, world.relay.Port());
    bob.LoginAndBind(world.Token("bob"));
    // The code differs from the refusals above on purpose: the token itself is still good, but
    // membership is looked up again at the join, and that is what fails.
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
    // One second past the 90 second lifetime, so both tokens minted above have expired.
    clock.now += 91;
    RawClient alice(world.io, world.relay.Port());
    EXPECT_EQ(alice.Refusal("login", {{"token", login}}), "unauthenticated");
    // The fresh login is needed for the next check to mean something. A join without a login is
    // also answered "unauthenticated", so without it the expired channel token would never be what
    // was tested.
    alice.LoginAndBind(world.Token("alice"));
    EXPECT_EQ(alice.Refusal("join", {{"channel", "ROOM01"}, {"token", channel}}),
              "unauthenticated");
}

// -------------------------------------------------------------------- one seat per user

TEST(VoiceRelayTest, ALoginTokenOpensOneSessionAndAChannelTokenSeatsOnlyItsSession) {
    RelayWorld world;
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    auto bob = world.Member("bob", "ROOM01");
    const auto login = world.Token("alice");
    const auto channel = world.Token("alice", "ROOM01");
    // All the clients stay open in `clients`, so the sessions counted at the end are live at the
    // same moment.
    constexpr int kCopies = 400;
    std::vector<std::unique_ptr<RawClient>> clients;
    int loggedIn = 0;
    int seated = 0;
    for (int i = 0; i < kCopies; ++i) {
        auto& client =
            *clients.emplace_back(std::make_unique<RawClient>(world.io, world.relay.Port()));
        // Refusal gives "accepted" when the call succeeds. The first client spends the login
        // token; the other 399 are refused and log in with one of their own, so that each then
        // tries the shared channel token from a different, logged-in session.
        if (client.Refusal("login", {{"token", login}}) == "accepted") {
            ++loggedIn;
        } else {
            client.Call("login", {{"token", world.Token("alice")}});
        }
        if (client.Refusal("join", {{"channel", "ROOM01"}, {"token", channel}}) == "accepted") {
            ++seated;
        }
    }
    EXPECT_EQ(loggedIn, 1);
    EXPECT_EQ(seated, 1);
    // Bob and one Alice. Sessions are counted apart from seats: 400 clients for Alice and one for
    // Bob make 401, though 399 of them sit in no channel.
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 2u);
    EXPECT_EQ(world.relay.Stats().Sessions, static_cast<std::size_t>(kCopies) + 1);
    // Bob was seated before the loop, so a second seating of Alice, even a brief one, would have
    // raised this count above 1.
    EXPECT_EQ(bob->EventCount("participantAdded"), 1u);
    // The session the token seated may use it again.
    clients.front()->Call("leave", {{"channel", "ROOM01"}});
    EXPECT_EQ(clients.front()->Refusal("join", {{"channel", "ROOM01"}, {"token", channel}}),
              "accepted");
}

TEST(VoiceRelayTest, ASecondJoinOfTheSameUserTakesTheSeatFromTheFirst) {
    RelayWorld world;
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    auto bob = world.Member("bob", "ROOM01");
    auto first = world.Member("alice", "ROOM01");
    // World.Member mints new tokens for this connection, unlike the test above where one token was
    // shared. A new channel token moves the user's seat; a reused one does not.
    auto second = world.Member("alice", "ROOM01");
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 2u);
    ASSERT_TRUE(first->WaitForEvent("channelClosed"));
    ASSERT_TRUE(bob->WaitForEvent("participantRemoved"));
    const auto members = world.relay.ChannelMembers("ROOM01");
    EXPECT_EQ(std::count_if(members.begin(), members.end(),
                            [](const auto& m) { return m.UserId == "alice"; }),
              1);
    // Only the new seat is heard; the old connection is out of the channel.
    first->relay->SendAudio(1, kVoiced, kOpus);
    // Sequence 2 is the marker: once Bob has it, the frame the first connection sent just before
    // has had its chance to arrive. The loop then relies on the two connections having different
    // sources.
    second->relay->SendAudio(2, kVoiced, kOpus);
    ASSERT_TRUE(bob->WaitForAudio([](const auto& a) { return a.Sequence == 2; }));
    for (const auto& frame : bob->Audio()) {
        EXPECT_EQ(frame.Source, second->source);
    }
    EXPECT_EQ(first->Refusal("text", {{"channel", "ROOM01"}, {"text", "hi"}}), "permission-denied");
    // Its leaving does not take the new seat with it.
    first->Call("leave", {{"channel", "ROOM01"}});
    // Drops the connection after the explicit leave, so both ways of going are tried. The count
    // must stay at Bob and the second Alice, since the seat no longer belongs to this session.
    first.reset();
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 2u);
}

// -------------------------------------------------------------------- connection limits

namespace asio = boost::asio;

// A raw control connection from `from`: whether the relay answers a ping on it. The socket is
// kept open, so that it counts against the limits.
bool Served(asio::io_context& io, std::vector<asio::ip::tcp::socket>& open, std::uint16_t port,
            const std::string& from = "127.0.0.1") {
    // The reference holds until the next emplace_back, which may move the sockets. The socket
    // stays in `open` whatever the result, and closing it is left to the caller.
    auto& socket = open.emplace_back(io);
    socket.open(asio::ip::tcp::v4());
    // Binding to another 127.0.0.x address makes the relay see a different peer address, which is
    // what the per-address limit counts. Port 0 lets the system pick a free port.
    socket.bind({asio::ip::make_address(from), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string ping = "{\"id\":1,\"op\":\"ping\",\"args\":{}}\n";
    asio::write(socket, asio::buffer(ping));
    std::string line;
    // Tells three outcomes apart: still empty means no answer came in time, an error means the
    // connection was closed, and a stored success means a whole line was read.
    std::optional<boost::system::error_code> ended;
    asio::async_read_until(socket, asio::dynamic_buffer(line), '\n',
                           [&](boost::system::error_code error, std::size_t) { ended = error; });
    // An io_context that has run out of work stays stopped, and this one is shared by successive
    // calls. Without the restart, run_for would return at once and the connection would look
    // unserved.
    io.restart();
    io.run_for(valskarn::voice::testing::kWait);
    if (!ended) {
        // The pending read refers to `line` and `ended` on this stack frame. Cancelling and then
        // running until the handler has finished keeps it from touching them after the return.
        socket.cancel();
        io.restart();
        io.run();
        return false;
    }
    return !*ended;
}

TEST(VoiceRelayTest, ConnectionsPastTheCapsAreClosedAndAClosedOneFreesItsPlace) {
    // One set of limits with the connections to open in order, and whether each is expected to be
    // served. They all stay open while the row runs, so each result depends on those before it.
    struct Case {
        const char* what;
        std::size_t cap;
        std::size_t perAddress;
        std::string exempt;
        std::vector<std::pair<std::string, bool>> connections;  // from, served
    };
    const Case cases[] = {
        {"the cap",
         3,
         0,
         "",
         {{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.0.0.3", true}, {"127.0.0.4", false}}},
        {"per address",
         10,
         2,
         "",
         {{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.0.0.1", true}, {"127.0.0.1", false}}},
        {"an exempt address",
         10,
         2,
         "127.0.0.1",
         {{"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.2", true}}},
    };
    for (const auto& c : cases) {
        auto options = RelayWorld::Defaults();
        options.MaxConnections = c.cap;
        options.MaxConnectionsPerAddress = c.perAddress;
        options.PerAddressExempt = c.exempt;
        RelayWorld world(options);
        asio::io_context io;
        std::vector<asio::ip::tcp::socket> open;
        for (const auto& [from, served] : c.connections) {
            EXPECT_EQ(Served(io, open, world.relay.Port(), from), served)
                << c.what << ": connection " << open.size() << " from " << from;
        }
        // Rows that end with a served connection have no refused address to try again.
        if (c.connections.back().second) {
            continue;
        }
        // Its place comes back once the relay has seen one close.
        open.front().close();
        // The closed socket was the first one, from 127.0.0.1. In the first row that frees a place
        // under the total cap, and in the second one under the limit of the very address that was
        // refused. The relay notices the close in its own time, hence the retries.
        EXPECT_TRUE(valskarn::testing::Eventually(
            [&] { return Served(io, open, world.relay.Port(), c.connections.back().first); },
            valskarn::voice::testing::kWait))
            << c.what;
    }
}

TEST(VoiceRelayTest, AConnectionThatDoesNotLogInInTimeIsClosedButALoggedInOneStays) {
    auto options = RelayWorld::Defaults();
    options.LoginTimeout = 1s;
    RelayWorld world(options);
    RawClient idle(world.io, world.relay.Port());
    idle.Call("ping");  // talking is not logging in
    RawClient member(world.io, world.relay.Port());
    member.LoginAndBind(world.Token("alice"));
    // `closed` is read through the inbox here and below because it is changed from another thread.
    EXPECT_TRUE(idle.inbox.WaitFor([&] { return idle.closed; }));
    EXPECT_EQ(member.Refusal("ping"), "accepted");
    EXPECT_FALSE(member.inbox.Read([&] { return member.closed; }));
}

// -------------------------------------------------------------------- audio

TEST(VoiceRelayTest, AFrameReachesEveryOtherMemberButNotTheSenderNorAnotherRoom) {
    RelayWorld world;
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}, {"carol", "Carol"}});
    world.SetRoom("ROOM02", {{"dave", "Dave"}, {"erin", "Erin"}});
    auto alice = world.Member("alice", "ROOM01");
    auto bob = world.Member("bob", "ROOM01");
    auto carol = world.Member("carol", "ROOM01");
    auto dave = world.Member("dave", "ROOM02");

    alice->relay->SendAudio(7, kVoiced, kOpus);
    // Matches on source and sequence together: every member numbers its own frames, so a sequence
    // alone does not say who spoke.
    auto fromAlice = [&](const auto& a) { return a.Source == alice->source && a.Sequence == 7; };
    ASSERT_TRUE(bob->WaitForAudio(fromAlice));
    ASSERT_TRUE(carol->WaitForAudio(fromAlice));
    EXPECT_EQ(bob->Audio().front().Bytes, kOpus.size());
    EXPECT_EQ(bob->Audio().front().Level, kVoiced);

    // Dave speaks in his own room; a marker from him proves Alice's frame has had its chance.
    dave->relay->SendAudio(1, kVoiced, kOpus);
    // Despite its name this is Erin. A sender does not hear itself, so the frame that Dave waits
    // for has to come from her. She sends it after Alice's, and once it is here a leak of Alice's
    // frame between rooms should be visible too.
    auto daveToo = world.Member("erin", "ROOM02");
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
    // Frame 11 is the marker. The ten muted frames were sent before it, so if one had been
    // forwarded it should already be in Bob's list.
    ASSERT_TRUE(bob->WaitForAudio([](const auto& a) { return a.Sequence == 11; }));
    for (const auto& a : bob->Audio()) {
        EXPECT_EQ(a.Sequence, 11u) << "a muted frame was forwarded";
    }
    // Muted frames are counted one by one: sequences 1 to 10 were dropped and 11 was not.
    EXPECT_EQ(world.relay.Stats().DroppedMuted, 10u);

    // The owner kicks Carol: the relay sees the room change and drops her from the channel.
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    // The list without Carol is enough to remove her; no call is made on her connection or on the
    // relay.
    ASSERT_TRUE(carol->WaitForEvent("channelClosed"));
    ASSERT_TRUE(bob->WaitForEvent("participantRemoved"));
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 2u);
    carol->relay->SendAudio(1, kVoiced, kOpus);
    // Sent after Carol's frame to serve as the marker for it, as frame 11 did for the muted ones.
    alice->relay->SendAudio(12, kVoiced, kOpus);
    ASSERT_TRUE(bob->WaitForAudio([](const auto& a) { return a.Sequence == 12; }));
    for (const auto& a : bob->Audio()) {
        EXPECT_NE(a.Source, carol->source) << "a kicked player's frame was forwarded";
    }
    // Frames 1 to 10 were muted and 12 came after she was removed, which leaves frame 11.
    EXPECT_EQ(carol->Audio().size(), 1u) << "Carol heard only what came before the kick";
    EXPECT_EQ(carol->Refusal("text", {{"channel", "ROOM01"}, {"text", "hi"}}), "permission-denied");
}

// Counters change on other threads, which tell nobody: waits until `done` holds, or gives up
// after the usual wait.
bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + valskarn::voice::testing::kWait;
    // The condition is tried before the deadline is looked at, so it is evaluated at least once
    // however late the thread gets to run.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Takes one snapshot for each try and hands it to `done`, so counters compared with each other in
// one condition come from the same call to Stats.
bool StatsReach(const VoiceRelay& relay, const std::function<bool(const VoiceRelayStats&)>& done) {
    return Eventually([&] { return done(relay.Stats()); });
}

TEST(VoiceRelayTest, BadDatagramsAndFloodsAreDroppedAndCountedWithoutHarmingOthers) {
    auto options = RelayWorld::Defaults();
    // A refill slow enough that however slowly the frames go out, most of them are a flood.
    options.MaxFramesPerSecond = 1;
    // Twenty frames pass at once and then about one a second. Of the 200 sent below, roughly 180
    // are over the allowance, and it would take about three minutes for all of them to fit.
    options.FrameBurst = 20;
    RelayWorld world(options);
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    world.SetRoom("ROOM02", {{"carol", "Carol"}, {"dave", "Dave"}});
    auto alice = world.Member("alice", "ROOM01");
    auto bob = world.Member("bob", "ROOM01");
    auto carol = world.Member("carol", "ROOM02");
    auto dave = world.Member("dave", "ROOM02");

    // A plausible start of a datagram, padded with zeros to four bytes past the header, so that it
    // gets beyond the checks that the shorter entries fail.
    std::vector<std::uint8_t> noTag{wire::Magic, wire::Version, 3};
    noTag.resize(wire::HeaderBytes + 4);
    // Covers the edges of the parser: nothing at all, a single byte, a wrong first byte, one byte
    // over the largest size, and a header with too little behind it.
    const std::vector<std::vector<std::uint8_t>> junk{
        {},
        {0x56},
        {0x00, 0x01, 0x03},
        std::vector<std::uint8_t>(wire::MaxDatagramBytes + 1, 0x56),
        noTag,
    };
    for (const auto& datagram : junk) {
        alice->relay->SendDatagram(datagram);
    }
    // A made-up session with a well-formed, sealed frame.
    wire::AudioFrame frame{0, 1, kVoiced, kOpus};
    wire::Sealer stranger(wire::SessionKey{});
    // The header names session 99, which no login here gave out. It is the sixth bad datagram,
    // after the five in `junk`.
    alice->relay->SendDatagram(
        stranger.Seal({wire::PacketType::AudioUp, 99, 1}, wire::EncodeAudioUpBody(frame)));

    for (std::uint32_t seq = 1; seq <= 200; ++seq) {
        alice->relay->SendAudio(seq, kVoiced, kOpus);
    }
    // Carol speaks after Alice has used up her allowance. That Dave hears her shows that the limit
    // is kept for each sender and not for the relay as a whole.
    carol->relay->SendAudio(1, kVoiced, kOpus);
    ASSERT_TRUE(dave->WaitForAudio([&](const auto& a) { return a.Source == carol->source; }));
    // The two counters are added up because the test does not fix which of them a given datagram
    // falls under, just that all six are counted.
    EXPECT_TRUE(StatsReach(world.relay, [&](const VoiceRelayStats& stats) {
        return stats.DroppedMalformed + stats.DroppedUnknown >= junk.size() + 1;
    }));
    EXPECT_TRUE(StatsReach(world.relay, [](const auto& stats) { return stats.DroppedFlood > 0; }));
    // The lower bound shows that the flood did not cost Alice her normal allowance, and the check
    // after it that the flood was not simply let through.
    EXPECT_TRUE(bob->inbox.WaitFor([&] { return bob->audio.size() >= 20; }))
        << "the burst allowance still went through";
    EXPECT_LT(bob->Audio().size(), 200u);
}

// -------------------------------------------------------------------- events and text

TEST(VoiceRelayTest, ParticipantsSpeechEnergyAndTextArriveAsEvents) {
    RelayWorld world;
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    // Bob joins first so that Alice's arrival reaches him as an event, and as his first one, which
    // is why `front()` is read below.
    auto bob = world.Member("bob", "ROOM01");
    auto alice = world.Member("alice", "ROOM01");
    ASSERT_TRUE(bob->WaitForEvent("participantAdded"));
    const auto added = bob->inbox.Read([&] { return bob->events.front(); });
    EXPECT_EQ(added.at("userId").as_string(), "alice");
    EXPECT_EQ(added.at("name").as_string(), "Alice")
        << "the name comes from the room, not the client";

    // Five voiced frames and then nothing more. The end of speech therefore has to come from the
    // relay noticing the silence, not from a frame with a low level.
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
    // Exactly one start and one end: further voiced frames during the same speech must not
    // announce it again.
    EXPECT_EQ(speech, (std::vector<bool>{true, false}));

    alice->Call("text", {{"channel", "ROOM01"}, {"text", "Skål!"}});
    ASSERT_TRUE(bob->WaitForEvent("text"));
    // The sender gets her own text back as an event, unlike audio, which is not returned to its
    // sender.
    ASSERT_TRUE(alice->WaitForEvent("text"));
    EXPECT_EQ(bob->Refusal("text", {{"channel", "ROOM01"}, {"text", ""}}), "bad-request");
    for (int i = 0; i < 9; ++i) {  // ten with the greeting: the whole burst allowance
        alice->Call("text", {{"channel", "ROOM01"}, {"text", "spam"}});
    }
    // The eleventh text from Alice, one past the burst of ten.
    EXPECT_EQ(alice->Refusal("text", {{"channel", "ROOM01"}, {"text", "spam"}}),
              "failed-precondition")
        << "a burst of text is limited";
    // One character over the limit: the slow reader test sends texts of exactly 1000 and they are
    // accepted. Bob asks because Alice's allowance is spent, and her refusal would be about rate
    // instead of size.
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
    // The relay learns of a dropped connection in its own time, so the count is read once the
    // event shows that Bob's seat is gone.
    ASSERT_TRUE(alice->WaitForEvent("participantRemoved"));
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 1u);
    alice->Call("leave", {{"channel", "ROOM01"}});
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 0u);
    const auto stats = world.relay.Stats();
    EXPECT_EQ(stats.Channels, 0u);
    // Leaving a channel does not end the session: the last leave removes the channel, but Alice
    // remains logged in. Bob's session went with his connection.
    EXPECT_EQ(stats.Sessions, 1u);
}

// -------------------------------------------------------------------- slow readers

TEST(VoiceRelayTest, AReceiverThatNeverReadsCostsTheRelayNothing) {
    auto options = RelayWorld::Defaults();
    // Lifts the rate limits far above the 3000 frames and up to 6000 texts sent here, so that the
    // one limit left to act is the control queue of 262144 bytes.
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
    // This io_context is never run and `control` is never read, so whatever the relay writes to
    // Bob stays unread. His audio is not bound to a socket either; he just logs in and joins.
    asio::io_context io;
    asio::ip::tcp::socket control(io);
    control.connect({asio::ip::make_address("127.0.0.1"), world.relay.Port()});
    auto send = [&](const boost::json::object& request) {
        const auto line = boost::json::serialize(request) + "\n";
        asio::write(control, asio::buffer(line));
    };
    // Both requests are written without waiting for an answer, so the relay has to handle them in
    // order for the join to find a logged-in session.
    send({{"id", 1}, {"op", "login"}, {"args", {{"token", world.Token("bob")}}}});
    send({{"id", 2},
          {"op", "join"},
          {"args", {{"channel", "ROOM01"}, {"token", world.Token("bob", "ROOM01")}}}});
    // The join's answer is not read, so Carol's event is the sign that it succeeded. Alice was
    // seated before Carol, which makes Bob the first arrival she sees.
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
    // An exact count: with the pacing, Carol must not lose a single frame because Bob sits in the
    // same channel.
    EXPECT_EQ(carol->Audio().size(), static_cast<std::size_t>(frames));

    // Text for Bob's control connection piles up in the kernel and then in the relay, which
    // cuts him at its limit instead of holding more.
    const std::string text(1000, 't');
    // Stops as soon as the count drops from 3 to 2. The 6000 rounds, about 6 MB of text, bound the
    // loop and leave ample room to fill the kernel's buffers before the relay's own queue starts
    // to grow.
    for (int i = 0; i < 6000 && world.relay.MembersOf("ROOM01") == 3; ++i) {
        alice->Call("text", {{"channel", "ROOM01"}, {"text", text}});
    }
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 2u) << "the slow reader was not cut";
    const auto stats = world.relay.Stats();
    // The 2048 bytes leave room for the one line that crosses the limit: a text of 1000 characters
    // with its JSON around it.
    EXPECT_LE(stats.ControlQueuePeakBytes, options.MaxControlQueueBytes + 2048);
    // The others carry on.
    alice->relay->SendAudio(frames + 1, kVoiced, kOpus);
    EXPECT_TRUE(carol->WaitForAudio([&](const auto& a) { return a.Sequence == frames + 1; }));
}

// -------------------------------------------------------------------- sealed audio

namespace asio = boost::asio;
using Datagram = std::vector<std::uint8_t>;

// Sits between one client and the relay's audio port and keeps a copy of every datagram each
// way; it can send datagrams of its own either way, from the address the client is bound by.
class AudioTap {
public:
    // The first receive is set up before the thread starts, because run() returns at once when
    // there is no work. After that each completed receive starts the next and keeps the thread
    // going.
    explicit AudioTap(std::uint16_t relayPort)
        : socket_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          relay_(asio::ip::make_address("127.0.0.1"), relayPort) {
        Receive();
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stopping makes run() return although a receive is still pending. The join must come before
    // the members are destroyed, since handlers on that thread use them.
    ~AudioTap() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t Port() const { return socket_.local_endpoint().port(); }
    void ToRelay(Datagram datagram) { Send(std::move(datagram), true); }
    // Goes to the address the client last sent from, so at least one datagram from the client must
    // have passed through the tap first.
    void ToClient(Datagram datagram) { Send(std::move(datagram), false); }
    // The last datagram of this type seen going either way.
    Datagram Last(wire::PacketType type) {
        return inbox.Read([&] {
            // Searches from the newest back and skips datagrams too short to have a type, which is
            // the third byte. With no match the result is empty, so callers must check before
            // using it.
            for (auto each = seen.rbegin(); each != seen.rend(); ++each) {
                if (each->size() > 2 && (*each)[2] == static_cast<std::uint8_t>(type)) {
                    return *each;
                }
            }
            return Datagram{};
        });
    }

    valskarn::voice::testing::Inbox inbox;
    // In order of arrival, both directions mixed. The tap's thread adds to it and the test's
    // thread reads it, so it should be touched through `inbox` alone.
    std::vector<Datagram> seen;

private:
    void Send(Datagram datagram, bool toRelay) {
        // Posted so that the tap's own thread does the sending and is the one to read `client_`,
        // which it also writes. The call returns before anything is sent, and injected datagrams
        // are not added to `seen`.
        asio::post(io_, [this, datagram = std::move(datagram), toRelay] {
            boost::system::error_code ignored;
            socket_.send_to(asio::buffer(datagram), toRelay ? relay_ : client_, 0, ignored);
        });
    }
    void Receive() {
        socket_.async_receive_from(
            asio::buffer(buffer_), from_, [this](boost::system::error_code error, std::size_t n) {
                if (error) {
                    return;
                }
                Datagram datagram(buffer_.begin(), buffer_.begin() + static_cast<long>(n));
                // Recorded before it is forwarded, so once a test has seen a frame arrive at the
                // far end, its datagram can be found in `seen`.
                inbox.Change([&] { seen.push_back(datagram); });
                // Direction is told by the sender: whatever does not come from the relay's
                // endpoint is taken for the client, and the latest such sender becomes the address
                // for replies.
                const bool fromRelay = from_ == relay_;
                if (!fromRelay) {
                    client_ = from_;
                }
                boost::system::error_code ignored;
                socket_.send_to(asio::buffer(datagram), fromRelay ? client_ : relay_, 0, ignored);
                // Started again only after forwarding, because `buffer_` and `from_` hold one
                // datagram at a time and the next receive overwrites them.
                Receive();
            });
    }

    // Declared before the socket because members are built in order of declaration and the socket
    // needs it.
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint relay_;
    asio::ip::udp::endpoint client_;
    asio::ip::udp::endpoint from_;
    std::array<std::uint8_t, 2048> buffer_{};
    std::thread thread_;
};

std::vector<std::uint8_t> FromHex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // Takes two digits at a time, so "01ff" gives the bytes 1 and 255. A single digit left at the
    // end is ignored, and a pair that does not start with a hex digit makes stoul throw.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// A member whose audio goes through `tap`; `login` gets the relay's login answer.
std::unique_ptr<RawClient> TappedMember(RelayWorld& world, AudioTap& tap, const std::string& user,
                                        const std::string& channel, boost::json::object& login) {
    auto client = std::make_unique<RawClient>(world.io, world.relay.Port());
    login = client->Call("login", {{"token", world.Token(user)}});
    // Only the copy given to Bind names the tap's port, and that makes the client take the tap for
    // the relay. `login` keeps the answer as it came, for the key and session id. Get waits for
    // the bind to finish before the join.
    auto redirected = login;
    redirected["udpPort"] = tap.Port();
    client->relay->Bind(wire::control::Login::Result::Decode(redirected)).Get();
    client->source = valskarn::voice::testing::SourceOfJoin(
        client->Call("join", {{"channel", channel}, {"token", world.Token(user, channel)}}));
    return client;
}

std::uint64_t SessionOf(const boost::json::object& login) {
    std::uint64_t id = 0;
    for (auto b : FromHex(login.at("session").as_string())) {
        // Most significant byte first: the text "0102" gives 0x0102, or 258.
        id = (id << 8) | b;
    }
    return id;
}

// Works on its own copy, so the captured datagram stays intact for the next alteration. A position
// past the end throws.
Datagram Flipped(Datagram datagram, std::size_t at, std::uint8_t bit) {
    datagram.at(at) ^= bit;
    return datagram;
}

// Keeps the order of arrival and any repeats, so a replay that got through would show as 1, 1, 2
// instead of 1, 2.
std::vector<std::uint32_t> SequencesFrom(RawClient& client, std::uint32_t source) {
    std::vector<std::uint32_t> sequences;
    for (const auto& a : client.Audio()) {
        if (a.Source == source) {
            sequences.push_back(a.Sequence);
        }
    }
    return sequences;
}

TEST(VoiceRelayTest, ForgedAlteredAndReplayedDatagramsAreDroppedEachWayWhileTheMemberIsHeard) {
    RelayWorld world;
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    AudioTap tap(world.relay.Port());
    boost::json::object login;
    auto alice = TappedMember(world, tap, "alice", "ROOM01", login);
    auto bob = world.Member("bob", "ROOM01");
    // One frame each way gives the tap a genuine datagram for both directions.
    alice->relay->SendAudio(1, kVoiced, kOpus);
    bob->relay->SendAudio(1, kVoiced, kOpus);
    ASSERT_TRUE(bob->WaitForAudio([](const auto& a) { return a.Sequence == 1; }));
    ASSERT_TRUE(alice->WaitForAudio([](const auto& a) { return a.Sequence == 1; }));
    const auto up = tap.Last(wire::PacketType::AudioUp);
    const auto down = tap.Last(wire::PacketType::AudioDown);
    ASSERT_FALSE(up.empty());
    ASSERT_FALSE(down.empty());

    // Sealed under a key of the attacker's own, with a counter far ahead: if it moved the
    // replay window, the member's own frames would be dropped after it.
    wire::SessionKey otherKey{};
    otherKey.fill(0xa5);
    wire::Sealer attacker(otherKey);
    // Sequence 900 is far from the 1 and 2 used for real frames, so an injected frame that reached
    // Bob would stand out in the final comparison.
    const wire::AudioFrame injected{alice->source, 900, kVoiced, kOpus};
    const std::uint64_t farAhead = 1'000'000;
    const auto session = SessionOf(login);
    const auto counterByte = wire::HeaderBytes - 1;
    const auto bodyByte = wire::HeaderBytes + 6;
    // Builds four datagrams for one direction: one sealed under the wrong key, and three copies of
    // the genuine one with a single bit changed in the last header byte, in the body and in the
    // last byte of all.
    auto forgeries = [&](const Datagram& real, wire::PacketType type, const Datagram& body) {
        return std::vector<Datagram>{
            attacker.Seal({type, session, farAhead}, body),
            Flipped(real, counterByte, 0x40),  // the clear header is covered by the tag too
            Flipped(real, bodyByte, 0x10),
            Flipped(real, real.size() - 1, 0x80),
        };
    };

    const auto forgedUp =
        forgeries(up, wire::PacketType::AudioUp, wire::EncodeAudioUpBody(injected));
    for (const auto& datagram : forgedUp) {
        tap.ToRelay(datagram);
    }
    tap.ToRelay(up);  // replayed as captured
    // Rightly sealed, but from an address the session is not bound to: the Bind still ties it.
    wire::SessionKey key;
    const auto keyBytes = FromHex(login.at("key").as_string());
    std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
    // Well past the captured counter, so this datagram cannot be refused as a replay. The key,
    // session and counter are all acceptable, which leaves the sending address as the reason.
    const auto nextCounter = wire::DecodeHeader(up)->Counter + 32;
    asio::io_context io;
    // A different port on the same host is enough to be a different sender, since a session is
    // tied to address and port together.
    asio::ip::udp::socket elsewhere(io, {asio::ip::make_address("127.0.0.1"), 0});
    elsewhere.send_to(
        asio::buffer(wire::Sealer(key).Seal({wire::PacketType::AudioUp, session, nextCounter},
                                            wire::EncodeAudioUpBody(injected))),
        {asio::ip::make_address("127.0.0.1"), world.relay.Port()});
    // Expects 4 forged, 1 replayed and 1 unknown. The copies altered in the body and last byte
    // still carry a counter that was already used, yet they must count as forged: the seal has to
    // be checked before the replay window is consulted.
    EXPECT_TRUE(StatsReach(world.relay, [&](const auto& stats) {
        return stats.DroppedForged == forgedUp.size() && stats.DroppedReplayed == 1 &&
               stats.DroppedUnknown == 1;
    }));
    // A real frame after all of that. Had the datagram with the counter of a million moved the
    // window, this one would be dropped as too old.
    alice->relay->SendAudio(2, kVoiced, kOpus);
    ASSERT_TRUE(bob->WaitForAudio([](const auto& a) { return a.Sequence == 2; }));
    EXPECT_EQ(SequencesFrom(*bob, alice->source), (std::vector<std::uint32_t>{1, 2}));

    // The same towards the client: its socket takes datagrams from the relay's address only,
    // which is the tap's here.
    const auto forgedDown =
        forgeries(down, wire::PacketType::AudioDown, wire::EncodeAudioDownBody(injected));
    for (const auto& datagram : forgedDown) {
        tap.ToClient(datagram);
    }
    tap.ToClient(down);
    // The client keeps one total for both kinds of refusal: four forgeries and one replay make 5.
    EXPECT_TRUE(
        Eventually([&] { return alice->relay->DroppedDatagrams() == forgedDown.size() + 1; }));
    bob->relay->SendAudio(2, kVoiced, kOpus);
    ASSERT_TRUE(alice->WaitForAudio([](const auto& a) { return a.Sequence == 2; }));
    EXPECT_EQ(SequencesFrom(*alice, bob->source), (std::vector<std::uint32_t>{1, 2}));
}

TEST(VoiceRelayTest, NeitherTheSessionKeyNorTheAudioIsReadableOnTheAudioPath) {
    RelayWorld world;
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    AudioTap tap(world.relay.Port());
    boost::json::object login;
    auto alice = TappedMember(world, tap, "alice", "ROOM01", login);
    auto bob = world.Member("bob", "ROOM01");
    for (std::uint32_t seq = 1; seq <= 5; ++seq) {
        alice->relay->SendAudio(seq, kVoiced, kOpus);
        bob->relay->SendAudio(seq, kVoiced, kOpus);
    }
    ASSERT_TRUE(bob->WaitForAudio([](const auto& a) { return a.Sequence == 5; }));
    ASSERT_TRUE(alice->WaitForAudio([](const auto& a) { return a.Sequence == 5; }));

    // The key is searched for in two forms, as the hex text from the login answer and as the 16
    // bytes it stands for, since either would give it away.
    const std::string keyText(login.at("key").as_string());
    const auto key = FromHex(keyText);
    ASSERT_EQ(key.size(), 16u);
    const auto seen = tap.inbox.Read([&] { return tap.seen; });
    std::set<std::uint8_t> types;
    // Eight bytes rather than all sixty, so that a partly readable payload is caught too, while a
    // run of eight such bytes turning up by chance in sealed data is next to impossible.
    const Datagram clearOpus(kOpus.begin(), kOpus.begin() + 8);
    for (const auto& datagram : seen) {
        types.insert(datagram.at(2));
        auto contains = [&](const auto& needle) {
            return std::search(datagram.begin(), datagram.end(), needle.begin(), needle.end()) !=
                   datagram.end();
        };
        EXPECT_FALSE(contains(key)) << "the key crossed the audio path";
        EXPECT_FALSE(contains(keyText)) << "the key crossed the audio path as text";
        EXPECT_FALSE(contains(clearOpus)) << "audio crossed in the clear";
    }
    // Guards the loop above, which would pass without checking anything if the tap had captured
    // nothing or had not seen one of the types.
    EXPECT_EQ(types, (std::set<std::uint8_t>{1, 2, 3, 4})) << "every kind of datagram was seen";
}

}  // namespace
}  // namespace valskarn::server::voice
