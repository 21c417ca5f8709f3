// TLS on the voice control connection, where the login and channel tokens travel.

#include <gtest/gtest.h>

#include "voice/VoiceClient.hpp"
#include "voice/VoiceTestSupport.hpp"

namespace valskarn::voice {
namespace {

using testing::RawClient;
using testing::RelayWorld;
using testing::TestCertificate;
namespace asio = boost::asio;

// One certificate serves the whole suite; each test builds its own relay from it, so that relays
// share no connections or rooms.
class RelayTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificate = new TestCertificate(); }
    static void TearDownTestSuite() { delete certificate; }
    static TestCertificate* certificate;

    // The handshake limit is cut to a second so that the test of a stalled handshake sees the
    // relay hang up within its own wait.
    static server::voice::VoiceRelayOptions Secure() {
        auto options = RelayWorld::Defaults();
        options.TlsCertificateFile = certificate->Cert;
        options.TlsKeyFile = certificate->Key;
        options.TlsHandshakeTimeout = std::chrono::seconds(1);
        return options;
    }
    // TLS is on and the relay's own certificate is the trusted one; with an empty path, as in a
    // case below, the system's authorities decide.
    RelayTls Trusting() const { return {true, certificate->Cert}; }

    // How a login at `host` with `tls` ends: "logged in" or the error's code and message.
    std::string LoginOutcome(RelayWorld& world, const std::string& host, RelayTls tls) {
        try {
            RawClient client(world.io, world.relay.Port(), std::move(tls), host);
            client.LoginAndBind(world.Token("alice"));
            return "logged in";
        } catch (const protocol::ServiceError& error) {
            return std::string(error.CodeName()) + ": " + error.what();
        }
    }
};
// Null until SetUpTestSuite runs, so it must not be used in static initialisation.
TestCertificate* RelayTlsTest::certificate = nullptr;

TEST_F(RelayTlsTest, AClientTrustingTheCertificateLogsInJoinsAndIsHeard) {
    RelayWorld world(Secure());
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    auto input = std::make_shared<GeneratedAudioInput>();
    VoiceClient alice(VoiceClientOptions{input, nullptr, Trusting()});
    alice.Initialize();
    auto login = alice.GetLoginSession({"valskarn", "alice", "valskarn", "Alice"});
    ASSERT_TRUE(
        login->BeginLogin("localhost:" + std::to_string(world.relay.Port()), world.Token("alice"))
            .WaitFor(testing::kWait));
    ASSERT_EQ(login->State(), LoginState::LoggedIn);
    auto channel = login->GetChannelSession({"valskarn", "ROOM01", "valskarn"});
    // Get waits until the join is done, so the member count read next is settled.
    channel->Connect(true, false, true, world.Token("alice", "ROOM01")).Get();
    EXPECT_EQ(world.relay.MembersOf("ROOM01"), 1u);

    // The audio beside the control connection is unchanged: bob hears alice.
    RawClient bob(world.io, world.relay.Port(), Trusting(), "localhost");
    bob.LoginAndBind(world.Token("bob"));
    bob.Call("join", {{"channel", "ROOM01"}, {"token", world.Token("bob", "ROOM01")}});
    // Bob has to be bound and in the channel before the tone is emitted, or the relay would have
    // nobody to pass this single frame to.
    input->Emit(ToneFrame(440, 0.5, 0));
    EXPECT_TRUE(bob.WaitForAudio([](const auto&) { return true; }));
    alice.Uninitialize();
}

TEST_F(RelayTlsTest, NoTokenCrossesAConnectionThatIsNotTheRelaysOwnTls) {
    RelayWorld secure(Secure());
    const std::string handshake = "unavailable: The voice relay's TLS handshake failed";
    struct Case {
        const char* what;
        const char* host;
        RelayTls tls;
        std::string outcomeStart;
    };
    const Case cases[] = {
        {"trusted and named", "localhost", Trusting(), "logged in"},
        {"the system's authorities do not know it", "localhost", {true, ""}, handshake},
        {"it does not name 127.0.0.1", "127.0.0.1", Trusting(), handshake},
        // The relay takes the login line for a broken handshake and hangs up.
        {"a plain client", "127.0.0.1", {}, "unavailable"},
    };
    for (const auto& c : cases) {
        // `rfind(text, 0)` matches at position 0 alone, so it tests for a prefix: 0 on a match,
        // npos otherwise. The streamed message is evaluated on failure and logs in again, so the
        // outcome it prints comes from a second attempt.
        EXPECT_EQ(LoginOutcome(secure, c.host, c.tls).rfind(c.outcomeStart, 0), 0u)
            << c.what << ": " << LoginOutcome(secure, c.host, c.tls);
    }
    // This relay speaks no TLS. A client that asked for it must report the failed handshake and
    // not go on to log in with its token in the clear.
    RelayWorld plain;
    EXPECT_EQ(LoginOutcome(plain, "localhost", Trusting()).rfind(handshake, 0), 0u)
        << "a TLS client never falls back to plain TCP";
}

TEST_F(RelayTlsTest, AConnectionThatNeverFinishesItsHandshakeIsClosed) {
    RelayWorld world(Secure());
    // The socket has a context of its own, which runs inside run_for below. It connects and sends
    // nothing, so the relay waits for a handshake that does not begin.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), world.relay.Port()});
    char byte = 0;
    std::optional<boost::system::error_code> ended;
    // The read ends when the relay closes the connection; `ended` stays empty as long as it is
    // open. Once the handler has run no work is left, and run_for returns before its full time.
    socket.async_read_some(asio::buffer(&byte, 1),
                           [&](boost::system::error_code error, std::size_t) { ended = error; });
    // The relay gives up on the handshake after a second.
    io.run_for(testing::kWait);
    ASSERT_TRUE(ended) << "still open";
    // End of file means an orderly close, not a reset.
    EXPECT_EQ(*ended, asio::error::eof);
}

TEST_F(RelayTlsTest, AConnectionThatFinishesItsHandshakeButNeverLogsInIsClosed) {
    auto options = Secure();
    options.LoginTimeout = std::chrono::seconds(2);
    RelayWorld world(options);
    // The constructor completes the handshake and LoginAndBind is not called, so the login limit
    // is what has to close this connection.
    RawClient silent(world.io, world.relay.Port(), Trusting(), "localhost");
    EXPECT_TRUE(silent.inbox.WaitFor([&] { return silent.closed; }));
}

TEST_F(RelayTlsTest, TheRelayRefusesToStartWithTlsFilesItCannotUse) {
    auto options = Secure();
    // A certificate without a key is a contradiction in the options and gives invalid_argument. A
    // key file that holds no key is found on loading and gives runtime_error. Neither type derives
    // from the other, so the checks cannot stand in for each other.
    options.TlsKeyFile = "";
    EXPECT_THROW(RelayWorld{options}, std::invalid_argument);
    options.TlsKeyFile = certificate->Cert;  // a certificate is not a key
    EXPECT_THROW(RelayWorld{options}, std::runtime_error);
}

}  // namespace
}  // namespace valskarn::voice
