#pragma once
// HMAC-SHA256 signatures of the server's tokens (session tokens, voice tokens): one signing and
// one checking routine, so that every token kind signs and compares the same way.

#include <span>
#include <string>
#include <string_view>

namespace valskarn::server {

// The signature of `payload` under `key`, as lower-case hex.
std::string HmacSha256Hex(std::span<const unsigned char> key, std::string_view payload);

// Whether `signature` is the one `payload` has under `key`; the comparison takes the same time
// wherever the two differ, so a forger learns nothing from timing.
bool IsSignatureOf(std::span<const unsigned char> key, std::string_view payload,
                   std::string_view signature);

}  // namespace valskarn::server
