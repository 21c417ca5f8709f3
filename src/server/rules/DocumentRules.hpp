#pragma once
// Write rules of the document store. A write is judged by the stored document before it and the
// document it would leave, so a set, an update and a transaction commit are judged alike. The
// game functions write as the server and are not judged here.

#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <string_view>

#include "server/rules/RuleVerdict.hpp"

namespace valskarn::server::rules {

// Takes up a room id the server issued to `userId`, for the room about to be created under it;
// false when no such id was issued to them (or it has expired or been used).
using RoomIdClaim = std::function<bool(std::string_view roomId, std::string_view userId)>;

// `before` is none when no document exists; `after` is none for a delete. A room is created
// only under an id that `claimRoomId` grants its creator, asked last, once everything else of
// the creation is allowed.
RuleVerdict CheckDocumentWrite(const Caller& caller, std::string_view collection,
                               std::string_view id,
                               const std::optional<boost::json::object>& before,
                               const std::optional<boost::json::object>& after,
                               const RoomIdClaim& claimRoomId = {});

}  // namespace valskarn::server::rules
