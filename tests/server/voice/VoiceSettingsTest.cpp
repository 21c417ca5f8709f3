/*
 * Runs command lines through LoadSettings and checks the voice settings that come out: the
 * defaults, the accepted forms and the refused ones. Each case goes through Load, whose lookup
 * callback finds nothing for any name, so the result rests on the arguments and the defaults.
 */
#include <gtest/gtest.h>

#include "server/net/Settings.hpp"

namespace valskarn::server::net {
namespace {

SettingsOutcome Load(std::vector<const char*> args) {
    // By the argv convention the program name comes first, so a flag with its value makes three
    // arguments.
    args.insert(args.begin(), "valskarn-server");
    return LoadSettings(static_cast<int>(args.size()), args.data(),
                        [](const std::string&) { return std::nullopt; });
}

TEST(VoiceSettingsTest, TheRelayPortCanBeChosenOrSwitchedOff) {
    const auto defaults = Load({});
    // Stops the test here if loading gave no settings, since the lines below dereference them.
    ASSERT_TRUE(defaults.Settings);
    EXPECT_EQ(defaults.Settings->VoicePort, std::optional<std::uint16_t>(7351));
    EXPECT_EQ(defaults.Settings->VoiceTokenLifetime, std::chrono::seconds(90));

    // Zero and "off" differ: the first is a present port number 0, the second an empty optional.
    EXPECT_EQ(Load({"--voice-port", "0"}).Settings->VoicePort, std::optional<std::uint16_t>(0));
    EXPECT_EQ(Load({"--voice-port", "off"}).Settings->VoicePort, std::nullopt);
    EXPECT_EQ(Load({"--voice-token-seconds", "30"}).Settings->VoiceTokenLifetime,
              std::chrono::seconds(30));
    EXPECT_EQ(defaults.Settings->VoiceAddress, "");
    EXPECT_EQ(Load({"--voice-address", "10.0.0.5:7351"}).Settings->VoiceAddress, "10.0.0.5:7351");
    EXPECT_EQ(Load({"--voice-address", "[2001:db8::5]:7351"}).Settings->VoiceAddress,
              "[2001:db8::5]:7351");
    EXPECT_EQ(Load({"--voice-tls-handshake-seconds", "3"}).Settings->VoiceTlsHandshakeTimeout,
              std::chrono::seconds(3));
    // 70000 is above 65535, the largest 16-bit port. The refused addresses lack a port, lack a
    // host, use port 0 or contain a space.
    for (const auto& bad :
         std::vector<std::vector<const char*>>{{"--voice-port", "70000"},
                                               {"--voice-port", "on"},
                                               {"--voice-token-seconds", "0"},
                                               {"--voice-threads", "0"},
                                               {"--voice-address", "voice.example.com"},
                                               {"--voice-address", ":7351"},
                                               {"--voice-address", "voice.example.com:0"},
                                               {"--voice-address", "voice example.com:7351"},
                                               {"--voice-tls-handshake-seconds", "0"}}) {
        EXPECT_THROW(Load(bad), SettingsError) << bad[0] << " " << bad[1];
    }
}

}  // namespace
}  // namespace valskarn::server::net
