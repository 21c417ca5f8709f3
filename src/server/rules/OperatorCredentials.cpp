/*
 * Reads operators' credentials from a text with one per line and later tells whether a presented
 * one is among them. Only SHA-256 digests are kept, so loading and checking must hash in the same
 * way. Loading fails with an exception on a short credential or a text without any, while an empty
 * file name gives an object that accepts nothing.
 */
#include "server/rules/OperatorCredentials.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace valskarn::server::rules {

namespace {

OperatorCredentials::Digest Sha256(std::string_view text) {
    OperatorCredentials::Digest digest{};
    unsigned int size = 0;
    // EVP_Digest returns 1 on success; the size is compared too, so that a digest never counts as
    // complete when part of it was not filled.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

// Removing "\r" lets files with Windows line ends work. For "  abc\r" first is 2 and last is 4, so
// 4 - 2 + 1 = 3 characters remain.
std::string_view Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

OperatorCredentials OperatorCredentials::FromText(std::string_view text) {
    OperatorCredentials credentials;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are passed over, so the number in an error
        // matches the one an editor shows.
        ++lineNumber;
        const auto end = text.find('\n');
        const auto line = Trimmed(text.substr(0, end));
        // The last line may lack a newline. Without this case npos + 1 would wrap to 0, the text
        // would never shrink and the loop would not end.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.size() < kMinimumLength) {
            // The token itself stays out of the message.
            throw std::runtime_error("The operators' credential on line " +
                                     std::to_string(lineNumber) + " is shorter than " +
                                     std::to_string(kMinimumLength) + " characters");
        }
        credentials.digests_.push_back(Sha256(line));
    }
    // A file with nothing but comments is an error, unlike having no file set at all.
    if (credentials.digests_.empty()) {
        throw std::runtime_error("The operators' file holds no credential");
    }
    return credentials;
}

OperatorCredentials OperatorCredentials::FromFile(const std::string& file) {
    if (file.empty()) {
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("The operators' file \"" + file +
                                 "\" cannot be read (the setting operators-file)");
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return FromText(text.str());
    } catch (const std::exception& error) {
        // The operator needs to know which file to fix, and which setting chose it.
        throw std::runtime_error(std::string(error.what()) + " in \"" + file +
                                 "\" (the setting operators-file)");
    }
}

// The presented text is hashed as it comes, without trimming, so surrounding spaces make it a
// different credential. With no digests loaded the loop does not run and the answer is false.
bool OperatorCredentials::Accepts(std::string_view presented) const {
    if (presented.empty()) {
        return false;
    }
    const auto digest = Sha256(presented);
    bool accepted = false;
    for (const auto& known : digests_) {
        // Every digest is compared in full, so the time taken tells nothing about the tokens.
        accepted |= CRYPTO_memcmp(known.data(), digest.data(), digest.size()) == 0;
    }
    return accepted;
}

}  // namespace valskarn::server::rules
