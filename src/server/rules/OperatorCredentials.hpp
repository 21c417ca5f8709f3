#pragma once
// The operators' credentials: secret tokens that let a connection write what players may only
// read (announcements, update notices, store links). They come from a file named by the server
// setting "operators-file", one token per line; there is no built-in token. Only digests are
// kept in memory, and no token is ever logged.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace valskarn::server::rules {

class OperatorCredentials {
public:
    using Digest = std::array<unsigned char, 32>;

    // Tokens shorter than this are refused as too easy to guess.
    static constexpr std::size_t kMinimumLength = 24;

    // Accepts nothing: the state of a server run without an operators' file.
    OperatorCredentials() = default;
    // One token per line; blank lines and lines starting with '#' are skipped, and spaces
    // around a token are ignored. Throws std::runtime_error for a short token or a text
    // holding none.
    static OperatorCredentials FromText(std::string_view text);
    // Reads `file`; an empty name gives credentials that accept nothing. Throws
    // std::runtime_error when the file cannot be read or holds no valid token.
    static OperatorCredentials FromFile(const std::string& file);

    bool Accepts(std::string_view presented) const;
    bool IsEmpty() const { return digests_.empty(); }

private:
    std::vector<Digest> digests_;
};

}  // namespace valskarn::server::rules
