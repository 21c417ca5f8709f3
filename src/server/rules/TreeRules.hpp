#pragma once
// Write rules of the realtime tree. The server breaks every client write (set, update of
// children, remove, push) into writes of single paths and judges each one by the value at that
// path before and after it; null stands for no value. Changes below the path are judged
// where they land, so a write of a whole subtree is judged child by child.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "server/rules/RuleVerdict.hpp"

namespace valskarn::server::rules {

// The stored room document of a room id, or none when there is no such room.
using RoomLookup = std::function<std::optional<boost::json::object>(std::string_view roomId)>;

RuleVerdict CheckTreeWrite(const Caller& caller, std::string_view path,
                           const boost::json::value& before, const boost::json::value& after,
                           const RoomLookup& rooms);

// Registering a removal to run when the caller's connection ends: allowed exactly where the
// caller could remove whatever value is there, so only at single entries, never at a location
// that holds other users' entries.
RuleVerdict CheckTreeDisconnectRemoval(const Caller& caller, std::string_view path,
                                       const RoomLookup& rooms);

// Length of UTF-8 text in UTF-16 code units (two for a character beyond the basic plane); none
// for text that is not valid UTF-8.
std::optional<std::size_t> Utf16Length(std::string_view utf8);

}  // namespace valskarn::server::rules
