#pragma once
// The record of a game: what was put forward, how each player voted on it, how each battle went
// and why the game ended. The server writes it with the commit that makes each fact known, so a
// reader never sees a fact before the table does. Quest cards are kept as counts only: who played
// a fail is never recorded.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace valskarn::model {

// A team put forward and, once everyone has voted, each player's accept (true) or reject.
struct TeamProposal {
    std::int32_t Round = 0;    // 1 to 5
    std::int32_t Attempt = 0;  // 1 for the first team of a round
    std::string Crown;         // user id of the crown holder who picked it
    std::vector<std::string> Team;
    std::map<std::string, bool> Votes;  // empty until every vote is in
    bool Accepted = false;
    bool operator==(const TeamProposal&) const = default;
};

// A battle that was played, with how many fail cards were in it.
struct BattleResult {
    std::int32_t Round = 0;
    std::vector<std::string> Team;
    std::int32_t Fails = 0;
    bool Passed = false;
    bool operator==(const BattleResult&) const = default;
};

// Stored strings; readers treat an unknown one as Unknown.
enum class GameEndReason : std::int32_t {
    Unknown = 0,
    ThreeBattlesFailed = 1,
    FiveTeamsRejected = 2,
    SeerNamed = 3,   // three battles passed, the Assassin named the seer
    SeerMissed = 4,  // three battles passed, the Assassin named someone else
    Stopped = 5,     // the game was stopped before it ended
};

struct GameEnding {
    bool GoodWins = false;
    GameEndReason Reason = GameEndReason::Unknown;
    bool operator==(const GameEnding&) const = default;
};

struct GameRecord {
    std::vector<TeamProposal> Teams;  // in the order they were put forward
    std::vector<BattleResult> Battles;
    std::optional<std::string> AssassinPick;  // user id named in the hunt
    std::optional<GameEnding> Ending;
    std::map<std::string, std::int32_t> Roles;  // user id -> GameCharacter; filled at the end
    bool operator==(const GameRecord&) const = default;
};

}  // namespace valskarn::model
