#pragma once
// Conversion between the records and document values. Reading ignores unknown keys and reads a
// missing or null key as the field's default; a value of the wrong type raises
// DocumentFormatError naming the field.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <stdexcept>
#include <string_view>

#include "model/Room.hpp"

namespace valskarn::model {

class DocumentFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

boost::json::value ToJson(const Player& player);
boost::json::value ToJson(const CharacterPlayerMap& entry);
boost::json::value ToJson(const VoteList& votes);
boost::json::value ToJson(const GameRound& round);
boost::json::value ToJson(const GameRecord& record);
boost::json::value ToJson(const GamePlay& gamePlay);
// The whole room document, every field present (GamePlay null when absent).
boost::json::value ToJson(const Room& room);

Player PlayerFromJson(const boost::json::value& value);
CharacterPlayerMap CharacterPlayerMapFromJson(const boost::json::value& value);
VoteList VoteListFromJson(const boost::json::value& value);
GameRound GameRoundFromJson(const boost::json::value& value);
// An unknown end reason reads as GameEndReason::Unknown.
GameRecord GameRecordFromJson(const boost::json::value& value);
// GamePlay.Record is the server's, derived from the game: one that does not read is taken as
// none rather than making the whole game unreadable.
GamePlay GamePlayFromJson(const boost::json::value& value);
Room RoomFromJson(const boost::json::value& value);
// The same, without copying a stored document into a value first.
Room RoomFromJson(const boost::json::object& document);

// The vote of `userId` in `votes`, found by key; none when that user has not voted.
std::optional<bool> FindVote(const std::optional<VoteList>& votes, const std::string& userId);
// Builds the single-entry vote element userId -> value.
VoteElement MakeVote(const std::string& userId, bool value);

// The stored name of an end reason ("SeerNamed"); "Unknown" for Unknown.
std::string_view EndReasonName(GameEndReason reason);
GameEndReason EndReasonFromName(std::string_view name);

}  // namespace valskarn::model
