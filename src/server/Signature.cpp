/*
 * Makes HMAC-SHA256 signatures with OpenSSL and checks a presented one by computing the expected
 * hex text afresh and comparing the two.
 */
#include "server/Signature.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "server/SecureRandom.hpp"

namespace valskarn::server {

std::string HmacSha256Hex(std::span<const unsigned char> key, std::string_view payload) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac,
             &size) == nullptr) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return ToHex(mac, size);
}

bool IsSignatureOf(std::span<const unsigned char> key, std::string_view payload,
                   std::string_view signature) {
    const auto expected = HmacSha256Hex(key, payload);
    // The length test must come first: CRYPTO_memcmp reads expected.size() characters (64, for a
    // 32-byte MAC) from both sides and would run past a shorter signature.
    return signature.size() == expected.size() &&
           CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

}  // namespace valskarn::server
