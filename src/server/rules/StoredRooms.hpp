#pragma once
// The stored room documents as the read and write rules look them up.

#include "server/Documents.hpp"
#include "server/rules/TreeRules.hpp"

namespace valskarn::server::rules {

// The stored room document of an id; none when there is no such room, or when the name cannot
// be a document id.
RoomLookup StoredRoomsOf(DocumentTable& documents);

}  // namespace valskarn::server::rules
