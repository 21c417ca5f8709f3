/*
 * Checks how command-line flags, environment variables and a config file are merged into the
 * server's settings, and which values are refused. Each test describes one start of the server as
 * an Invocation, and Load passes it to LoadSettings with a made-up argv and environment lookup.
 * The outcome holds either settings or, as for help, a message and an exit code; bad input is
 * thrown as SettingsError. Config files are written to a scratch folder first and then named by a
 * flag or a variable.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "server/net/Settings.hpp"
#include "support/ScratchDir.hpp"

namespace valskarn::server::net {
namespace {

// Flags leave out the program name, which Load puts in front.
struct Invocation {
    std::vector<std::string> Flags;
    std::map<std::string, std::string> Env;
};

SettingsOutcome Load(const Invocation& invocation) {
    std::vector<const char*> argv{"valskarn-server"};
    // The argv entries point into the invocation's own strings, which live until the call is over.
    for (const auto& flag : invocation.Flags) {
        argv.push_back(flag.c_str());
    }
    // A variable that is not in the map counts as unset, which differs from one set to an empty
    // string. The process's real environment is not consulted here.
    auto env = [&](const std::string& name) -> std::optional<std::string> {
        auto found = invocation.Env.find(name);
        return found == invocation.Env.end() ? std::nullopt
                                             : std::optional<std::string>(found->second);
    };
    return LoadSettings(static_cast<int>(argv.size()), argv.data(), env);
}

// Config files in a folder of the test's own.
struct ConfigFiles {
    valskarn::testing::ScratchDir dir{"valskarn-settings"};

    std::string Write(const std::string& name, const std::string& text) {
        const auto path = (dir / name).string();
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the path is handed out.
        std::ofstream(path) << text;
        return path;
    }
};

TEST(SettingsTest, FlagsWinOverEnvironmentWhichWinsOverTheFile) {
    ConfigFiles files;
    const auto file = files.Write("valskarn.conf",
                                  "# operator's file\nport = 8000\nthreads = 3\n"
                                  "data-dir = \"/srv/valskarn\"\nlog-level = warn\n");
    // The port is given three times, as 8000, 8500 and 9000, and the flag's 9000 wins. Threads is
    // 3 in the file and 5 in the environment, so 5 wins. The data folder comes from the file
    // alone, without its quotes, and the listen address, named nowhere, keeps its default.
    const auto outcome = Load({{"--config", file, "--port", "9000"},
                               {{"VALSKARN_PORT", "8500"}, {"VALSKARN_THREADS", "5"}}});
    ASSERT_TRUE(outcome.Settings);
    EXPECT_EQ(outcome.Settings->Port, 9000);
    EXPECT_EQ(outcome.Settings->Threads, 5);
    EXPECT_EQ(outcome.Settings->DataDir, "/srv/valskarn");
    EXPECT_EQ(outcome.Settings->Level, LogLevel::Warn);
    EXPECT_EQ(outcome.Settings->ListenAddress, "127.0.0.1");
}

TEST(SettingsTest, JsonConfigFileNamedByTheEnvironment) {
    ConfigFiles files;
    // One key is spelled with an underscore on purpose: it has to be taken for the same setting as
    // the one with dashes.
    const auto file = files.Write("valskarn.json",
                                  R"({"max-connections": 50, "heartbeat_seconds": 5,
                                    "idle-timeout-seconds": 12, "rate-limit": 2.5})");
    const auto outcome = Load({{}, {{"VALSKARN_CONFIG", file}}});
    ASSERT_TRUE(outcome.Settings);
    EXPECT_EQ(outcome.Settings->MaxConnections, 50u);
    EXPECT_EQ(outcome.Settings->Heartbeat, std::chrono::seconds(5));
    EXPECT_EQ(outcome.Settings->IdleTimeout, std::chrono::seconds(12));
    EXPECT_DOUBLE_EQ(outcome.Settings->RateLimitPerSecond, 2.5);
}

TEST(SettingsTest, DefaultsListenOnLoopbackAtTheFixedPort) {
    const auto outcome = Load({});
    ASSERT_TRUE(outcome.Settings);
    // The defaults are written out as literals, so changing one of them fails here.
    EXPECT_EQ(outcome.Settings->ListenAddress, "127.0.0.1");
    EXPECT_EQ(outcome.Settings->Port, 7350);
    EXPECT_FALSE(outcome.Settings->UsesTls());
    EXPECT_TRUE(outcome.Settings->OperatorsFile.empty());
}

TEST(SettingsTest, BadValuesAreRefusedNamingTheSetting) {
    ConfigFiles files;
    const auto unknownKey = files.Write("typo.conf", "prot = 1\n");
    // Each case pairs a start with a piece of text its error must contain. A bad environment value
    // is reported under the setting's name, not the variable's, and a certificate without its key
    // names both settings. "30" lacks the seconds after a slash, "5/0" has a window of zero
    // seconds, and "short" has five characters where 24 are needed.
    const std::vector<std::pair<Invocation, std::string>> cases{
        {{{"--port", "70000"}}, "\"port\""},
        {{{}, {{"VALSKARN_THREADS", "many"}}}, "\"threads\""},
        {{{"--log-level", "loud"}}, "\"log-level\""},
        {{{"--tls-cert", "cert.pem"}}, "\"tls-cert\" and \"tls-key\""},
        {{{"--heartbeat-seconds", "10", "--idle-timeout-seconds", "15"}}, "idle-timeout"},
        {{{"--config", unknownKey}}, "unknown setting \"prot\""},
        {{{"--config", "/nonexistent/valskarn.conf"}}, "cannot be read"},
        {{{"--listen", "0.0.0.0"}}, "no TLS"},
        {{{"--listen", "::", "--plain-public", "maybe"}}, "\"plain-public\""},
        {{{"--sign-ups-per-address", "30"}}, "COUNT/SECONDS"},
        {{{"--rooms-per-connection", "5/0"}}, "\"rooms-per-connection\""},
        {{{"--metrics-token", "short"}}, "at least 24"},
        {{{"--address-budget-exempt", "proxy"}}, "\"address-budget-exempt\""},
    };
    for (const auto& [invocation, expected] : cases) {
        try {
            Load(invocation);
            ADD_FAILURE() << "accepted, expected an error naming " << expected;
        } catch (const SettingsError& error) {
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
        }
    }
}

TEST(SettingsTest, APublicAddressNeedsTlsOrPlainPublic) {
    EXPECT_EQ(Load({{"--listen", "0.0.0.0", "--plain-public", "yes"}}).Settings->ListenAddress,
              "0.0.0.0");
    // ::1 is the IPv6 loopback address, so it needs neither TLS nor the plain-public setting.
    EXPECT_TRUE(Load({{"--listen", "::1"}}).Settings);
    // The rate is copied out, because the outcome it belongs to is gone after this statement.
    const auto rate = Load({{"--room-ids-per-address", "12/6"}}).Settings->RoomIdsPerAddress;
    EXPECT_EQ(rate.Count, 12);
    EXPECT_EQ(rate.Seconds, 6);
}

TEST(SettingsTest, HelpNamesEverySettingWithItsEnvironmentVariable) {
    const auto outcome = Load({{"--help"}});
    // Help yields no settings to start with, yet exit code 0, since asking for it is no error.
    EXPECT_FALSE(outcome.Settings);
    EXPECT_EQ(outcome.ExitCode, 0);
    // Nine flags and one variable stand as a sample of the names the text has to contain.
    for (const char* name : {"--listen", "--port", "--data-dir", "--tls-cert", "--max-frame-bytes",
                             "--rate-limit", "--heartbeat-seconds", "--max-connections",
                             "--operators-file", "VALSKARN_IDLE_TIMEOUT_SECONDS"}) {
        EXPECT_NE(outcome.Message.find(name), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace valskarn::server::net
