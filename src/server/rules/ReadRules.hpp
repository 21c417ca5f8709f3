#pragma once
// Read rules: who may read what, judged before a read runs. Before signing in a connection may
// read nothing (an operators' connection may read the operators' own data); a signed-in user
// may read any room document by its id (its view decides what they see), the public room list
// in the one form the list asks for, the presence of their rooms and of public rooms, the
// online-players record, the public chat and their rooms' chat, and the operators' data. Chat
// reports are read by operators alone. The tree's root and every other broad read are refused.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/rules/RuleVerdict.hpp"
#include "server/rules/TreeRules.hpp"

namespace valskarn::server::rules {

// The most rooms the public room list may ask for at once.
inline constexpr std::int64_t kMaxPublicRoomsPerQuery = 100;

// A document get or listener.
RuleVerdict CheckDocumentRead(const Caller& caller, std::string_view collection);

// A query as a client sends it: each part none when left out.
struct QueryShape {
    std::string Collection;
    std::optional<std::string> WherePath;
    std::optional<boost::json::value> WhereValue;
    std::optional<std::string> OrderBy;
    std::optional<std::int64_t> LimitToLast;
};
// Only the public room list's query: public rooms, oldest first, the last 1 to 100.
RuleVerdict CheckDocumentQuery(const Caller& caller, const QueryShape& query);

// A read of the tree at `path` (slash-separated keys): a get, a listener or the current value a
// compare-and-set answers with.
RuleVerdict CheckTreeRead(const Caller& caller, std::string_view path, const RoomLookup& rooms);

// The room whose players decide whether a tree read at `path` is allowed (its presence, its
// chat); none for a read that depends on no room.
std::optional<std::string> RoomOfTreeRead(std::string_view path);

}  // namespace valskarn::server::rules
