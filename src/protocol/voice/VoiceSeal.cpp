/*
 * Encrypts and authenticates voice datagrams with OpenSSL's AES-128-GCM, and tracks which counters
 * were already taken. Sealer and opener each expand the key once, on construction, then reuse that
 * context with a new nonce per datagram. The nonce comes from the header's type and counter, so it
 * needs no bytes of its own on the wire. Opening does not consult the replay window; the caller
 * does that after a successful open.
 */
#include "protocol/voice/VoiceSeal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>
#include <stdexcept>

namespace valskarn::protocol::voice {

namespace {

constexpr std::size_t kNonceBytes = 12;

// Bytes 0 to 2 stay zero, byte 3 is the direction, bytes 4 to 11 the big-endian counter: 258 ends
// in 01 02. GCM loses its protection when a nonce repeats under one key, so a sender must not
// reuse a counter.
std::array<std::uint8_t, kNonceBytes> NonceOf(const Header& header) {
    std::array<std::uint8_t, kNonceBytes> nonce{};
    nonce[3] = static_cast<std::uint8_t>(DirectionOf(header.Type));
    detail::Put(nonce.data() + 4, header.Counter, 8);
    return nonce;
}

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

// A context holding the key schedule; each datagram only sets its nonce.
Context KeyedContext(const SessionKey& key, bool encrypt) {
    Context context(EVP_CIPHER_CTX_new());
    const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    // No nonce yet: a later init with null cipher and key keeps this key schedule and sets the
    // nonce alone.
    if (!context || init(context.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr) != 1) {
        throw std::runtime_error("AES-128-GCM is not available");
    }
    return context;
}

int Size(std::size_t size) {
    return static_cast<int>(size);
}

}  // namespace

struct Sealer::Cipher {
    Context Ctx;
};

Sealer::Sealer(const SessionKey& key) : cipher_(new Cipher{KeyedContext(key, true)}) {}
Sealer::~Sealer() = default;

std::size_t Sealer::Seal(const Header& header, std::span<const std::uint8_t> body,
                         std::span<std::uint8_t> out) {
    const auto size = SealOverheadBytes + body.size();
    // Checked before anything is written: the header needs its room in `out`, and the EVP calls
    // take lengths as int.
    if (out.size() < size || size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::length_error("The datagram does not fit its buffer");
    }
    EncodeHeader(header, out.first<HeaderBytes>());
    auto* ctx = cipher_->Ctx.get();
    const auto nonce = NonceOf(header);
    int written = 0;
    // A null output buffer makes the update authenticate the header without encrypting it.
    bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &written, out.data(), Size(HeaderBytes)) == 1;
    std::size_t at = HeaderBytes;
    if (ok && !body.empty()) {
        ok = EVP_EncryptUpdate(ctx, out.data() + at, &written, body.data(), Size(body.size())) == 1;
        at += static_cast<std::size_t>(written);
    }
    // Finalising adds no bytes in GCM but completes the tag, so it comes before the tag is
    // fetched. With a 65-byte body, `at` is 19 + 65 = 84 and the tag fills bytes 84 to 99.
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + at, &written) == 1;
    at += static_cast<std::size_t>(written);
    ok = ok && at == HeaderBytes + body.size() &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, Size(TagBytes), out.data() + at) == 1;
    if (!ok) {
        throw std::runtime_error("A voice datagram could not be sealed");
    }
    return size;
}

std::vector<std::uint8_t> Sealer::Seal(const Header& header, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out(SealOverheadBytes + body.size());
    Seal(header, body, out);
    return out;
}

struct Opener::Cipher {
    Context Ctx;
};

Opener::Opener(const SessionKey& key) : cipher_(new Cipher{KeyedContext(key, false)}) {}
Opener::~Opener() = default;

std::optional<std::size_t> Opener::Open(const Header& header,
                                        std::span<const std::uint8_t> datagram,
                                        std::span<std::uint8_t> body) {
    if (datagram.size() < SealOverheadBytes || datagram.size() > MaxDatagramBytes) {
        return std::nullopt;
    }
    const auto size = datagram.size() - SealOverheadBytes;
    // A short buffer is the caller's mistake and throws; a bad datagram is expected input and
    // gives none.
    if (body.size() < size) {
        throw std::length_error("The datagram's body does not fit its buffer");
    }
    auto* ctx = cipher_->Ctx.get();
    const auto nonce = NonceOf(header);
    // The tag is handed over as the API wants it writable; a copy keeps `datagram` const.
    std::array<std::uint8_t, TagBytes> tag{};
    std::copy(datagram.end() - TagBytes, datagram.end(), tag.begin());
    int written = 0;
    bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &written, datagram.data(), Size(HeaderBytes)) == 1;
    if (ok && size > 0) {
        ok = EVP_DecryptUpdate(ctx, body.data(), &written, datagram.data() + HeaderBytes,
                               Size(size)) == 1;
    }
    // The expected tag must be set before the final call, which compares it. Until that succeeds,
    // the plaintext already in `body` is unverified.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, Size(TagBytes), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx, body.data() + size, &written) == 1;
    if (!ok) {
        // Nothing of a datagram that does not authenticate is kept.
        OPENSSL_cleanse(body.data(), size);
        return std::nullopt;
    }
    return size;
}

bool ReplayWindow::Accept(std::uint64_t counter) {
    // Counters start at 1. With newest_ still 0, a counter of 0 would otherwise have age 0 and be
    // accepted.
    if (counter == 0) {
        return false;
    }
    if (counter > newest_) {
        const auto shift = counter - newest_;
        // With newest 10, taking 13 shifts by 3, so 10 moves to bit 3 and a second 10 is refused.
        // Shifting a 64-bit value by 64 or more is undefined, hence the zero.
        seen_ = shift >= Width ? 0 : seen_ << shift;
        seen_ |= 1;
        newest_ = counter;
        return true;
    }
    const auto age = newest_ - counter;
    if (age >= Width) {
        return false;
    }
    const auto bit = std::uint64_t{1} << age;
    if ((seen_ & bit) != 0) {
        return false;
    }
    seen_ |= bit;
    return true;
}

}  // namespace valskarn::protocol::voice
