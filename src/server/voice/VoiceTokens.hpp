#pragma once
// Short-lived voice tokens, minted by the server for a signed-in caller and checked by the
// relay. A login token names the user; a channel token names the user and one channel. The
// signing key never leaves the server: valskarn-server derives it from its server key.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace valskarn::server {
class Backend;
}

namespace valskarn::server::voice {

enum class VoiceTokenKind { Login, Channel };

struct VoiceGrant {
    VoiceTokenKind Kind = VoiceTokenKind::Login;
    std::string UserId;
    std::string Channel;  // Channel tokens only
};

class VoiceTokens {
public:
    using Clock = std::function<std::int64_t()>;  // seconds since the Unix epoch

    // `key` must hold at least 32 bytes; it is secret and never logged.
    VoiceTokens(std::vector<unsigned char> key, std::chrono::seconds lifetime,
                Clock clock = SystemClock);
    // A fresh random key.
    explicit VoiceTokens(std::chrono::seconds lifetime, Clock clock = SystemClock);
    // Signed with a key derived from the backend's server key: every node sharing the server
    // key signs and checks tokens alike.
    static std::shared_ptr<VoiceTokens> FromServerKey(const Backend& backend,
                                                      std::chrono::seconds lifetime);

    std::string Mint(const VoiceGrant& grant) const;
    // The grant of a token that is well formed, signed by this key and not expired.
    std::optional<VoiceGrant> Verify(const std::string& token) const;
    std::chrono::seconds Lifetime() const { return lifetime_; }

    static std::int64_t SystemClock();
    // Channel names the relay accepts: 1 to 64 of A–Z, a–z, 0–9, '-' and '_'.
    static bool IsChannelName(const std::string& name);

private:
    std::vector<unsigned char> key_;
    std::chrono::seconds lifetime_;
    Clock clock_;
};

}  // namespace valskarn::server::voice
