// GET /metrics of a real valskarn-server, and who may read it.

#include <gtest/gtest.h>

#include "RawClient.hpp"
#include "server/net/Metrics.hpp"
#include "server/net/Settings.hpp"
#include "support/ServerProcess.hpp"

namespace valskarn::server::net {
namespace {

using valskarn::testing::HttpGet;
using valskarn::testing::RawClient;
using valskarn::testing::ServerProcess;

TEST(AddressFilterTest, MatchesAddressesAndNetworksOfBothFamilies) {
    const auto filter = AddressFilter::Parse("127.0.0.0/8, ::1, 10.1.0.0/16, fd00::/8");
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},     {"127.255.0.9", true},
        {"::1", true},           {"::ffff:127.0.0.1", true},
        {"10.1.200.3", true},    {"10.2.0.1", false},
        {"fd12:3456::1", true},  {"fe80::1", false},
        {"192.168.1.10", false}, {"::ffff:192.168.1.10", false},
    };
    for (const auto& [address, allowed] : cases) {
        EXPECT_EQ(filter.Allows(boost::asio::ip::make_address(address)), allowed) << address;
    }
    EXPECT_FALSE(AddressFilter::Parse("").Allows(boost::asio::ip::make_address("127.0.0.1")));
    // A host name, prefixes longer than the 32 bits of IPv4 and the 128 bits of IPv6, and a prefix
    // that is no number: each must throw rather than be skipped.
    for (const char* bad : {"localhost", "10.0.0.0/33", "::1/129", "10.0.0.0/x"}) {
        EXPECT_THROW(AddressFilter::Parse(bad), std::invalid_argument) << bad;
    }
}

TEST(AddressFilterTest, ABadAllowListOrPushIdStopsTheServerAtStart) {
    // A lookup that finds no variable, so only the arguments decide and the environment of the
    // machine cannot change the result.
    const auto noEnvironment = [](const std::string&) { return std::optional<std::string>(); };
    for (const std::vector<const char*>& args :
         {std::vector<const char*>{"valskarn-server", "--metrics-allow", "localhost"},
          std::vector<const char*>{"valskarn-server", "--push-application-id", "not-a-uuid"},
          std::vector<const char*>{"valskarn-server", "--push-keep-seconds", "5"}}) {
        // As in main, args[0] is the program name, so args[1] is the option that a failure names.
        EXPECT_THROW(LoadSettings(static_cast<int>(args.size()), args.data(), noEnvironment),
                     SettingsError)
            << args[1];
    }
}

TEST(MetricsEndpointTest, CountsSignInsCommitsAndRefusalsForLoopback) {
    ServerProcess server;
    {
        RawClient client(server.Port());
        client.Request("hello", {{"protocol", 1}});
        client.Request("auth.signIn", {{"credential", "metrics-test-installation"}});
        // Request hands back an error reply like any other, so the refusal is checked here; it is
        // also what gives the refused-writes counter below an entry.
        const auto refused =
            client.Request("tree.set", {{"path", "announcements"}, {"value", "hello"}});
        EXPECT_EQ(refused.at("error").at("code"), "permission-denied");
        client.Request("tree.set", {{"path", "onlinePlayers/nobody"}, {"value", true}});
    }
    const auto [status, body] = HttpGet(server.Port(), "/metrics");
    ASSERT_EQ(status, 200);
    // The newline closes the number: without it a count of 10 or 12 would match as well.
    EXPECT_NE(body.find("valskarn_sign_ins_total 1\n"), std::string::npos) << body;
    EXPECT_NE(body.find("valskarn_refused_writes_total{reason="), std::string::npos);
    EXPECT_NE(body.find("valskarn_storage_sync_seconds_count"), std::string::npos);
    EXPECT_NE(body.find("valskarn_fanout_latency_seconds_bucket{le=\"+Inf\"}"), std::string::npos);
    EXPECT_NE(body.find("valskarn_push_pending 0\n"), std::string::npos);
}

TEST(MetricsEndpointTest, RefusedFromAnAddressTheSettingDoesNotAllow) {
    ServerProcess server({"--metrics-allow", "10.0.0.0/8"});
    const auto [status, body] = HttpGet(server.Port(), "/metrics");
    EXPECT_EQ(status, 403);
    // The refusal must not carry a single metric in its body.
    EXPECT_EQ(body.find("valskarn_"), std::string::npos);
    EXPECT_NE(server.LogText().find("event=metrics-refused"), std::string::npos);
}

}  // namespace
}  // namespace valskarn::server::net
