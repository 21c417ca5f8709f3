/*
 * Pins the hex HMAC-SHA256 output to a known vector, then runs the acceptance check on that vector
 * with one input changed at a time: signature, payload or key. The accepted row of the second test
 * is the vector of the first.
 */
#include "server/Signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valskarn::server {
namespace {

// Takes the length from the view, so "Jefe" becomes four key bytes with no terminating zero.
std::vector<unsigned char> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// RFC 4231, test case 2: a short key, so the key is used as given.
constexpr std::string_view kJefe =
    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

TEST(SignatureTest, MatchesThePublishedHmacSha256Vector) {
    EXPECT_EQ(HmacSha256Hex(Bytes("Jefe"), "what do ya want for nothing?"), kJefe);
}

TEST(SignatureTest, OnlyTheExactSignatureOfThatPayloadAndKeyIsAccepted) {
    const auto key = Bytes("Jefe");
    const std::string payload = "what do ya want for nothing?";
    std::string flipped(kJefe);
    // The vector ends in 3, so this alters one hex digit and keeps the length at 64.
    flipped.back() = '2';
    struct Case {
        std::string_view key;
        std::string_view payload;
        std::string signature;
        bool accepted;
    };
    const Case cases[] = {
        {"Jefe", payload, std::string(kJefe), true},
        {"Jefe", payload, flipped, false},
        {"Jefe", payload, std::string(kJefe.substr(0, 63)), false},
        {"Jefe", payload, std::string(kJefe) + "0", false},
        {"Jefe", payload, "", false},
        {"Jefe", "what do ya want for nothing!", std::string(kJefe), false},
        {"Jeff", payload, std::string(kJefe), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSignatureOf(Bytes(c.key), c.payload, c.signature), c.accepted)
            << c.key << " / " << c.payload << " / " << c.signature;
    }
    // Signing and checking must also agree with each other, without the constant.
    EXPECT_TRUE(IsSignatureOf(key, payload, HmacSha256Hex(key, payload)));
}

}  // namespace
}  // namespace valskarn::server
