#pragma once
// Randomness for identifiers, keys and shuffles: the operating system's secure source, which only
// a test replaces (ReplaceRandomSourceForTesting).

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Fills `size` bytes at `data`.
using RandomSource = std::function<void(unsigned char* data, std::size_t size)>;
// Replaces the operating system's source for every draw above, in the whole process; an empty
// source puts it back. Only a test that must replay a game frame for frame calls this: a seeded
// source makes every id, key and deal predictable.
void ReplaceRandomSourceForTesting(RandomSource source);

// Fisher-Yates with the secure source.
template <class T>
void SecureShuffle(std::vector<T>& items) {
    for (std::size_t i = items.size(); i > 1; --i) {
        const auto j = SecureRandomBelow(static_cast<std::uint32_t>(i));
        std::swap(items[i - 1], items[j]);
    }
}

}  // namespace valskarn::server
