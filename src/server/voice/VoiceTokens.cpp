/*
 * Mints and checks text tokens of seven fields joined by dots: prefix, kind, user id, channel (or
 * "-"), expiry in seconds, nonce, and an HMAC-SHA256 in hex over all that precedes the last dot.
 * Mint refuses any grant whose fields could disturb that layout, and Verify takes the token apart
 * again, trusting kind, user, channel and expiry only after the signature holds. No token is
 * stored here, so an instance with the same key and a matching clock accepts what another one
 * minted.
 */
#include "server/voice/VoiceTokens.hpp"

#include <algorithm>
#include <stdexcept>

#include "protocol/voice/VoiceControl.hpp"
#include "server/Backend.hpp"
#include "server/SecureRandom.hpp"
#include "server/Signature.hpp"

namespace valskarn::server::voice {

namespace {

constexpr std::string_view kPrefix = "vt2";
// Random bytes in each token: two minted alike in the same second still differ, so that the
// relay can let each be used once.
constexpr std::size_t kNonceBytes = 8;
constexpr std::size_t kKeyBytes = 32;

std::string_view KindName(VoiceTokenKind kind) {
    return kind == VoiceTokenKind::Login ? "login" : "channel";
}

// A dot in an id would add a field to the token, so only letters and digits pass. The cast
// matters: std::isalnum is undefined for a negative char.
bool IsUserId(const std::string& id) {
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
    });
}

// Empty fields are kept, so the result has one part more than the text has dots: "a..b" gives "a",
// "" and "b", and an empty text gives one empty part.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('.', start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

std::string Nonce() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : SecureRandomBytes(kNonceBytes)) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

}  // namespace

VoiceTokens::VoiceTokens(std::vector<unsigned char> key, std::chrono::seconds lifetime, Clock clock)
    : key_(std::move(key)), lifetime_(lifetime), clock_(std::move(clock)) {
    // Tests the member, because the parameter has already been moved from.
    if (key_.size() < kKeyBytes) {
        throw std::invalid_argument("The voice token key must hold at least 32 bytes");
    }
    if (lifetime_.count() <= 0) {
        throw std::invalid_argument("Voice tokens need a positive lifetime");
    }
}

VoiceTokens::VoiceTokens(std::chrono::seconds lifetime, Clock clock)
    : VoiceTokens(SecureRandomBytes(kKeyBytes), lifetime, std::move(clock)) {}

std::shared_ptr<VoiceTokens> VoiceTokens::FromServerKey(const Backend& backend,
                                                        std::chrono::seconds lifetime) {
    return std::make_shared<VoiceTokens>(backend.DeriveKey("valskarn voice tokens"), lifetime);
}

std::int64_t VoiceTokens::SystemClock() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool VoiceTokens::IsChannelName(const std::string& name) {
    return protocol::voice::control::IsChannelName(name);
}

std::string VoiceTokens::Mint(const VoiceGrant& grant) const {
    if (!IsUserId(grant.UserId)) {
        throw std::invalid_argument("A voice token needs a user id of letters and digits");
    }
    const bool channel = grant.Kind == VoiceTokenKind::Channel;
    // A login grant must leave its channel empty; the token then carries "-". That is also a valid
    // channel name, so the kind field is what tells the two apart.
    if (channel ? !IsChannelName(grant.Channel) : !grant.Channel.empty()) {
        throw std::invalid_argument("A voice token names a channel only for a channel token");
    }
    const auto expires = clock_() + lifetime_.count();
    const auto payload = std::string(kPrefix) + "." + std::string(KindName(grant.Kind)) + "." +
                         grant.UserId + "." + (channel ? grant.Channel : "-") + "." +
                         std::to_string(expires) + "." + Nonce();
    return payload + "." + HmacSha256Hex(key_, payload);
}

std::optional<VoiceGrant> VoiceTokens::Verify(const std::string& token) const {
    if (token.size() > 512) {
        return std::nullopt;
    }
    const auto parts = Split(token);
    if (parts.size() != 7 || parts[0] != kPrefix) {
        return std::nullopt;
    }
    // The signature covers the text exactly as received, not a string rebuilt from the parts.
    const auto payload = token.substr(0, token.rfind('.'));
    if (!IsSignatureOf(key_, payload, parts[6])) {
        return std::nullopt;
    }
    std::int64_t expires = 0;
    try {
        std::size_t used = 0;
        expires = std::stoll(parts[4], &used);
        // std::stoll stops quietly at the first non-digit: "12x" yields 12 with `used` at 2, which
        // is refused here. Empty or overflowing text throws instead.
        if (used != parts[4].size()) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The expiry second itself still counts: minted at 1000 with a lifetime of 60, a token passes
    // at 1060 and fails at 1061.
    if (expires < clock_()) {
        return std::nullopt;
    }
    VoiceGrant grant;
    if (parts[1] == "login" && parts[3] == "-") {
        grant.Kind = VoiceTokenKind::Login;
    } else if (parts[1] == "channel" && IsChannelName(parts[3])) {
        grant.Kind = VoiceTokenKind::Channel;
        grant.Channel = parts[3];
    } else {
        return std::nullopt;
    }
    grant.UserId = parts[2];
    return grant;
}

}  // namespace valskarn::server::voice
