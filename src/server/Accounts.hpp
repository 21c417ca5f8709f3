#pragma once
// Anonymous accounts: an installation credential maps to one user id for good; a sign-in
// returns a session token signed with the server key (HMAC-SHA256), which later connections of
// the same installation present instead of the credential.

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Mutex.hpp"
#include "server/Storage.hpp"

namespace valskarn::server {

struct SignInResult {
    std::string UserId;
    std::string Token;
};

class Accounts {
public:
    // `serverKey` is secret: it never leaves this object and is never logged.
    Accounts(Storage& storage, std::vector<unsigned char> serverKey,
             std::chrono::seconds tokenLifetime = std::chrono::hours(24 * 30));

    void Load(const std::vector<StoredAccount>& accounts);
    // `admitSignUp` runs before a credential never seen makes its account, and may throw to
    // refuse it.
    SignInResult SignIn(const std::string& credential,
                        const std::function<void()>& admitSignUp = {});
    // The user id the token was issued to; none for a forged, malformed or expired token.
    std::optional<std::string> VerifyToken(const std::string& token) const;

private:
    // The user id of the installation, creating and storing its account on first sign-in.
    std::string UserFor(const std::string& credentialHash, const std::function<void()>& admitSignUp)
        EXCLUDES(mutex_);
    std::string IssueToken(const std::string& userId) const;

    Storage& storage_;
    std::vector<unsigned char> key_;
    std::chrono::seconds tokenLifetime_;
    Mutex mutex_;
    std::unordered_map<std::string, std::string> userByCredentialHash_ GUARDED_BY(mutex_);
    // Accounts being written, by credential hash.
    std::unordered_map<std::string, std::shared_future<std::string>> creating_ GUARDED_BY(mutex_);
};

// The server key: read from `file`, or made and written there (owner-only permissions) on
// first start. A key file that others may read is refused.
std::vector<unsigned char> LoadOrCreateServerKey(const std::string& file);

}  // namespace valskarn::server
