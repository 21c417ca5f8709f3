#pragma once
// Ids that come from players (room ids typed on the home screen, user ids read from documents)
// become realtime paths and document ids. A slash or a path metacharacter in one would address
// a different record, so every such id is checked before it is used as a key.

#include <string>
#include <string_view>

namespace valskarn::rooms {

// True when `key` is one non-empty path segment without '/', '.', '#', '$', '[', ']' or control
// characters.
bool IsSafeKey(std::string_view key);

// Returns `key` unchanged, or throws a BadRequest ServiceError naming `what` (e.g. "room id"):
// the request it would go into is malformed.
std::string CheckedKey(std::string_view what, std::string key);

}  // namespace valskarn::rooms
