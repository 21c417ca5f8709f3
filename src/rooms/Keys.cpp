/*
 * Checks ids byte by byte before they become part of a database path, refusing empty ones, control
 * characters and path metacharacters.
 */
#include "rooms/Keys.hpp"

#include "protocol/ServiceError.hpp"

namespace valskarn::rooms {

bool IsSafeKey(std::string_view key) {
    if (key.empty()) {
        return false;
    }
    for (const char c : key) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, pass instead of comparing as
        // negative and below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return false;
        }
        switch (c) {
            case '/':
            case '.':
            case '#':
            case '$':
            case '[':
            case ']':
                return false;
            default:
                break;
        }
    }
    return true;
}

std::string CheckedKey(std::string_view what, std::string key) {
    if (!IsSafeKey(key)) {
        throw protocol::BadRequest("Invalid " + std::string(what) + ": \"" + key + "\"");
    }
    return key;
}

}  // namespace valskarn::rooms
