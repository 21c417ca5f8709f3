#pragma once
// How the record of a game follows the game: each fact is added by the commit that makes it
// known, worked out from the room that commit leaves.

#include <optional>

#include "model/GameRecord.hpp"
#include "model/Room.hpp"

namespace valskarn::model {

// The record `after` holds: the record of `before` with what `after` makes known added to it.
// A team is put forward once its pick is confirmed (no votes yet), its votes and Accepted come
// once every seat has voted, a battle once every quest card is in (its fail count only), the
// Assassin's pick once confirmed, and the ending with every role once the game is won. Facts
// already recorded are never changed, so deriving again from the same room adds nothing.
//
// A rejected team's votes are erased by the skip that counts it; a commit holding both is
// derived in two steps: from the room as the player's write left it, then from the room after
// the skip. None when `before` keeps no record (a game started before records were kept); the
// record of `before` as it is when `after` holds no running game. Throws RoomStateError as the
// phase derivation does.
std::optional<GameRecord> RecordAfter(const Room& before, const Room& after);

// The record of a game stopped before it ended: its ending, Stopped, unless it has one. Roles
// stay unrecorded, as they stay hidden in a stopped game.
GameRecord StoppedRecord(GameRecord record);

}  // namespace valskarn::model
