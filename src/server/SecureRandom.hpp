#pragma once
// Randomness for identifiers, keys and shuffles: the operating system's secure source only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace valskarn::server {

std::vector<unsigned char> SecureRandomBytes(std::size_t count);
// Uniform in [0, bound); bound > 0.
std::uint32_t SecureRandomBelow(std::uint32_t bound);
// `length` characters drawn uniformly from `alphabet`.
std::string SecureRandomString(std::size_t length, std::string_view alphabet);
std::string ToHex(const unsigned char* data, std::size_t size);

// Fisher-Yates with the secure source.
template <class T>
void SecureShuffle(std::vector<T>& items) {
    for (std::size_t i = items.size(); i > 1; --i) {
        const auto j = SecureRandomBelow(static_cast<std::uint32_t>(i));
        std::swap(items[i - 1], items[j]);
    }
}

}  // namespace valskarn::server
