/*
 * Supplies random bytes from OpenSSL, or from a source put in its place for the whole process, and
 * builds bounded numbers and strings on those bytes. One replacement therefore reaches every draw
 * made here.
 */
#include "server/SecureRandom.hpp"

#include <openssl/rand.h>

#include <atomic>
#include <limits>
#include <stdexcept>

#include "core/Mutex.hpp"

namespace valskarn::server {

namespace {

// Draws check the flag alone, so that the operating system's source takes no lock.
std::atomic<bool> sourceReplaced{false};
Mutex replacedMutex;
RandomSource replacedSource GUARDED_BY(replacedMutex);

}  // namespace

void ReplaceRandomSourceForTesting(RandomSource source) {
    MutexLock lock(replacedMutex);
    // An empty function converts to false, which sends later draws back to OpenSSL without taking
    // the lock.
    sourceReplaced = static_cast<bool>(source);
    replacedSource = std::move(source);
}

std::vector<unsigned char> SecureRandomBytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    if (sourceReplaced.load()) {
        MutexLock lock(replacedMutex);
        // Checked again under the lock: the source may have been emptied since the flag was read,
        // and the draw then falls through to OpenSSL.
        if (replacedSource) {
            replacedSource(bytes.data(), count);
            return bytes;
        }
    }
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
        throw std::runtime_error("The secure random source failed");
    }
    return bytes;
}

std::uint32_t SecureRandomBelow(std::uint32_t bound) {
    if (bound == 0) {
        throw std::invalid_argument("SecureRandomBelow needs a positive bound");
    }
    // Rejection sampling keeps every outcome equally likely.
    const std::uint64_t range = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
    // The largest multiple of bound within the 32-bit range. For bound 6, 4294967296 % 6 is 4, so
    // the limit is 4294967292 and the top four values are drawn again; keeping them would favour 0
    // to 3.
    const std::uint64_t limit = range - range % bound;
    for (;;) {
        const auto bytes = SecureRandomBytes(4);
        const std::uint64_t x = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                                (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
        if (x < limit) {
            return static_cast<std::uint32_t>(x % bound);
        }
    }
}

std::string SecureRandomString(std::size_t length, std::string_view alphabet) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        // An empty alphabet makes SecureRandomBelow throw, unless length is 0.
        out += alphabet[SecureRandomBelow(static_cast<std::uint32_t>(alphabet.size()))];
    }
    return out;
}

std::string ToHex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

}  // namespace valskarn::server
