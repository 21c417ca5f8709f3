/*
 * Turns an installation's credential into a user id and a signed token that expires. SignIn hashes
 * the credential, UserFor finds or creates the account for that hash, and IssueToken signs the id
 * with the server key; VerifyToken recomputes the signature, so tokens need no storage. One mutex
 * guards the map of known accounts and creating_, the accounts being written, while the storage
 * write runs without it.
 */
#include "server/Accounts.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "protocol/ServiceError.hpp"
#include "server/Paths.hpp"
#include "server/SecureRandom.hpp"
#include "server/Signature.hpp"

namespace valskarn::server {

using protocol::BadRequest;

namespace {

// Both the constructor's minimum and the size of the key file; raising it would make existing
// files count as damaged.
constexpr std::size_t kKeyBytes = 32;
// Contains no dot, so a generated id cannot upset the dot-separated token.
constexpr std::string_view kUserIdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kTokenPrefix = "v1";

std::string Sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return ToHex(digest, size);
}

// Wall-clock time, because an expiry must still mean the same after a restart.
std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Accounts::Accounts(Storage& storage, std::vector<unsigned char> serverKey,
                   std::chrono::seconds tokenLifetime)
    : storage_(storage), key_(std::move(serverKey)), tokenLifetime_(tokenLifetime) {
    // Tests key_, since serverKey has already been moved from.
    if (key_.size() < kKeyBytes) {
        throw std::invalid_argument("The server key must hold at least 32 bytes");
    }
}

void Accounts::Load(const std::vector<StoredAccount>& accounts) {
    MutexLock lock(mutex_);
    for (const auto& account : accounts) {
        userByCredentialHash_[account.CredentialHash] = account.UserId;
    }
}

SignInResult Accounts::SignIn(const std::string& credential,
                              const std::function<void()>& admitSignUp) {
    if (credential.size() < 16 || credential.size() > 512) {
        throw BadRequest("An installation credential holds 16 to 512 characters");
    }
    // Only the hash goes on to the map and the storage, not the credential.
    const auto hash = Sha256Hex(credential);
    const auto userId = UserFor(hash, admitSignUp);
    return {userId, IssueToken(userId)};
}

std::string Accounts::UserFor(const std::string& credentialHash,
                              const std::function<void()>& admitSignUp) {
    std::promise<std::string> made;
    std::shared_future<std::string> pending;
    {
        MutexLock lock(mutex_);
        if (auto found = userByCredentialHash_.find(credentialHash);
            found != userByCredentialHash_.end()) {
            return found->second;
        }
        // A sign-in of the same installation already writing the account: its answer, once
        // durable, is this one's too.
        if (auto writing = creating_.find(credentialHash); writing != creating_.end()) {
            pending = writing->second;
        } else {
            // Asked only for a new account, and before creating_ is touched, so a refusal by
            // exception leaves nothing to undo. The mutex is held meanwhile, so the callback
            // should be quick.
            if (admitSignUp) {
                admitSignUp();
            }
            creating_.emplace(credentialHash, made.get_future().share());
        }
    }
    // Waits without the mutex, which the writer needs in order to finish. A failed write is
    // rethrown here too.
    if (pending.valid()) {
        return pending.get();
    }
    // Written outside the lock, so that sign-ins of many installations share one sync.
    const auto userId = SecureRandomString(28, kUserIdAlphabet);
    // Must be called inside a catch block, as it passes on the current exception. The entry is
    // erased first, so a later sign-in starts afresh instead of meeting the failed attempt.
    const auto giveUp = [&] {
        {
            MutexLock lock(mutex_);
            creating_.erase(credentialHash);
        }
        made.set_exception(std::current_exception());
    };
    try {
        StorageBatch batch;
        batch.Accounts.push_back({credentialHash, userId});
        storage_.Apply(batch);
    } catch (const protocol::ServiceError& error) {
        if (error.Next() != protocol::NextStep::Retry) {
            giveUp();
            throw;
        }
        // Another node made the account first and the store has told us its user id.
        MutexLock lock(mutex_);
        creating_.erase(credentialHash);
        auto found = userByCredentialHash_.find(credentialHash);
        // Without an id in the map there is no answer to share, so the waiting sign-ins and this
        // one all get the error.
        if (found == userByCredentialHash_.end()) {
            made.set_exception(std::current_exception());
            throw;
        }
        made.set_value(found->second);
        return found->second;
    } catch (...) {
        giveUp();
        throw;
    }
    {
        MutexLock lock(mutex_);
        // Both changes happen under one lock. In a gap between them another sign-in could find the
        // account neither known nor pending and create a second one.
        userByCredentialHash_.emplace(credentialHash, userId);
        creating_.erase(credentialHash);
    }
    made.set_value(userId);
    return userId;
}

std::string Accounts::IssueToken(const std::string& userId) const {
    // Issued at second 1000 with a lifetime of 3600, the payload is v1, the user id and 4600,
    // joined by dots.
    const auto expires = NowSeconds() + tokenLifetime_.count();
    const auto payload = std::string(kTokenPrefix) + "." + userId + "." + std::to_string(expires);
    return payload + "." + HmacSha256Hex(key_, payload);
}

std::optional<std::string> Accounts::VerifyToken(const std::string& token) const {
    const auto parts = SplitPath(token, '.');
    if (parts.size() != 4 || parts[0] != kTokenPrefix || parts[1].empty()) {
        return std::nullopt;
    }
    const auto payload = parts[0] + "." + parts[1] + "." + parts[2];
    // Comes before the expiry is parsed, so a changed user id or time is refused here.
    if (!IsSignatureOf(key_, payload, parts[3])) {
        return std::nullopt;
    }
    std::int64_t expires = 0;
    try {
        expires = std::stoll(parts[2]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The expiry second itself still counts: with 4600 the token passes at 4600 and fails at 4601.
    if (expires < NowSeconds()) {
        return std::nullopt;
    }
    return parts[1];
}

std::vector<unsigned char> LoadOrCreateServerKey(const std::string& file) {
    // O_EXCL makes creation atomic: of two processes starting together, one creates the file and
    // the other goes on to read it.
    const int created = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    if (created >= 0) {
        const auto key = SecureRandomBytes(kKeyBytes);
        const auto written = ::write(created, key.data(), key.size());
        const bool synced = ::fsync(created) == 0;
        ::close(created);
        // The incomplete file is removed, or the next start would find it and take it for the key.
        if (written != static_cast<ssize_t>(key.size()) || !synced) {
            ::unlink(file.c_str());
            throw std::runtime_error("Cannot write the server key file " + file);
        }
        return key;
    }
    if (errno != EEXIST) {
        throw std::runtime_error("Cannot create the server key file " + file);
    }
    const int existing = ::open(file.c_str(), O_RDONLY);
    if (existing < 0) {
        throw std::runtime_error("Cannot read the server key file " + file);
    }
    struct stat info {};
    // Checks the opened descriptor, so it is the very file read below. Any group or other
    // permission refuses it, 640 for example.
    if (::fstat(existing, &info) != 0 || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(existing);
        throw std::runtime_error("The server key file " + file +
                                 " may be read by others; allow only its owner (chmod 600)");
    }
    std::vector<unsigned char> key(kKeyBytes);
    const auto read = ::read(existing, key.data(), key.size());
    ::close(existing);
    // A file shorter than 32 bytes ends here instead of giving a key padded with zeros.
    if (read != static_cast<ssize_t>(kKeyBytes)) {
        throw std::runtime_error("The server key file " + file + " is damaged");
    }
    return key;
}

}  // namespace valskarn::server
