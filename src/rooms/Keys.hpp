#pragma once
// Ids that come from players (room ids typed on the home screen, user ids read from documents)
// become realtime paths and document ids. A slash or a path metacharacter in one would address
// a different record, so every such id is checked before it is used as a key.

#include <stdexcept>
#include <string>
#include <string_view>

namespace valskarn::rooms {

class InvalidKeyError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// True when `key` is one non-empty path segment without '/', '.', '#', '$', '[', ']' or control
// characters.
bool IsSafeKey(std::string_view key);

// Returns `key` unchanged, or throws InvalidKeyError naming `what` (e.g. "room id").
std::string CheckedKey(std::string_view what, std::string key);

}  // namespace valskarn::rooms
