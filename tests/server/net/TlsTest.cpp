// wss:// end to end: the server with a certificate, the client verifying it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "platform/client/ws/WebSocketTransport.hpp"
#include "support/ServerProcess.hpp"
#include "support/TestCertificate.hpp"

namespace valskarn::testing {
namespace {

using platform::client::WebSocketConnector;
using platform::client::WebSocketOptions;

using Certificate = valskarn::testing::TestCertificate;

// Opens one transport, sends hello, and tells what came first: the reply or the end.
std::string FirstOutcome(WebSocketConnector& connector) {
    auto transport = connector.Connect();
    // The callbacks share ownership of the promise and the flag, since they may still be called
    // after this function has given up waiting and returned.
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    // Only the first event settles the promise: a second set_value would throw, and an end
    // reported after the reply, for instance because of Close below, must not count.
    auto settle = [outcome, once](std::string text) {
        std::call_once(*once, [&] { outcome->set_value(std::move(text)); });
    };
    auto future = outcome->get_future();
    transport->Open([settle](std::string frame) { settle("frame: " + frame); },
                    [settle](std::string reason) { settle("closed: " + reason); });
    transport->Send(R"({"v":1,"id":1,"op":"hello","args":{"protocol":1}})");
    // On a timeout the text "nothing" matches neither prefix the tests look for, so the test fails
    // instead of hanging.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return "nothing";
    }
    auto text = future.get();
    transport->Close();
    return text;
}

class TlsTest : public ::testing::Test {
protected:
    // The certificate is made before the first fixture object, as the server member below reads
    // its paths while being constructed. One certificate serves the suite, but each test starts
    // its own server.
    static void SetUpTestSuite() { certificate = new Certificate(); }
    static void TearDownTestSuite() { delete certificate; }
    static Certificate* certificate;

    ServerProcess server{{"--tls-cert", certificate->Cert, "--tls-key", certificate->Key}};
    std::string Url(const std::string& host) const {
        return "wss://" + host + ":" + std::to_string(server.Port()) + "/";
    }
};
Certificate* TlsTest::certificate = nullptr;

TEST_F(TlsTest, ClientTrustingTheCertificateTalksToTheServer) {
    WebSocketConnector connector(Url("localhost"), WebSocketOptions{.CaFile = certificate->Cert});
    const auto outcome = FirstOutcome(connector);
    EXPECT_TRUE(outcome.starts_with("frame: ")) << outcome;
    EXPECT_NE(outcome.find("\"ok\":true"), std::string::npos) << outcome;
}

TEST_F(TlsTest, UntrustedOrMisnamedCertificateIsRefused) {
    // The host is the one accepted above; only the CaFile is left out.
    WebSocketConnector untrusted(Url("localhost"));
    EXPECT_EQ(FirstOutcome(untrusted).rfind("closed: TLS handshake failed", 0), 0u);
    // Here the certificate is trusted, but the host is an address instead of the name localhost,
    // so the name check has to fail.
    WebSocketConnector misnamed(Url("127.0.0.1"), WebSocketOptions{.CaFile = certificate->Cert});
    EXPECT_EQ(FirstOutcome(misnamed).rfind("closed: TLS handshake failed", 0), 0u);
}

TEST(WebSocketUrlTest, AddressesAreReadOrRefused) {
    using platform::client::ParseWebSocketUrl;
    const auto plain = ParseWebSocketUrl("ws://127.0.0.1:7350");
    EXPECT_FALSE(plain.Secure);
    EXPECT_EQ(plain.Host, "127.0.0.1");
    EXPECT_EQ(plain.Port, "7350");
    EXPECT_EQ(plain.Target, "/");
    // The brackets are not part of the host, and 443 is filled in because a wss address without a
    // port uses it.
    const auto secure = ParseWebSocketUrl("wss://[::1]/game");
    EXPECT_TRUE(secure.Secure);
    EXPECT_EQ(secure.Host, "::1");
    EXPECT_EQ(secure.Port, "443");
    EXPECT_EQ(secure.Target, "/game");
    // In turn: a wrong scheme, no host, a port that is no number and an unclosed bracket.
    for (const char* bad : {"http://host", "ws://", "ws://host:port", "wss://[::1"}) {
        EXPECT_THROW(ParseWebSocketUrl(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace valskarn::testing
