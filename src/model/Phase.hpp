#pragma once
// The phase of a table, worked out from a room document; never stored.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/Room.hpp"

namespace valskarn::model {

// The document breaks an invariant the derivation needs (missing round, GamePlay or Merlin).
class RoomStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct VoteCount {
    std::int32_t Total = 0;
    // Elements holding a false value (rejects or fails); an element counts once.
    std::int32_t Against = 0;
};
VoteCount CountVotes(const std::optional<VoteList>& votes);

// The stored round `round` of a room in a game; throws RoomStateError when missing.
const GameRound& GetRound(const Room& room, std::int32_t round);

// Round k is finished when its PassFail holds exactly the team size of votes.
bool IsRoundFinished(const Room& room, std::int32_t round);
// Outcome of a finished round: passed unless it holds the fails that fail it.
bool IsRoundPassed(const Room& room, std::int32_t round);
// Outcome of the current round's team vote: rejects at least as many as the other votes.
bool IsTeamRejected(const Room& room);

std::int32_t getGoodTeamPassCount(const Room& room);
GameRoundStatus getGameRoundStatus(const Room& room);

// The seat number (1..16) of position `index` of Players when `total` players sit; none when the
// position is at or beyond total or total is outside 1..10.
std::optional<std::int32_t> getPlayerAtIndex(std::int32_t index, std::int32_t total);
// "player" + seat number, e.g. "player9".
std::string SeatName(std::int32_t seat);

// The Characters entry holding the crown, and the one of a given role or user; none when absent.
std::optional<CharacterPlayerMap> CrownHolder(const Room& room);
std::optional<CharacterPlayerMap> CharacterOf(const Room& room, GameCharacter character);
std::optional<CharacterPlayerMap> CharacterOfUser(const Room& room, const std::string& userId);

// The moves that fall due in a phase, and who makes them.
enum class MoveKind : std::int32_t {
    PickTeam,    // crown holder: SelectPlayers, then SelectPlayersFinished
    VoteTeam,    // seated player without a vote: AcceptOrReject
    VoteQuest,   // team member without a vote: PassOrFail
    NameMerlin,  // the Assassin: MerlinSelect, then MerlinSelectConfirm
};

// The moves due from `userId` in the room's current phase (empty when none: waiting, lobby or a
// finished game). The moves no player owns (a skip, the next round, the crown to the Assassin)
// are the server's, made in the commit that calls for them, and are due from nobody.
std::vector<MoveKind> DueMoves(const Room& room, const std::string& userId);

// Names for logs and tools: the enumerator as written, e.g. "TEAM_SELCTION", "VoteTeam".
std::string_view StatusName(GameRoundStatus status);
std::string_view MoveName(MoveKind move);

}  // namespace valskarn::model
