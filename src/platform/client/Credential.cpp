/*
 * Makes the installation's secret from OpenSSL's random source and keeps it as one line of text in
 * a file, generating a new one only when no stored line can be read.
 */
#include "platform/client/Credential.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace valskarn::platform::client {

std::string NewInstallationCredential() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("The secure random source failed");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        // Two digits per byte, high half first: 0xA7 becomes "a7", so 32 bytes give 64 characters.
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

std::string LoadOrCreateInstallationCredential(const std::string& file) {
    {
        std::ifstream in(file);
        std::string stored;
        if (in && std::getline(in, stored) && !stored.empty()) {
            return stored;
        }
    }
    const auto credential = NewInstallationCredential();
    // The mode given here counts only when the file is created; a file that already exists gets it
    // from the fchmod below.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        throw std::runtime_error("Cannot write the installation credential file " + file);
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    const auto line = credential + "\n";
    // Synced before use: the user id lives on this credential, so it must not vanish in a crash.
    const bool written =
        ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    // A short write counts as a failure too, so a credential that was not stored whole is never
    // returned.
    if (!written) {
        throw std::runtime_error("Cannot write the installation credential file " + file);
    }
    return credential;
}

}  // namespace valskarn::platform::client
