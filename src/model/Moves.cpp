/*
 * Judges a move against a Room and turns it into field writes, as two separate steps. Check picks
 * a CheckMove overload by the move's type and returns the first reason to refuse; ChangesOf picks
 * a ChangesVisitor overload and returns dotted-path writes without asking whether the move is
 * allowed. Apply and ApplyToDocument join the two, checking first and then passing the writes to
 * WriteChanges on a copy, so the caller's room or document stays untouched. Nothing is kept
 * between calls: phase, crown and votes are read from the room passed in, so that room must be up
 * to date.
 */
#include "model/Moves.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <set>

#include "model/FieldPaths.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"

namespace valskarn::model {

namespace json = boost::json;

namespace {

using Kind = Refusal::Kind;
using Verdict = std::optional<Refusal>;
using Status = GameRoundStatus;

// A filled Verdict refuses the move and an empty one lets it through, so `if (auto refusal = ...)`
// in the checks reads as "was refused".
Verdict Refuse(Kind why, std::string reason) {
    return Refusal{why, std::move(reason)};
}

// A room without Players counts as 0 seats, so callers need not test the optional first.
std::int32_t TableSize(const Room& room) {
    return room.Players ? static_cast<std::int32_t>(room.Players->size()) : 0;
}

// An empty id is turned down before the search, so it never counts as seated, whatever the Players
// list holds.
bool IsSeated(const Room& room, std::string_view userId) {
    return !userId.empty() && room.Players &&
           std::any_of(room.Players->begin(), room.Players->end(),
                       [&](const Player& player) { return player.UserId == userId; });
}

// The owner's client makes the moves no player owns: the first seat's, as the tables order it.
bool IsFirstSeat(const Room& room, std::string_view userId) {
    // The emptiness test has to come before front(), which is undefined on an empty vector.
    return room.Players && !room.Players->empty() && room.Players->front().UserId == userId;
}

// The functions answer to the owner the room names.
bool IsNamedOwner(const Room& room, std::string_view userId) {
    // This reads another field than IsFirstSeat does, so the two can disagree about a user.
    // Starting and stopping ask this one; skips, new rounds and the crown for the Assassin ask the
    // first seat.
    return room.RoomOwner && room.RoomOwner->UserId == userId;
}

// Both parts are needed: StopGame clears only InGame, so GamePlay can still be there in the lobby.
bool InPlay(const Room& room) {
    return room.InGame && room.GamePlay.has_value();
}

// InPlay must be tested first, since it proves that GamePlay can be dereferenced.
bool IsCurrent(const Room& room, std::int32_t round) {
    return InPlay(room) && room.GamePlay->CurrentRound == round;
}

// Moves that shift the crown write the whole list as one field, because the mark leaves one entry
// and lands on another.
json::value CharactersJson(const std::vector<CharacterPlayerMap>& characters) {
    json::array array;
    array.reserve(characters.size());
    for (const auto& entry : characters) {
        array.push_back(ToJson(entry));
    }
    return array;
}

// Clears every mark before setting one, so exactly one entry holds the crown afterwards. `holder`
// is an index into `entries` and must be in range; it is not checked here. The list is taken by
// value, so the room's own stays as it was.
std::vector<CharacterPlayerMap> WithCrownAt(std::vector<CharacterPlayerMap> entries,
                                            std::size_t holder) {
    for (auto& entry : entries) {
        entry.IsTurn = false;
    }
    entries[holder].IsTurn = true;
    return entries;
}

// The reference points into `room`, so it must not outlive it.
const GamePlay& GamePlayOf(const Room& room) {
    if (!room.GamePlay) {
        throw RoomStateError("Room " + room.RoomId + " has no GamePlay");
    }
    return *room.GamePlay;
}

// ---- the team ---------------------------------------------------------------------------------

Verdict CheckTeam(const Room& room, std::int32_t round, const std::vector<std::string>& team) {
    // Only the upper limit is tested, because a team being picked is still growing: with a limit
    // of 3, teams of 0 to 3 pass. ConfirmTeam adds the exact size on top.
    if (team.size() > static_cast<std::size_t>(getMaxPlayerRound(TableSize(room), round))) {
        return Refuse(Kind::Malformed, "the team is larger than this round allows");
    }
    std::set<std::string> seen;
    for (const auto& member : team) {
        if (!IsSeated(room, member)) {
            return Refuse(Kind::Malformed, "the team holds a player who is not in this room");
        }
        // insert reports false in `second` when the id is already in the set, so for a, b, a the
        // third insert refuses the team.
        if (!seen.insert(member).second) {
            return Refuse(Kind::Malformed, "the team names a player twice");
        }
    }
    return std::nullopt;
}

// Picking and confirming: the crown holder's, while the team is not confirmed.
Verdict CheckTeamSelection(const Room& room, const std::string& by, std::int32_t round) {
    // Tested first, so the steps below deal only with a running game and its current round.
    if (!IsCurrent(room, round)) {
        return Refuse(Kind::NotNow, "only the current round can change");
    }
    const auto crown = CrownHolder(room);
    if (!crown || crown->UserId != by) {
        return Refuse(Kind::NotYours, "only the crown holder picks the team");
    }
    // Comes before the phase test so that a repeated confirmation is answered with AlreadyMade,
    // not with the less exact NotNow.
    if (GetRound(room, round).SelectFinished) {
        return Refuse(Kind::AlreadyMade, "the team is already confirmed");
    }
    if (getGameRoundStatus(room) != Status::TEAM_SELCTION) {
        return Refuse(Kind::NotNow, "the team is picked only while it is being selected");
    }
    return std::nullopt;
}

Verdict CheckMove(const Room& room, const moves::PickTeam& move) {
    if (auto refusal = CheckTeamSelection(room, move.By, move.Round)) {
        return refusal;
    }
    return CheckTeam(room, move.Round, move.Team);
}

Verdict CheckMove(const Room& room, const moves::ConfirmTeam& move) {
    if (auto refusal = CheckTeamSelection(room, move.By, move.Round)) {
        return refusal;
    }
    // The move carries no team, so the stored one is judged. None stored counts as empty: it
    // passes CheckTeam, which knows only an upper limit, and is refused by the exact size test
    // below.
    const auto team =
        GetRound(room, move.Round).SelectedPlayers.value_or(std::vector<std::string>{});
    if (auto refusal = CheckTeam(room, move.Round, team)) {
        return refusal;
    }
    // A smaller confirmed team could never finish its quest vote.
    if (team.size() != static_cast<std::size_t>(getMaxPlayerRound(TableSize(room), move.Round))) {
        return Refuse(Kind::Malformed, "a team is confirmed only at the size this round calls for");
    }
    return std::nullopt;
}

// ---- votes ------------------------------------------------------------------------------------
// A repeat is found first, so that a client drops it whatever the phase has become since.

Verdict CheckMove(const Room& room, const moves::TeamVote& move) {
    // The round is looked up before any phase test, so a round number the room does not have ends
    // in RoomStateError instead of a refusal.
    const GameRound& round = GetRound(room, move.Round);
    if (FindVote(round.AcceptOrReject, move.By)) {
        return Refuse(Kind::AlreadyMade, "this player has already voted");
    }
    if (!IsCurrent(room, move.Round) || getGameRoundStatus(room) != Status::TEAM_SELECT_FINISHED) {
        // SelectFinished chooses only the wording, too late or too early; the kind is NotNow
        // either way.
        return Refuse(Kind::NotNow, round.SelectFinished ? "the team vote is over"
                                                         : "the team is not confirmed yet");
    }
    if (!IsSeated(room, move.By)) {
        return Refuse(Kind::NotYours, "only players of the room vote on a team");
    }
    return std::nullopt;
}

Verdict CheckMove(const Room& room, const moves::QuestVote& move) {
    const GameRound& round = GetRound(room, move.Round);
    if (FindVote(round.PassFail, move.By)) {
        return Refuse(Kind::AlreadyMade, "this player has already voted");
    }
    // TEAM_SELECT_VOTE_FINISHED covers accepted and rejected teams alike, so IsTeamRejected has to
    // split them: an accepted team goes on to quest votes, a rejected one to SkipTeam.
    if (!IsCurrent(room, move.Round) ||
        getGameRoundStatus(room) != Status::TEAM_SELECT_VOTE_FINISHED || IsTeamRejected(room)) {
        return Refuse(Kind::NotNow, "the team has not been accepted");
    }
    const auto& team = round.SelectedPlayers;
    if (!team || std::find(team->begin(), team->end(), move.By) == team->end()) {
        return Refuse(Kind::NotYours, "only members of the team vote on the quest");
    }
    return std::nullopt;
}

// The change replaces the whole list, it does not add one element: with two votes stored, it
// writes three. `votes` must therefore be the latest list, or a vote cast since would be
// overwritten. A missing list starts empty.
FieldChange AppendedVote(std::string path, const std::optional<VoteList>& votes,
                         const std::string& by, bool value) {
    auto list = votes.value_or(VoteList{});
    list.push_back(MakeVote(by, value));
    return {std::move(path), ToJson(list)};
}

// ---- the owner's moves ------------------------------------------------------------------------

Verdict CheckMove(const Room& room, const moves::SkipTeam& move) {
    if (!IsFirstSeat(room, move.By)) {
        return Refuse(Kind::NotYours, "only the room owner counts a rejected team");
    }
    // The counterpart of the quest vote's test: same status, opposite answer from IsTeamRejected,
    // so a room never allows both moves at once.
    if (!InPlay(room) || getGameRoundStatus(room) != Status::TEAM_SELECT_VOTE_FINISHED ||
        !IsTeamRejected(room)) {
        return Refuse(Kind::NotNow, "a skip is counted only after the team vote rejected the team");
    }
    return std::nullopt;
}

Verdict CheckMove(const Room& room, const moves::NextRound& move) {
    if (!IsFirstSeat(room, move.By)) {
        return Refuse(Kind::NotYours, "only the room owner moves to the next round");
    }
    if (!InPlay(room) || getGameRoundStatus(room) != Status::ROUND_FINISHED) {
        return Refuse(Kind::NotNow, "the next round starts only after the current one is finished");
    }
    // DealtGame makes rounds 1 to RoundsPerGame, so raising CurrentRound from the last one would
    // point at a round that does not exist.
    if (room.GamePlay->CurrentRound >= RoundsPerGame) {
        return Refuse(Kind::NotNow, "the last round has no next");
    }
    return std::nullopt;
}

Verdict CheckMove(const Room& room, const moves::CrownToAssassin& move) {
    if (!IsFirstSeat(room, move.By)) {
        return Refuse(Kind::NotYours, "only the room owner passes the crown");
    }
    if (!InPlay(room) || getGameRoundStatus(room) != Status::MERLIN_SELECT) {
        return Refuse(
            Kind::NotNow,
            "the crown moves on its own only with a skip, a new round or to the Assassin");
    }
    // Compares the stored list with the one this move would write; when they are equal the move
    // has nothing left to do. Without this the move could be made again and again during the hunt.
    // Throws when no Assassin is dealt.
    if (room.GamePlay->Characters == CharactersWithCrownOnAssassin(room)) {
        return Refuse(Kind::AlreadyMade, "the Assassin holds the crown");
    }
    return std::nullopt;
}

// ---- the Assassin's pick ----------------------------------------------------------------------

Verdict CheckMove(const Room& room, const moves::NameMerlin& move) {
    const auto assassin = CharacterOf(room, GameCharacter::Assassin);
    // Asked before the phase, so anyone but the Assassin gets NotYours at every stage of the game.
    if (!assassin || assassin->UserId != move.By) {
        return Refuse(Kind::NotYours, "only the Assassin names Merlin");
    }
    if (!InPlay(room) || getGameRoundStatus(room) != Status::MERLIN_SELECT) {
        return Refuse(Kind::NotNow,
                      "Merlin is named only after the good side has won three rounds");
    }
    // A repeat is not refused here: while the hunt lasts, the Assassin may point at another
    // player, and the new name replaces the old.
    if (move.Named && !IsSeated(room, *move.Named)) {
        return Refuse(Kind::Malformed, "the named player is not in this room");
    }
    return std::nullopt;
}

// ---- start and stop ---------------------------------------------------------------------------

Verdict CheckMove(const Room& room, const moves::StartGame& move) {
    if (!IsNamedOwner(room, move.By)) {
        return Refuse(Kind::NotYours,
                      "Only the owner of room " + room.RoomId + " can start a game");
    }
    if (room.InGame) {
        return Refuse(Kind::NotNow, "Room " + room.RoomId + " is already in a game");
    }
    const std::int32_t players = TableSize(room);
    // Also guards the loop below: a room without Players has size 0, is refused here, and so
    // *room.Players is never read when empty.
    if (players < MinPlayersPerGame || players > MaxPlayersPerGame) {
        return Refuse(Kind::NotNow, "A game needs 5 to 10 players; room " + room.RoomId + " has " +
                                        std::to_string(players));
    }
    for (const auto& player : *room.Players) {
        // The player making the move is let off being ready, since starting the game says as much.
        if (player.UserId != move.By && !player.IsReady) {
            return Refuse(Kind::NotNow,
                          "Player " + player.Name + " in room " + room.RoomId + " is not ready");
        }
    }
    return std::nullopt;
}

bool IsGameOver(const Room& room) {
    const auto status = getGameRoundStatus(room);
    return status == Status::GOOD_TEAM_WINS || status == Status::BAD_TEAM_WINS;
}

// A finished table goes back to the lobby at any seated player's word: the owner may be the one
// who is gone, and nothing is lost by it.
Verdict CheckMove(const Room& room, const moves::StopGame& move) {
    // InPlay stands before IsGameOver so that the phase is worked out only for a running game.
    // Once the game has stopped, the named owner gets AlreadyMade below, while another seated
    // player gets NotYours here.
    if (!IsNamedOwner(room, move.By) &&
        !(IsSeated(room, move.By) && InPlay(room) && IsGameOver(room))) {
        return Refuse(Kind::NotYours, "Only the owner of room " + room.RoomId + " can stop a game");
    }
    if (!room.InGame) {
        return Refuse(Kind::AlreadyMade, "Room " + room.RoomId + " is not in a game");
    }
    return std::nullopt;
}

GamePlay DealtGame(const Room& room, const moves::StartGame& move) {
    const auto& players = room.Players ? *room.Players : std::vector<Player>{};
    // Roles are matched to seats by index, so the counts must agree: 6 roles for 7 players throws.
    // It is an exception, not a Refusal, because Check does not look at the deal.
    if (move.Roles.size() != players.size()) {
        throw RoomStateError("The deal for room " + room.RoomId + " holds " +
                             std::to_string(move.Roles.size()) + " roles for " +
                             std::to_string(players.size()) + " players");
    }
    GamePlay game;
    game.GameStarted = true;
    for (std::size_t i = 0; i < players.size(); ++i) {
        // `Crown` counts seats from 0, so 2 marks the third player. It must name an existing seat,
        // or no entry gets the crown and passing it on later throws.
        game.Characters.push_back({players[i].UserId, static_cast<std::int32_t>(move.Roles[i]),
                                   static_cast<std::int32_t>(i) == move.Crown});
    }
    // All rounds are made up front, keyed from 1, so NextRound only has to raise CurrentRound.
    for (std::int32_t round = 1; round <= RoundsPerGame; ++round) {
        game.GameRounds.emplace(paths::RoundKey(round), GameRound{});
    }
    game.CurrentRound = 1;
    return game;
}

// ---- what each move writes --------------------------------------------------------------------

struct ChangesVisitor {
    // Only a reference, so the visitor must not outlive the room. Each change is worked out from
    // the room before any write of the same move.
    const Room& room;

    // GamePlay is replaced as a whole, which clears the rounds and the Merlin pick a stopped game
    // left behind.
    FieldChanges operator()(const moves::StartGame& move) const {
        return {{std::string(paths::InGame), true},
                {std::string(fields::GamePlay), ToJson(DealtGame(room, move))}};
    }
    FieldChanges operator()(const moves::StopGame&) const {
        return {{std::string(paths::InGame), false}};
    }
    // Each tap sends the full team, so taking a player off is simply a shorter list.
    FieldChanges operator()(const moves::PickTeam& move) const {
        return {
            {paths::SelectedPlayers(move.Round), json::array(move.Team.begin(), move.Team.end())}};
    }
    FieldChanges operator()(const moves::ConfirmTeam& move) const {
        return {{paths::SelectFinished(move.Round), true}};
    }
    FieldChanges operator()(const moves::TeamVote& move) const {
        return {AppendedVote(paths::AcceptOrReject(move.Round),
                             GetRound(room, move.Round).AcceptOrReject, move.By, move.Accept)};
    }
    FieldChanges operator()(const moves::QuestVote& move) const {
        return {AppendedVote(paths::PassFail(move.Round), GetRound(room, move.Round).PassFail,
                             move.By, move.Pass)};
    }
    // The round number stays while its team and votes are cleared, and SelectFinished set to false
    // lets the next crown holder pick again. SkipCount is the one field of the round that carries
    // over: a stored 1 becomes 2. Its null value is not used, because the third member marks an
    // increment.
    FieldChanges operator()(const moves::SkipTeam&) const {
        const std::int32_t round = GamePlayOf(room).CurrentRound;
        return {{std::string(paths::Characters), CharactersJson(CharactersWithCrownPassed(room))},
                {paths::AcceptOrReject(round), nullptr},
                {paths::PassFail(round), nullptr},
                {paths::SelectedPlayers(round), nullptr},
                {paths::SelectFinished(round), false},
                {paths::SkipCount(round), nullptr, true}};
    }
    FieldChanges operator()(const moves::NextRound&) const {
        return {{std::string(paths::Characters), CharactersJson(CharactersWithCrownPassed(room))},
                {std::string(paths::CurrentRound), nullptr, true}};
    }
    FieldChanges operator()(const moves::CrownToAssassin&) const {
        return {
            {std::string(paths::Characters), CharactersJson(CharactersWithCrownOnAssassin(room))}};
    }
    // Only the parts that are present are written, so a move with neither gives no changes. When
    // both are there, the name goes before its confirmation.
    FieldChanges operator()(const moves::NameMerlin& move) const {
        FieldChanges changes;
        if (move.Named) {
            changes.push_back({std::string(paths::MerlinId), json::value(*move.Named)});
        }
        if (move.Confirmed) {
            changes.push_back({std::string(paths::MerlinSelected), *move.Confirmed});
        }
        return changes;
    }
};

// Needs an overload for every alternative of Move, or std::visit does not build. The views point
// to string literals, so they stay valid after the move is gone.
struct DescribeVisitor {
    std::string_view operator()(const moves::StartGame&) const { return "starting the game"; }
    std::string_view operator()(const moves::StopGame&) const { return "stopping the game"; }
    std::string_view operator()(const moves::PickTeam&) const { return "picking the team"; }
    std::string_view operator()(const moves::ConfirmTeam&) const { return "confirming the team"; }
    std::string_view operator()(const moves::TeamVote&) const { return "a team vote"; }
    std::string_view operator()(const moves::QuestVote&) const { return "a quest vote"; }
    std::string_view operator()(const moves::SkipTeam&) const { return "counting a skip"; }
    std::string_view operator()(const moves::NextRound&) const {
        return "moving to the next round";
    }
    std::string_view operator()(const moves::CrownToAssassin&) const {
        return "giving the crown to the Assassin";
    }
    std::string_view operator()(const moves::NameMerlin&) const { return "naming Merlin"; }
};

}  // namespace

std::optional<Refusal> Check(const Room& room, const Move& move) {
    // Named apart from Check, so that a move without its own check does not build.
    return std::visit([&](const auto& made) { return CheckMove(room, made); }, move);
}

// Pass the same room that Check judged: vote lists and the crown's next place are computed from
// it.
FieldChanges ChangesOf(const Room& room, const Move& move) {
    return std::visit(ChangesVisitor{room}, move);
}

Outcome<Room> Apply(const Room& room, const Move& move) {
    if (auto refusal = Check(room, move)) {
        return std::move(*refusal);
    }
    // The room goes through its JSON form so that WriteChanges is the one place where changes are
    // applied, for rooms and stored documents alike.
    auto document = ToJson(room).as_object();
    WriteChanges(document, ChangesOf(room, move));
    return RoomFromJson(document);
}

Outcome<json::object> ApplyToDocument(const json::object& document, const Move& move) {
    // The Room serves only to judge the move and work out its changes. They are written to a copy
    // of the document itself, so fields the move leaves alone do not depend on a trip through
    // Room.
    const Room room = RoomFromJson(document);
    if (auto refusal = Check(room, move)) {
        return std::move(*refusal);
    }
    auto written = document;
    WriteChanges(written, ChangesOf(room, move));
    return written;
}

void WriteChanges(json::object& document, const FieldChanges& changes) {
    for (const auto& change : changes) {
        json::object* target = &document;
        std::string_view path = change.Path;
        // Goes one map deeper per dot. For "a.b.c" the first pass moves to a and leaves "b.c", the
        // second moves to b and leaves "c", and the loop ends with the last name still to write.
        for (auto dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
            auto& next = (*target)[path.substr(0, dot)];
            // operator[] adds a missing key as null, so this makes absent maps too. Any other
            // value that is not a map is replaced and lost.
            if (!next.is_object()) {
                next = json::object();
            }
            target = &next.get_object();
            path.remove_prefix(dot + 1);
        }
        auto& field = (*target)[path];
        if (change.Increment) {
            // Anything not held as a signed 64-bit integer, null included, counts as 0: a stored 2
            // becomes 3, a missing field becomes 1. `Value` is ignored here.
            field = (field.is_int64() ? field.get_int64() : 0) + 1;
        } else {
            field = change.Value;
        }
    }
}

std::string_view Describe(const Move& move) {
    return std::visit(DescribeVisitor{}, move);
}

std::vector<CharacterPlayerMap> CharactersWithCrownPassed(const Room& room) {
    const auto& characters = GamePlayOf(room).Characters;
    // Takes the first entry with the mark; WithCrownAt clears any others when the new list is
    // built.
    const auto holder = std::find_if(characters.begin(), characters.end(),
                                     [](const auto& entry) { return entry.IsTurn; });
    if (holder == characters.end()) {
        throw RoomStateError("Nobody holds the crown in room " + room.RoomId);
    }
    if (!room.Players || room.Players->empty()) {
        throw RoomStateError("Room " + room.RoomId + " has no players");
    }
    const auto& players = *room.Players;
    const auto seat = std::find_if(players.begin(), players.end(), [&](const auto& player) {
        return player.UserId == holder->UserId;
    });
    // Wraps by remainder: at a table of 5, seat 1 hands on to 2, and seat 4 to (4 + 1) % 5 = 0.
    // The test for an empty table above also keeps the divisor from being 0.
    const std::size_t next =
        seat == players.end()
            ? 0
            : (static_cast<std::size_t>(seat - players.begin()) + 1) % players.size();
    const auto& nextId = players[next].UserId;
    // The next player is looked up by user id, because Characters need not be in the same order as
    // Players.
    const auto entry = std::find_if(characters.begin(), characters.end(),
                                    [&](const auto& e) { return e.UserId == nextId; });
    if (entry == characters.end()) {
        throw RoomStateError("Player " + nextId + " has no Characters entry in room " +
                             room.RoomId);
    }
    return WithCrownAt(characters, static_cast<std::size_t>(entry - characters.begin()));
}

std::vector<CharacterPlayerMap> CharactersWithCrownOnAssassin(const Room& room) {
    const auto& characters = GamePlayOf(room).Characters;
    // Looks for the role value itself. In a view where the Assassin's role is hidden behind a
    // placeholder no entry matches, so this throws there.
    const auto assassin = std::find_if(characters.begin(), characters.end(), [](const auto& e) {
        return e.Character == static_cast<std::int32_t>(GameCharacter::Assassin);
    });
    if (assassin == characters.end()) {
        throw RoomStateError("No Assassin is dealt in room " + room.RoomId);
    }
    return WithCrownAt(characters, static_cast<std::size_t>(assassin - characters.begin()));
}

}  // namespace valskarn::model
