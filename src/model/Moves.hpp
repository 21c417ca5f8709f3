#pragma once
// Every move of a game, defined once: who may make it, in which phase, and what it writes into
// the room. The client sends what a move writes, the server takes a client's write only when it
// is what a move leaves, and the server's own moves are made through the same definitions.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/Room.hpp"

namespace valskarn::model {

namespace moves {

// `By` is the user making the move. The server makes the owner's moves itself in the owner's
// name. The moves a player is prompted for (MoveKind in model/Phase.hpp) are made of these:
// picking a team is PickTeam per tap then ConfirmTeam, which brings the confirmer's accept as a
// TeamVote; naming Merlin is a NameMerlin that points, then one that confirms.

// Deals the roles and opens round 1. `Roles` holds one role per seat in Players order and
// `Crown` the seat of the first crown holder; both are the dealer's, drawn once the move is
// allowed.
struct StartGame {
    std::string By;
    std::vector<GameCharacter> Roles;
    std::int32_t Crown = 0;
};
// Back to the lobby; the game's state stays in the room.
struct StopGame {
    std::string By;
};
// The team as picked so far, one tap at a time.
struct PickTeam {
    std::string By;
    std::int32_t Round = 0;
    std::vector<std::string> Team;
};
struct ConfirmTeam {
    std::string By;
    std::int32_t Round = 0;
};
struct TeamVote {
    std::string By;
    std::int32_t Round = 0;
    bool Accept = true;
};
struct QuestVote {
    std::string By;
    std::int32_t Round = 0;
    bool Pass = true;
};
// Counts a rejected team, passes the crown and starts the round over.
struct SkipTeam {
    std::string By;
};
// Passes the crown and opens the next round.
struct NextRound {
    std::string By;
};
// Gives the crown to the Assassin for the hunt.
struct CrownToAssassin {
    std::string By;
};
// The Assassin points at a player (`Named`) and confirms the pick (`Confirmed`); either part
// may come alone.
struct NameMerlin {
    std::string By;
    std::optional<std::string> Named;
    std::optional<bool> Confirmed;
};

}  // namespace moves

using Move = std::variant<moves::StartGame, moves::StopGame, moves::PickTeam, moves::ConfirmTeam,
                          moves::TeamVote, moves::QuestVote, moves::SkipTeam, moves::NextRound,
                          moves::CrownToAssassin, moves::NameMerlin>;

// Why a move is not allowed. Clients act on the kind (a repeated vote is dropped, a late one
// not sent); the server's write rules and functions pass the reason on.
struct Refusal {
    enum class Kind {
        NotYours,     // someone else's move
        NotNow,       // not in this phase or round
        AlreadyMade,  // made already: making it again would change nothing or count twice
        Malformed,    // the move itself breaks a rule (a team too large, a stranger named)
    };
    Kind Why = Kind::NotNow;
    std::string Reason;
    bool operator==(const Refusal&) const = default;
};

// One field a move writes, by dotted path: a value (null clears the field) or an increment by
// one of the number stored there.
struct FieldChange {
    std::string Path;
    boost::json::value Value;
    bool Increment = false;
    bool operator==(const FieldChange&) const = default;
};
using FieldChanges = std::vector<FieldChange>;

// Who may make the move in `room`, and whether its phase is now; none when it is allowed. A vote
// is checked for a repeat first, then for its phase, then for who casts it, so that a client
// drops repeats and late votes and leaves the rest to the server. Throws RoomStateError when the
// room breaks an invariant the move needs (no such round, no crown to pass).
std::optional<Refusal> Check(const Room& room, const Move& move);

// What the move writes into `room`, in the order a client sends it; asks nothing of who or
// when. Throws RoomStateError as Check does.
FieldChanges ChangesOf(const Room& room, const Move& move);

// The outcome of an allowed move, or why it is refused.
template <typename Result>
class Outcome {
public:
    Outcome(Result result) : value_(std::move(result)) {}     // NOLINT: implicit by design
    Outcome(Refusal refusal) : value_(std::move(refusal)) {}  // NOLINT
    bool Allowed() const { return std::holds_alternative<Result>(value_); }
    const Result& Value() const { return std::get<Result>(value_); }
    Result& Value() { return std::get<Result>(value_); }
    const Refusal& Refused() const { return std::get<Refusal>(value_); }

private:
    std::variant<Result, Refusal> value_;
};

// Check, then ChangesOf written into the room.
Outcome<Room> Apply(const Room& room, const Move& move);
// The same on a stored document: everything the move does not write stays as it is, key order
// included. Throws DocumentFormatError when the document cannot be read.
Outcome<boost::json::object> ApplyToDocument(const boost::json::object& document, const Move& move);

// Writes `changes` into a document in order, the way the store applies a client's update:
// missing maps along a path are made, an increment counts from 0 when nothing is stored.
void WriteChanges(boost::json::object& document, const FieldChanges& changes);

// What the move is, for refusals and logs: "a team vote", "moving to the next round".
std::string_view Describe(const Move& move);

// The room's Characters with the crown passed to the seat after its holder in Players order,
// wrapping from the last seat to the first; a holder who is not seated hands it to the first
// seat. Throws RoomStateError when nobody holds the crown, nobody is seated, or the next player
// has no Characters entry.
std::vector<CharacterPlayerMap> CharactersWithCrownPassed(const Room& room);
// The room's Characters with the crown on the Assassin alone; throws RoomStateError when no
// Assassin is dealt.
std::vector<CharacterPlayerMap> CharactersWithCrownOnAssassin(const Room& room);

}  // namespace valskarn::model
