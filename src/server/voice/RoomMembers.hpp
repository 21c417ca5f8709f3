#pragma once
// Who may use a room's voice channel: the players listed in the stored room document.

#include <map>
#include <optional>
#include <string>

#include "server/Documents.hpp"

namespace valskarn::server::voice {

// User id → display name of every player of the room; empty when the room does not exist or
// lists nobody. Reads the stored document, never a client's copy.
std::map<std::string, std::string> RoomMembers(const DocumentState& room);

// The member's display name, or none when `userId` is not a player of the room.
std::optional<std::string> MemberName(DocumentTable& documents, const std::string& roomId,
                                      const std::string& userId);

}  // namespace valskarn::server::voice
