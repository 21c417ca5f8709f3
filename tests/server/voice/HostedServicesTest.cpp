/*
 * Starts the hosted services with a voice relay and checks how the relay and the backend are tied
 * together. While the relay runs, the backend offers the voiceToken function and shows the relay's
 * figures; once the services are destroyed, a backend that is still held offers neither. The last
 * test covers a relay that cannot start, which is fatal or tolerated depending on the settings.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <sstream>
#include <thread>

#include "protocol/ServiceError.hpp"
#include "server/HostedServices.hpp"

namespace valskarn::server {
namespace {

// Port 0 lets the system pick a free port, which is then read from the running relay. The optional
// flag decides whether a relay that fails to start throws or is merely left out.
HostedSettings WithRelayOn(std::uint16_t port, bool optional) {
    HostedSettings settings;
    voice::VoiceRelayOptions relay;
    relay.Port = port;
    relay.Threads = 1;
    settings.Voice = relay;
    settings.VoiceOptional = optional;
    return settings;
}

// Returns the code with which voiceToken is refused. Exceptions other than ServiceError pass
// through and fail the test.
protocol::ErrorCode RefusalOfVoiceToken(Backend& backend) {
    try {
        backend.Functions().Call("voiceToken", {{"kind", "login"}}, "user1");
    } catch (const protocol::ServiceError& error) {
        return error.Code();
    }
    ADD_FAILURE() << "voiceToken answered";
    // Reached when the call succeeded. The callers expect UnknownFunction, so this value makes
    // their comparison fail as well.
    return protocol::ErrorCode::Internal;
}

class HostedServicesTest : public ::testing::Test {
protected:
    std::ostringstream logText;
    // Declared after logText, which it writes to, so it is built later and destroyed earlier.
    net::Log log{net::LogLevel::Info, logText};
};

TEST_F(HostedServicesTest, TheRelayMintsThroughTheBackendAndItsFunctionGoesWithIt) {
    std::shared_ptr<Backend> kept;
    {
        HostedServices services(WithRelayOn(0, false), log);
        ASSERT_NE(services.Voice(), nullptr);
        const auto answer =
            services.Backend()->Functions().Call("voiceToken", {{"kind", "login"}}, "user1");
        EXPECT_FALSE(answer.as_object().at("token").as_string().empty());
        kept = services.Backend();
    }
    // Someone still holds the backend (a connection ending late): the relay is gone, and so is
    // the function that would call it.
    EXPECT_EQ(RefusalOfVoiceToken(*kept), protocol::ErrorCode::UnknownFunction);
}

// The figures show the relay's counts, drops by cause, while it runs, and nothing of it after.
TEST_F(HostedServicesTest, TheFiguresShowTheRelaysCountsWhileItRuns) {
    // Declared outside the block, so the backend outlives the services.
    std::shared_ptr<Backend> kept;
    {
        HostedServices services(WithRelayOn(0, false), log);
        ASSERT_NE(services.Voice(), nullptr);
        boost::asio::io_context io;
        boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
        const boost::asio::ip::udp::endpoint relay(boost::asio::ip::make_address("127.0.0.1"),
                                                   services.Voice()->Port());
        constexpr int kDatagrams = 3;
        for (int i = 0; i < kDatagrams; ++i) {
            socket.send_to(boost::asio::buffer(std::string("not a voice packet")), relay);
        }
        // The closing newline is part of the match: without it, a count of 30 would also pass for
        // 3.
        const auto dropped =
            std::string("valskarn_voice_datagrams_dropped_total{cause=\"malformed\"} ") +
            std::to_string(kDatagrams) + "\n";
        std::string figures;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // UDP gives no sign of arrival, so the figures are polled every 10 milliseconds, for about
        // 5 seconds at most.
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            figures = services.Backend()->Metrics().Render({});
        } while (figures.find(dropped) == std::string::npos &&
                 std::chrono::steady_clock::now() < deadline);
        EXPECT_NE(figures.find(dropped), std::string::npos) << figures;
        EXPECT_NE(figures.find("valskarn_voice_frames_received_total 0\n"), std::string::npos);
        EXPECT_NE(figures.find("valskarn_voice_datagrams_dropped_total{cause=\"forged\"} 0\n"),
                  std::string::npos);
        EXPECT_NE(figures.find("valskarn_voice_sessions 0\n"), std::string::npos);
        kept = services.Backend();
    }
    EXPECT_EQ(kept->Metrics().Render({}).find("valskarn_voice_"), std::string::npos);
}

TEST_F(HostedServicesTest, ATakenVoicePortStopsAServerButNotThePracticeMode) {
    boost::asio::io_context io;
    // Holds the port on TCP until the test ends, so both attempts below meet it taken.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();

    try {
        HostedServices refused(WithRelayOn(port, false), log);
        ADD_FAILURE() << "the services started on a taken voice port";
    } catch (const std::runtime_error& error) {
        // The error has to name the port, so that whoever starts the server can tell which one is
        // taken.
        EXPECT_NE(std::string(error.what()).find(std::to_string(port)), std::string::npos)
            << error.what();
    }

    // The same port with the optional flag set: construction succeeds, there is no relay, and the
    // fault is kept as text.
    HostedServices practice(WithRelayOn(port, true), log);
    EXPECT_EQ(practice.Voice(), nullptr);
    EXPECT_FALSE(practice.VoiceFault().empty());
    EXPECT_EQ(RefusalOfVoiceToken(*practice.Backend()), protocol::ErrorCode::UnknownFunction);
    EXPECT_NE(logText.str().find("event=voice-off"), std::string::npos) << logText.str();
}

}  // namespace
}  // namespace valskarn::server
