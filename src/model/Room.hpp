#pragma once
// The room document and its records. Field names are stored data: they match the document's keys
// letter for letter.

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/GameRecord.hpp"

namespace valskarn::model {

struct Constants {
    static constexpr std::int32_t VERSION = 11;
};

constexpr std::int32_t MAX_PLAYER_COUNT_PER_ROOM = 10;

// The numbers are stored and also carry the side: IsGood tests for a value below Morgana, so 5 is
// good and 6 is evil. Renumbering would change saved rooms and could flip a side.
enum class GameCharacter : std::int32_t {
    Merlin = 0,
    Percival = 1,
    Servent1 = 2,
    Servent2 = 3,
    Servent3 = 4,
    Servent4 = 5,
    Morgana = 6,
    Mordred = 7,
    Oberon = 8,
    Assassin = 9,
};

enum class GameRoundStatus : std::int32_t {
    NOT_STARTED = 0,
    TEAM_SELCTION = 1,
    TEAM_SELECT_FINISHED = 2,
    TEAM_SELECT_VOTE_FINISHED = 3,
    ROUND_FINISHED = 4,
    MERLIN_SELECT = 5,
    GOOD_TEAM_WINS = 6,
    BAD_TEAM_WINS = 7,
    UNDEFINED = 8,
};

enum class RoomJoinStatus : std::int32_t {
    SUCCESS = 0,
    FULL = 1,
    FAIL = 2,
    EXISITING_PLAYER = 3,
    EXISITING_OWNER = 4,
    NOT_EXIST = 5,
    IN_GAME = 6,
};

enum class PlayerKickStatus : std::int32_t {
    OWNER = 0,
    SUCCESS = 1,
    FAIL = 2,
};

struct Player {
    std::string Name;
    std::string UserId;
    bool Online = false;
    bool IsReady = false;
    // Written by the server only: the user id of the bot playing this seat while its player is
    // away (or has let a turn run out), and whether that bot may make the Assassin's final pick.
    std::optional<std::string> SitIn;
    bool SitInHunts = false;
    bool operator==(const Player&) const = default;
};

struct CharacterPlayerMap {
    std::string UserId;
    // A plain number rather than GameCharacter, so a value outside the enum is kept as read.
    std::int32_t Character = 0;
    bool IsTurn = false;
    bool operator==(const CharacterPlayerMap&) const = default;
};

// One vote: a map with a single entry, voter's user id -> accept/pass.
using VoteElement = std::map<std::string, bool>;
using VoteList = std::vector<VoteElement>;

struct GameRound {
    // Absent is not the same as empty: an absent list is written as null, an empty one as [].
    std::optional<std::vector<std::string>> SelectedPlayers;
    bool SelectFinished = false;
    std::optional<VoteList> AcceptOrReject;
    std::optional<VoteList> PassFail;
    std::int32_t SkipCount = 0;
    bool operator==(const GameRound&) const = default;
};

struct GamePlay {
    bool GameStarted = false;
    bool AnnonRejects = false;
    std::int32_t PassRoundCount = 0;
    std::int32_t FailRoundCount = 0;
    std::vector<CharacterPlayerMap> Characters;
    std::int32_t SkipCount = 0;
    std::map<std::string, GameRound> GameRounds;
    std::int32_t CurrentRound = 0;
    std::optional<std::string> MerlinId;
    bool MerlinSelected = false;
    // Written by the server only; absent in games started before records were kept.
    std::optional<GameRecord> Record;
    bool operator==(const GamePlay&) const = default;
};

struct Room {
    std::string RoomId;
    std::optional<model::Player> RoomOwner;
    std::optional<std::vector<model::Player>> Players;
    // The type is qualified because the member has the same name.
    std::optional<model::GamePlay> GamePlay;
    bool InGame = false;
    std::int64_t CreatedAt = 0;
    std::int32_t Version = 0;
    // Kept as raw JSON, so keys unknown to this code survive a read and a write.
    boost::json::object Options;
    bool operator==(const Room&) const = default;
};

// One row of the public room list; built in memory, never stored.
struct PublicRoom {
    std::string OwnerName;
    std::int32_t PlayersCount = 0;
    std::int32_t OnlineCount = 0;
    std::string RoomId;
    bool InGame = false;
    // In a game that has ended and not yet gone back to the lobby.
    bool Finished = false;
    std::int64_t CreatedAt = 0;
    std::int32_t Version = 0;
    std::vector<model::Player> Players;
    bool operator==(const PublicRoom&) const = default;
};

}  // namespace valskarn::model
