#pragma once
// Write rules of the realtime tree. The server breaks every client write (set, update of
// children, remove, push) into writes of single paths and judges each one by the value at that
// path before and after it; null stands for no value. Changes below the path are judged
// where they land, so a write of a whole subtree is judged child by child.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "server/rules/RuleVerdict.hpp"

namespace valskarn::server::rules {

// The stored room document of a room id, or none when there is no such room.
using RoomLookup = std::function<std::optional<boost::json::object>(std::string_view roomId)>;

// What the tree rules read besides the write itself.
struct TreeRuleContext {
    RoomLookup Rooms;
    // The server's time, and how far from it a chat message's push key may lie.
    std::chrono::system_clock::time_point Now;
    std::chrono::seconds KeyClockSkew{300};
    // How far ahead: a key ahead of the server's time sorts after every honest message to come.
    std::chrono::seconds KeyAhead{5};
};

RuleVerdict CheckTreeWrite(const Caller& caller, std::string_view path,
                           const boost::json::value& before, const boost::json::value& after,
                           const TreeRuleContext& context);

// Registering a removal to run when the caller's connection ends: allowed only at the caller's
// own single entries (their presence flag or online entry), never at a location that holds
// other users' entries.
RuleVerdict CheckTreeDisconnectRemoval(const Caller& caller, std::string_view path,
                                       const TreeRuleContext& context);

// Puts the server's time (Unix seconds) into what a write at `path` would store where the game
// orders by time: the CreatedAt of every chat message record, a chat report's "createdAt" and a
// room's "createdAt" option.
// Runs before the write is judged, so a client clock never decides an order.
void StampServerTimes(std::string_view path, boost::json::value& after, std::int64_t nowSeconds);

// A key made by the client's push: 20 characters of the push alphabet whose first 10 give the
// time of making in microseconds; true when that time lies at most `skew` before `now` and at
// most `ahead` after it.
bool IsRecentPushKey(std::string_view key, std::chrono::system_clock::time_point now,
                     std::chrono::seconds skew, std::chrono::seconds ahead);

}  // namespace valskarn::server::rules
