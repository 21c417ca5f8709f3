#pragma once
// The game's record, written by the server into the very commit that makes each fact known.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>

namespace valskarn::server::rules {

// The GamePlay.Record a commit of a room stores: `stored` is the room before it, `written` the
// room as the client's write left it, `committed` the room after the server's own moves. The
// record is derived from `written` first, so that the votes on a team the server's skip then
// clears are kept, and from `committed` after. None when the record stays as it is, and when it
// cannot be derived (an old game without a record, a room that does not read): the game's own
// commit goes on either way.
std::optional<boost::json::value> RecordOfCommit(const std::optional<boost::json::object>& stored,
                                                 const boost::json::object& written,
                                                 const boost::json::object& committed);

// Sets GamePlay.Record of `committed` to RecordOfCommit's answer, when there is one and the
// room with it stays within `maxBytes` (stored as text): a record too long to keep must not
// make the store refuse the game's commit, so it then stays as it was.
void WriteRecordOfCommit(const std::optional<boost::json::object>& stored,
                         const boost::json::object& written, boost::json::object& committed,
                         std::size_t maxBytes);

}  // namespace valskarn::server::rules
