#pragma once
// The story of a game as the table tells it: every team vote, battle, hunt and ending a player
// has seen so far, worked out from one room document. The game's record is the source when the
// room has one; a room without it still tells what its document shows (a battle's fails from its
// quest votes, an accepted team's votes), and a rejected team only as rejected, since the document
// keeps no votes of it. The texts the table shows for each event are made here too, so that they
// can be checked without a screen.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/GameRecord.hpp"
#include "model/Room.hpp"

namespace valskarn::table::story {

enum class EventKind { TeamVote, Battle, Hunt, Ending };

struct Event {
    EventKind Kind = EventKind::TeamVote;
    std::int32_t Round = 0;
    std::int32_t Attempt = 0;  // team votes: 1 for a round's first team
    std::string Crown;         // team votes: who put the team forward, when known
    std::vector<std::string> Team;
    // Team votes: each player's accept (true) or reject; empty when the document kept none.
    std::map<std::string, bool> Votes;
    bool Accepted = false;   // team votes
    std::int32_t Fails = 0;  // battles
    bool Passed = false;     // battles
    // Battles passed and failed so far, this one included.
    std::int32_t GoodWins = 0;
    std::int32_t EvilWins = 0;
    // The fifth rejected team or the third failed battle: the event ends the game.
    bool Decisive = false;
    // Endings: why, and the hunt's pick when there was one.
    model::GameEnding Ending;
    std::optional<std::string> AssassinPick;

    // Stays the same for one event across snapshots, whichever source told it.
    std::string Key() const;
    bool operator==(const Event&) const = default;
};

// Every event of `room`'s game so far, in the order they happened; empty outside a game.
std::vector<Event> EventsOf(const model::Room& room);

// One team put forward, with its battle if it went to one: a row of the history.
struct HistoryRow {
    Event Team;
    std::optional<Event> Battle;
};
// The history panel's rows: the record's teams in order, each accepted one with its battle.
// Empty for a room without a record.
std::vector<HistoryRow> HistoryOf(const model::Room& room);

// A history row as the panel writes it: who picked, the team, the tally and who voted how, and
// the battle's result; the last three empty when not known yet.
struct HistoryLines {
    std::string Head;
    std::string Team;
    std::string Result;
    std::string Votes;
    std::string Battle;
};
HistoryLines LinesOf(const HistoryRow& row, const model::Room& room, const std::string& lang);

// What the table shows for an event: a title in large type and a line under it.
struct Told {
    std::string Title;
    std::string Line;
};
// The texts of `event` in language `lang`; names as the seats show them.
Told Tell(const Event& event, const model::Room& room, const std::string& lang);
// Why the game ended, in one sentence: "Three battles won, but SIGURD named EIR, the Seer: evil
// wins". Empty for an event that is not an ending.
std::string EndingLine(const Event& event, const model::Room& room, const std::string& lang);

// "Battle 2 failed: 1 fail" for a finished round of the document; empty for one not finished.
std::string BattleOutcome(const model::Room& room, std::int32_t round, const std::string& lang);
// "Roles: EIR Seer, ..." in seat order, once the game is over and every role is known; else
// empty.
std::string RolesLine(const model::Room& room, const std::string& lang);

// The role `userId` held, once the game is over (the record's roles, or the document's when it
// has no record); none before.
std::optional<std::int32_t> RoleAtEnd(const model::Room& room, const std::string& userId);

// A history row as the timeline's row writes it: "Battle 2 · 1", "4–3", "Failed: 1 fail".
struct TimelineLines {
    std::string Label;
    std::string Tally;
    std::string Battle;
};
TimelineLines TimelineOf(const HistoryRow& row, const std::string& lang);

// The card dealt to `userId`: role name, side and what the role sees of the others.
struct RoleCard {
    std::string Picture;
    std::string Name;
    std::string Side;
    bool Good = true;
    std::string Sees;
};
// None when `userId` holds no role in `room`'s game.
std::optional<RoleCard> CardOf(const model::Room& room, const std::string& userId,
                               const std::string& lang);

// The role's name in `lang` ("Morgana", "Seer"); empty for a value that is no role.
std::string RoleName(std::int32_t character, const std::string& lang);
// A player's name as the seats show it: a bot's without its mark.
std::string NameOf(const model::Room& room, const std::string& userId);
// "EIR, HILDA and TYR" in `lang`.
std::string JoinNames(const std::vector<std::string>& names, const std::string& lang);

// The whole game as plain text, one line per team and battle, then the roles: what a player
// shares when the game is over.
std::string Timeline(const model::Room& room, const std::string& lang);

}  // namespace valskarn::table::story
