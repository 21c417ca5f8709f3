#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <sstream>

#include "protocol/ServiceError.hpp"
#include "server/HostedServices.hpp"

namespace valskarn::server {
namespace {

HostedSettings WithRelayOn(std::uint16_t port, bool optional) {
    HostedSettings settings;
    voice::VoiceRelayOptions relay;
    relay.Port = port;
    relay.Threads = 1;
    settings.Voice = relay;
    settings.VoiceOptional = optional;
    return settings;
}

protocol::ErrorCode RefusalOfVoiceToken(Backend& backend) {
    try {
        backend.Functions().Call("voiceToken", {{"kind", "login"}}, "user1");
    } catch (const protocol::ServiceError& error) {
        return error.Code();
    }
    ADD_FAILURE() << "voiceToken answered";
    return protocol::ErrorCode::Internal;
}

class HostedServicesTest : public ::testing::Test {
protected:
    std::ostringstream logText;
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

TEST_F(HostedServicesTest, ATakenVoicePortStopsAServerButNotThePracticeMode) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();

    try {
        HostedServices refused(WithRelayOn(port, false), log);
        ADD_FAILURE() << "the services started on a taken voice port";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(std::to_string(port)), std::string::npos)
            << error.what();
    }

    HostedServices practice(WithRelayOn(port, true), log);
    EXPECT_EQ(practice.Voice(), nullptr);
    EXPECT_FALSE(practice.VoiceFault().empty());
    EXPECT_EQ(RefusalOfVoiceToken(*practice.Backend()), protocol::ErrorCode::UnknownFunction);
    EXPECT_NE(logText.str().find("event=voice-off"), std::string::npos) << logText.str();
}

}  // namespace
}  // namespace valskarn::server
