#pragma once
// Pieces shared by the room document rules; not part of the rules' interface. Each check throws
// RuleRefusal with the reason the client will see.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <span>
#include <string>
#include <string_view>

#include "model/Room.hpp"
#include "server/rules/RuleVerdict.hpp"

namespace valskarn::server::rules::detail {

// Refuses a map holding a key outside `allowed`; `what` names the map in the reason.
using FieldNames = std::span<const std::string_view>;
void RequireKnownKeys(const boost::json::value& value, FieldNames allowed, std::string_view what);

bool IsMember(const model::Room& room, std::string_view userId);
// The room owner is the first player; empty when the room has no players.
std::string OwnerOf(const model::Room& room);

// The game state changed between `before` and `after` (both parsed from well-formed documents);
// `afterJson` is the written document, checked for unknown keys.
void CheckGamePlayChange(const Caller& caller, const model::Room& before, const model::Room& after,
                         const boost::json::object& afterJson);

}  // namespace valskarn::server::rules::detail
