/*
 * Turns a room's state into a list of game events and into localised text about them. EventsOf
 * builds the list anew on each call, from the stored record when there is one (FromRecord) and
 * otherwise from the rounds and the phase (FromDocument); Tally runs along to give battles their
 * running score. Tell, EndingLine and the title helpers turn an event into words, while HistoryOf
 * pairs teams with battles for LinesOf, TimelineOf and Timeline. CardOf describes one player's
 * role and what it sees. Nothing is kept between calls, and sentences come from templates whose
 * numbered marks Fill replaces.
 */
#include "table/Story.hpp"

#include <algorithm>

#include "model/FieldPaths.hpp"
#include "model/Phase.hpp"
#include "model/Reveal.hpp"
#include "model/Roles.hpp"
#include "model/Rules.hpp"
#include "table/StoryTexts.hpp"

namespace valskarn::table::story {

namespace {

using app::Localised;

constexpr std::int32_t Rounds = 5;
constexpr std::int32_t WinningBattles = 3;
// A fifth rejected team in one round ends the game; attempts count from 1, so attempt 5 is the
// deciding one.
constexpr std::int32_t RejectionsThatLose = 5;

// Replaces {0}, {1} and so on with the argument of that index, wherever the mark occurs. With the
// arguments 3 and 2, "{0} to {1}" becomes "3 to 2". A mark without an argument stays in the text.
std::string Fill(std::string text, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string mark = "{" + std::to_string(i) + "}";
        // The search goes on behind the inserted text, so an argument that contains its own mark
        // cannot make the loop endless.
        for (auto at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + args[i].size())) {
            text.replace(at, mark.size(), args[i]);
        }
    }
    return text;
}

std::int32_t PlayerCount(const model::Room& room) {
    return room.Players ? static_cast<std::int32_t>(room.Players->size()) : 0;
}

// Needs room.GamePlay to be set, which EventsOf checks first. The pointer leads into the room's
// own map, so it must not outlive the room; a round without an entry gives null.
const model::GameRound* RoundOf(const model::Room& room, std::int32_t round) {
    const auto found = room.GamePlay->GameRounds.find(model::paths::RoundKey(round));
    return found == room.GamePlay->GameRounds.end() ? nullptr : &found->second;
}

// Flattens the list into one vote per user, a later entry replacing an earlier one. The size of
// the result is therefore the number of distinct voters, which FromDocument compares with the
// player count.
std::map<std::string, bool> VotesOf(const model::VoteList& list) {
    std::map<std::string, bool> votes;
    for (const auto& element : list) {
        for (const auto& [userId, accept] : element) {
            votes[userId] = accept;
        }
    }
    return votes;
}

// Counts battles as they come, and marks the one that decides the game.
struct Tally {
    std::int32_t Good = 0;
    std::int32_t Evil = 0;
    void Count(Event& battle) {
        (battle.Passed ? Good : Evil) += 1;
        battle.GoodWins = Good;
        battle.EvilWins = Evil;
        // Only failed battles can decide the game: after a third passed one the hunt is still to
        // come.
        battle.Decisive = Evil == WinningBattles;
    }
};

// Replays the stored teams in order and puts each battle directly behind the accepted team of its
// round, then adds the hunt and the ending. With team 1.1 rejected, team 1.2 accepted and battle 1
// stored, the keys run "team 1.1", "team 1.2", "battle 1".
std::vector<Event> FromRecord(const model::Room& room, const model::GameRecord& record) {
    std::vector<Event> events;
    Tally tally;
    std::vector<bool> battleTold(record.Battles.size(), false);
    // Battles go through the tally in the order they are told, so each event carries the score
    // right after it. Marking the index keeps a battle from being told twice.
    const auto tellBattle = [&](std::size_t index) {
        const auto& stored = record.Battles[index];
        Event battle;
        battle.Kind = EventKind::Battle;
        battle.Round = stored.Round;
        battle.Team = stored.Team;
        battle.Fails = stored.Fails;
        battle.Passed = stored.Passed;
        tally.Count(battle);
        events.push_back(std::move(battle));
        battleTold[index] = true;
    };
    for (const auto& proposal : record.Teams) {
        // A team's vote is told once every vote is in.
        if (proposal.Votes.empty()) {
            continue;
        }
        Event vote;
        vote.Kind = EventKind::TeamVote;
        vote.Round = proposal.Round;
        vote.Attempt = proposal.Attempt;
        vote.Crown = proposal.Crown;
        vote.Team = proposal.Team;
        vote.Votes = proposal.Votes;
        vote.Accepted = proposal.Accepted;
        vote.Decisive = !proposal.Accepted && proposal.Attempt >= RejectionsThatLose;
        events.push_back(std::move(vote));
        if (proposal.Accepted) {
            // Takes the first untold battle of the round and stops, so one accepted team brings at
            // most one battle.
            for (std::size_t i = 0; i < record.Battles.size(); ++i) {
                if (!battleTold[i] && record.Battles[i].Round == proposal.Round) {
                    tellBattle(i);
                    break;
                }
            }
        }
    }
    // Battles whose accepted team was not told, for example because its votes are empty, still
    // enter the list and the score here.
    for (std::size_t i = 0; i < record.Battles.size(); ++i) {
        if (!battleTold[i]) {
            tellBattle(i);
        }
    }
    const auto status = model::getGameRoundStatus(room);
    // Any one of three signs shows that the hunt was reached: three passed battles, a stored pick
    // or the phase. The first two still hold after the hunt, so its event stays in the list when
    // the ending joins it.
    const bool hunted = tally.Good >= WinningBattles || record.AssassinPick ||
                        status == model::GameRoundStatus::MERLIN_SELECT;
    if (hunted) {
        Event hunt;
        hunt.Kind = EventKind::Hunt;
        hunt.GoodWins = tally.Good;
        hunt.EvilWins = tally.Evil;
        events.push_back(std::move(hunt));
    }
    if (record.Ending) {
        Event ending;
        ending.Kind = EventKind::Ending;
        ending.Ending = *record.Ending;
        ending.AssassinPick = record.AssassinPick;
        ending.GoodWins = tally.Good;
        ending.EvilWins = tally.Evil;
        events.push_back(std::move(ending));
    }
    return events;
}

// What the document alone shows: an accepted team's votes, rejected teams by their count, the
// battles by their quest votes, the hunt and the ending by the phase.
std::vector<Event> FromDocument(const model::Room& room) {
    std::vector<Event> events;
    Tally tally;
    const auto n = PlayerCount(room);
    const auto current = room.GamePlay->CurrentRound;
    // A CurrentRound above 5 still reads only rounds 1 to 5.
    for (std::int32_t number = 1; number <= std::min(current, Rounds); ++number) {
        const model::GameRound* round = RoundOf(room, number);
        if (round == nullptr) {
            break;
        }
        // Only the number of rejected teams is known here, so these events carry no team or votes,
        // and TallyTitle words them without counts. A SkipCount of 2 gives attempts 1 and 2.
        for (std::int32_t attempt = 1; attempt <= round->SkipCount; ++attempt) {
            Event vote;
            vote.Kind = EventKind::TeamVote;
            vote.Round = number;
            vote.Attempt = attempt;
            vote.Decisive = attempt >= RejectionsThatLose;
            events.push_back(std::move(vote));
        }
        // Five rejections ended the game, so no later team or battle is looked for.
        if (round->SkipCount >= RejectionsThatLose) {
            break;
        }
        const auto votes =
            round->AcceptOrReject ? VotesOf(*round->AcceptOrReject) : std::map<std::string, bool>{};
        // The vote stays untold until every player has voted. The test for zero players is needed
        // because an empty vote map would otherwise count as complete.
        if (n == 0 || std::ssize(votes) < n) {
            continue;
        }
        Event vote;
        vote.Kind = EventKind::TeamVote;
        vote.Round = number;
        // The team being voted on comes after the rejected ones: with a SkipCount of 2 it is
        // attempt 3. If it is rejected and the count then rises to 3, the loop above gives it the
        // same key.
        vote.Attempt = round->SkipCount + 1;
        vote.Team = round->SelectedPlayers.value_or(std::vector<std::string>{});
        vote.Votes = votes;
        const auto against = std::count_if(votes.begin(), votes.end(),
                                           [](const auto& entry) { return !entry.second; });
        // Acceptance needs more accepts than rejects, so a tie rejects: with 6 players, 2 against
        // is 2 < 4 and accepted, while 3 against is 3 < 3 and rejected.
        vote.Accepted = against < n - against;
        vote.Decisive = !vote.Accepted && vote.Attempt >= RejectionsThatLose;
        events.push_back(std::move(vote));
        if (!vote.Accepted || !model::IsRoundFinished(room, number)) {
            continue;
        }
        Event battle;
        battle.Kind = EventKind::Battle;
        battle.Round = number;
        battle.Team = round->SelectedPlayers.value_or(std::vector<std::string>{});
        // The number of fails is only reported; IsRoundPassed decides the result, so one fail need
        // not mean a lost battle.
        battle.Fails = model::CountVotes(round->PassFail).Against;
        battle.Passed = model::IsRoundPassed(room, number);
        tally.Count(battle);
        events.push_back(std::move(battle));
    }
    const auto status = model::getGameRoundStatus(room);
    if (tally.Good >= WinningBattles || status == model::GameRoundStatus::MERLIN_SELECT) {
        Event hunt;
        hunt.Kind = EventKind::Hunt;
        hunt.GoodWins = tally.Good;
        hunt.EvilWins = tally.Evil;
        events.push_back(std::move(hunt));
    }
    if (status == model::GameRoundStatus::GOOD_TEAM_WINS ||
        status == model::GameRoundStatus::BAD_TEAM_WINS) {
        Event ending;
        ending.Kind = EventKind::Ending;
        ending.Ending.GoodWins = status == model::GameRoundStatus::GOOD_TEAM_WINS;
        ending.GoodWins = tally.Good;
        ending.EvilWins = tally.Evil;
        // The document holds no reason, so it is deduced from the score. Three passed battles mean
        // the hunt decided, and the winning side tells whether the pick hit; three failed battles
        // come next; a finished game with neither is put down to rejected teams.
        if (tally.Good >= WinningBattles) {
            ending.AssassinPick = room.GamePlay->MerlinId;
            ending.Ending.Reason = ending.Ending.GoodWins ? model::GameEndReason::SeerMissed
                                                          : model::GameEndReason::SeerNamed;
        } else if (tally.Evil >= WinningBattles) {
            ending.Ending.Reason = model::GameEndReason::ThreeBattlesFailed;
        } else {
            ending.Ending.Reason = model::GameEndReason::FiveTeamsRejected;
        }
        events.push_back(std::move(ending));
    }
    return events;
}

std::string FailsText(std::int32_t fails, const std::string& lang) {
    if (fails == 0) {
        return Localised(lang, texts::NoFail);
    }
    if (fails == 1) {
        return Localised(lang, texts::OneFail);
    }
    return Fill(Localised(lang, texts::SomeFails), {std::to_string(fails)});
}

// Gives one name per id in the given order. An id that is not among the players becomes a question
// mark through NameOf, so the length stays the same.
std::vector<std::string> NamesOf(const model::Room& room, const std::vector<std::string>& ids) {
    std::vector<std::string> names;
    for (const auto& id : ids) {
        names.push_back(NameOf(room, id));
    }
    return names;
}

// Voters in seat order, so that a list reads as the table does.
std::vector<std::string> Voters(const model::Room& room, const std::map<std::string, bool>& votes,
                                bool accept) {
    std::vector<std::string> ids;
    for (const auto& player : room.Players.value_or(std::vector<model::Player>{})) {
        // A voter who is not in Players is left out here, although TallyTitle still counts that
        // vote.
        const auto found = votes.find(player.UserId);
        if (found != votes.end() && found->second == accept) {
            ids.push_back(player.UserId);
        }
    }
    return ids;
}

std::string TallyTitle(const Event& vote, const std::string& lang) {
    // Rejected attempts rebuilt from SkipCount have no votes, so they get a text without counts
    // instead of a false 0 to 0.
    if (vote.Votes.empty()) {
        return Localised(lang, vote.Accepted ? texts::TeamAccepted : texts::TeamRejectedUntallied);
    }
    const auto accepts = std::count_if(vote.Votes.begin(), vote.Votes.end(),
                                       [](const auto& entry) { return entry.second; });
    const auto rejects = std::ssize(vote.Votes) - accepts;
    return Fill(Localised(lang, vote.Accepted ? texts::TeamAccepted : texts::TeamRejected),
                {std::to_string(accepts), std::to_string(rejects)});
}

std::string BattleTitle(const Event& battle, const std::string& lang) {
    return Fill(Localised(lang, battle.Passed ? texts::BattlePassed : texts::BattleFailed),
                {std::to_string(battle.Round), FailsText(battle.Fails, lang)});
}

// Gives an empty id when nobody holds the role.
std::string UserOfRole(const model::Room& room, model::GameCharacter role) {
    const auto entry = model::CharacterOf(room, role);
    return entry ? entry->UserId : "";
}

}  // namespace

// Reads the battle from the round itself, even when a record exists, and words it with the same
// title that Tell uses. Only Round, Fails and Passed are set, since BattleTitle reads nothing
// else. An unfinished round, or a room whose state cannot be read, gives an empty string.
std::string BattleOutcome(const model::Room& room, std::int32_t round, const std::string& lang) {
    try {
        if (!room.GamePlay || !model::IsRoundFinished(room, round)) {
            return "";
        }
        Event battle;
        battle.Round = round;
        battle.Fails = model::CountVotes(model::GetRound(room, round).PassFail).Against;
        battle.Passed = model::IsRoundPassed(room, round);
        return BattleTitle(battle, lang);
    } catch (const model::RoomStateError&) {
        return "";
    }
}

std::optional<std::int32_t> RoleAtEnd(const model::Room& room, const std::string& userId) {
    if (!room.GamePlay) {
        return std::nullopt;
    }
    // The record keeps the roles from the end on; a room without one shows them all by then.
    if (room.GamePlay->Record && !room.GamePlay->Record->Roles.empty()) {
        const auto& roles = room.GamePlay->Record->Roles;
        // Once the record has roles they are final: a user missing from them gets none, with no
        // fallback to the characters in the room.
        const auto found = roles.find(userId);
        return found == roles.end() ? std::nullopt : std::optional(found->second);
    }
    // Stays UNDEFINED when the phase cannot be read, which fails the test below, so an unreadable
    // room reveals no role.
    model::GameRoundStatus status = model::GameRoundStatus::UNDEFINED;
    try {
        status = model::getGameRoundStatus(room);
    } catch (const model::RoomStateError&) {
    }
    if (status != model::GameRoundStatus::GOOD_TEAM_WINS &&
        status != model::GameRoundStatus::BAD_TEAM_WINS) {
        return std::nullopt;
    }
    const auto entry = model::CharacterOfUser(room, userId);
    return entry ? std::optional(entry->Character) : std::nullopt;
}

// Goes through Players, so the roles come in the order of that list. Players without a known role
// or role name are left out, and the separator depends on what is already listed, so a skipped
// first player leaves no stray comma.
std::string RolesLine(const model::Room& room, const std::string& lang) {
    if (!room.GamePlay || !room.Players) {
        return "";
    }
    std::string listed;
    for (const auto& player : *room.Players) {
        const auto role = RoleAtEnd(room, player.UserId);
        const auto name = role ? RoleName(*role, lang) : "";
        if (!name.empty()) {
            listed += (listed.empty() ? "" : Localised(lang, texts::Comma)) +
                      NameOf(room, player.UserId) + " " + name;
        }
    }
    return listed.empty() ? "" : Fill(Localised(lang, texts::Roles), {listed});
}

// The short form of a history row. With five votes of which three accept, Tally is "3–2"; without
// votes or without a battle the matching line is not filled in.
TimelineLines TimelineOf(const HistoryRow& row, const std::string& lang) {
    TimelineLines lines;
    lines.Label = Fill(Localised(lang, texts::TeamShort),
                       {std::to_string(row.Team.Round), std::to_string(row.Team.Attempt)});
    if (!row.Team.Votes.empty()) {
        const auto accepts = std::count_if(row.Team.Votes.begin(), row.Team.Votes.end(),
                                           [](const auto& entry) { return entry.second; });
        lines.Tally =
            std::to_string(accepts) + "–" + std::to_string(std::ssize(row.Team.Votes) - accepts);
    }
    if (row.Battle) {
        lines.Battle =
            Fill(Localised(lang, row.Battle->Passed ? texts::PassedShort : texts::FailedShort),
                 {FailsText(row.Battle->Fails, lang)});
    }
    return lines;
}

// Names an event by kind, round and attempt, so the same team or battle has the same key whether
// it came from the record or the document, and however often the list is rebuilt. Attempt 3 of
// round 2 gives "team 2.3". The hunt and the ending occur at most once in a list, so a fixed word
// is enough.
std::string Event::Key() const {
    switch (Kind) {
        case EventKind::TeamVote:
            return "team " + std::to_string(Round) + "." + std::to_string(Attempt);
        case EventKind::Battle:
            return "battle " + std::to_string(Round);
        case EventKind::Hunt:
            return "hunt";
        case EventKind::Ending:
            return "ending";
    }
    return "";
}

std::vector<Event> EventsOf(const model::Room& room) {
    if (!room.InGame || !room.GamePlay) {
        return {};
    }
    try {
        // The record is preferred because it keeps the team and votes of rejected attempts, which
        // the document path can only count.
        if (room.GamePlay->Record) {
            return FromRecord(room, *room.GamePlay->Record);
        }
        return FromDocument(room);
    } catch (const model::RoomStateError&) {
        // A document the phase cannot be read from tells nothing new.
        return {};
    }
}

// Gives one row per stored team even while its votes are empty, unlike FromRecord, which skips
// such a team. The attached battle has no running score or Decisive mark, because no Tally runs
// here.
std::vector<HistoryRow> HistoryOf(const model::Room& room) {
    std::vector<HistoryRow> rows;
    if (!room.GamePlay || !room.GamePlay->Record) {
        return rows;
    }
    const auto& record = *room.GamePlay->Record;
    for (const auto& proposal : record.Teams) {
        HistoryRow row;
        row.Team.Kind = EventKind::TeamVote;
        row.Team.Round = proposal.Round;
        row.Team.Attempt = proposal.Attempt;
        row.Team.Crown = proposal.Crown;
        row.Team.Team = proposal.Team;
        row.Team.Votes = proposal.Votes;
        row.Team.Accepted = proposal.Accepted;
        // A rejected team fought no battle, so only the accepted team of a round is matched;
        // without this test each rejected team of the round would show the battle too.
        if (proposal.Accepted && !proposal.Votes.empty()) {
            for (const auto& stored : record.Battles) {
                if (stored.Round == proposal.Round) {
                    Event battle;
                    battle.Kind = EventKind::Battle;
                    battle.Round = stored.Round;
                    battle.Team = stored.Team;
                    battle.Fails = stored.Fails;
                    battle.Passed = stored.Passed;
                    row.Battle = std::move(battle);
                    break;
                }
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

Told Tell(const Event& event, const model::Room& room, const std::string& lang) {
    Told told;
    switch (event.Kind) {
        case EventKind::TeamVote:
            told.Title = TallyTitle(event, lang);
            // Decisive is tested first because a fifth rejection would otherwise fall through to
            // the ordinary rejection text. It is set only on rejected teams, so no accepted team
            // is caught here.
            if (event.Decisive) {
                told.Line = Localised(lang, texts::FifthRejected);
            } else if (event.Accepted) {
                told.Line =
                    Fill(Localised(lang, texts::TeamGoes),
                         {JoinNames(NamesOf(room, event.Team), lang), std::to_string(event.Round)});
            } else {
                // One rejection short of losing, the table is warned.
                told.Line = Fill(Localised(lang, event.Attempt == RejectionsThatLose - 1
                                                     ? texts::FourthRejected
                                                     : texts::RejectedAttempt),
                                 {std::to_string(event.Attempt), std::to_string(event.Round)});
            }
            break;
        case EventKind::Battle:
            told.Title = BattleTitle(event, lang);
            // The score is the one right after this battle, as Tally stored it: a second pass
            // after one fail reads 2 and 1.
            told.Line =
                event.Decisive
                    ? Localised(lang, texts::ThirdFailed)
                    : Fill(Localised(lang, texts::BattlesSoFar),
                           {std::to_string(event.GoodWins), std::to_string(event.EvilWins)});
            break;
        case EventKind::Hunt:
            told.Title = Localised(lang, texts::HuntTitle);
            told.Line = Localised(lang, texts::HuntLine);
            break;
        case EventKind::Ending:
            told.Title = Localised(lang, event.Ending.GoodWins ? texts::GoodSide : texts::EvilSide);
            told.Line = EndingLine(event, room, lang);
            break;
    }
    return told;
}

// Both names are worked out before the switch, though just the two endings about the seer use
// them. Without a pick the second name is empty. An event of another kind or an unknown reason
// gives an empty string.
std::string EndingLine(const Event& event, const model::Room& room, const std::string& lang) {
    if (event.Kind != EventKind::Ending) {
        return "";
    }
    const std::string assassin = NameOf(room, UserOfRole(room, model::GameCharacter::Assassin));
    const std::string named = event.AssassinPick ? NameOf(room, *event.AssassinPick) : "";
    switch (event.Ending.Reason) {
        case model::GameEndReason::SeerNamed:
            return Fill(Localised(lang, texts::EndSeerNamed), {assassin, named});
        case model::GameEndReason::SeerMissed:
            return Fill(Localised(lang, texts::EndSeerMissed), {assassin, named});
        case model::GameEndReason::ThreeBattlesFailed:
            return Localised(lang, texts::EndThreeFailed);
        case model::GameEndReason::FiveTeamsRejected:
            return Localised(lang, texts::EndFiveRejected);
        case model::GameEndReason::Stopped:
            return Localised(lang, texts::EndStopped);
        case model::GameEndReason::Unknown:
            break;
    }
    return "";
}

std::optional<RoleCard> CardOf(const model::Room& room, const std::string& userId,
                               const std::string& lang) {
    if (!room.GamePlay) {
        return std::nullopt;
    }
    const auto entry = model::CharacterOfUser(room, userId);
    // A user without a role and a role number without a row both end as null here, so past the
    // check below entry and row are both set.
    const model::RoleRow* row = entry ? model::RowOf(entry->Character) : nullptr;
    if (row == nullptr) {
        return std::nullopt;
    }
    RoleCard card;
    card.Picture = std::string(row->Picture);
    card.Name = RoleName(entry->Character, lang);
    card.Good = row->Side == model::Side::Good;
    card.Side = Localised(lang, card.Good ? texts::GoodSide : texts::EvilSide);

    // Who this role sees is what the table marks for it, so the card and the seats agree.
    std::vector<std::string> marked;
    std::vector<std::string> candidates;
    // If the phase cannot be read the list stays empty, and the card still gets its picture, name
    // and side, only without the names of others.
    std::vector<model::SeatReveal> reveals;
    try {
        reveals = model::RevealFor(room, userId);
    } catch (const model::RoomStateError&) {
    }
    for (const auto& reveal : reveals) {
        if (reveal.Own) {
            continue;
        }
        // The evil mark is tested first, so a player lands in one list at most. Names keep the
        // order RevealFor returns.
        if (reveal.Sight.MarkedEvil) {
            marked.push_back(NameOf(room, reveal.UserId));
        } else if (reveal.Sight.Combined) {
            candidates.push_back(NameOf(room, reveal.UserId));
        }
    }
    const auto inPlay = [&](model::GameCharacter role) {
        return model::CharacterOf(room, role).has_value();
    };
    const std::string allies = JoinNames(marked, lang);
    if (row->Seer) {
        // Looks for a role in play that is hidden from the seer, since the list of marked players
        // then gets a different wording. Such a role that nobody holds does not count.
        const bool hidden = std::any_of(model::Roster().begin(), model::Roster().end(),
                                        [&](const model::RoleRow& other) {
                                            return other.HiddenFromSeer && inPlay(other.Role);
                                        });
        card.Sees =
            Fill(Localised(lang, hidden ? texts::SeesSeerHidden : texts::SeesSeer), {allies});
    } else if (row->CandidateSeer) {
        // The text for two takes the first two names only. One or no candidate has its own text,
        // so no index reaches past the list.
        card.Sees = candidates.size() >= 2 ? Fill(Localised(lang, texts::SeesCandidates),
                                                  {candidates[0], candidates[1]})
                    : candidates.size() == 1
                        ? Fill(Localised(lang, texts::SeesOneCandidate), {candidates[0]})
                        : Localised(lang, texts::SeesNoOne);
    } else if (row->EvilCircle) {
        // The order of these tests settles which text wins when several fit: no marked ally comes
        // first, then the Assassin, then a role hidden from the seer. A candidate gets its own
        // text only with Percival in play, and the general one otherwise.
        if (marked.empty()) {
            card.Sees = Localised(lang, texts::SeesAlone);
        } else if (row->Role == model::GameCharacter::Assassin) {
            card.Sees = Fill(Localised(lang, texts::SeesAlliesAssassin), {allies});
        } else if (row->HiddenFromSeer) {
            card.Sees = Fill(Localised(lang, texts::SeesAlliesHidden), {allies});
        } else if (row->Candidate && inPlay(model::GameCharacter::Percival)) {
            card.Sees = Fill(Localised(lang, texts::SeesAlliesCandidate), {allies});
        } else {
            card.Sees = Fill(Localised(lang, texts::SeesAllies), {allies});
        }
    } else {
        // Roles outside the branches above are told of nobody; the side only picks the wording.
        card.Sees =
            Localised(lang, row->Side == model::Side::Evil ? texts::SeesAlone : texts::SeesNoOne);
    }
    return card;
}

std::string RoleName(std::int32_t character, const std::string& lang) {
    // The row index is the role number, so the rows must follow the order of the role values, and
    // the columns the order of languages in LocalisedTexts. A role value beyond the last row gets
    // an empty name, which RolesLine leaves out.
    static constexpr texts::LocalisedTexts Names[] = {
        {"Seer", "Voyant", "Veggente", "Vidente", "Seher", "예언자", "Провидец", "العرّاف"},
        {"Percival", "Percival", "Percival", "Percival", "Percival", "퍼시벌", "Персиваль",
         "برسيفال"},
        {"Axe warrior", "Guerrier à la hache", "Guerriero con l'ascia", "Guerrero del hacha",
         "Axtkrieger", "도끼 전사", "Воин с топором", "محارب الفأس"},
        {"Spear warrior", "Guerrier à la lance", "Guerriero con la lancia", "Guerrero de la lanza",
         "Speerkrieger", "창 전사", "Воин с копьём", "محارب الرمح"},
        {"Bow warrior", "Guerrier à l'arc", "Guerriero con l'arco", "Guerrero del arco",
         "Bogenkrieger", "활 전사", "Воин с луком", "محارب القوس"},
        {"Hammer warrior", "Guerrier au marteau", "Guerriero con il martello",
         "Guerrero del martillo", "Hammerkrieger", "망치 전사", "Воин с молотом", "محارب المطرقة"},
        {"Morgana", "Morgana", "Morgana", "Morgana", "Morgana", "모르가나", "Моргана", "مورغانا"},
        {"Mordred", "Mordred", "Mordred", "Mordred", "Mordred", "모드레드", "Мордред", "موردريد"},
        {"Oberon", "Oberon", "Oberon", "Oberon", "Oberon", "오베론", "Оберон", "أوبيرون"},
        {"Assassin", "Assassin", "Assassino", "Asesino", "Attentäter", "암살자", "Убийца",
         "القاتل"},
    };
    if (character < 0 || character >= static_cast<std::int32_t>(std::size(Names))) {
        return "";
    }
    return Localised(lang, Names[character]);
}

// Bot names lose their mark, as they do on the seats. The question mark for an unknown id keeps a
// sentence whole when the player is not in Players.
std::string NameOf(const model::Room& room, const std::string& userId) {
    for (const auto& player : room.Players.value_or(std::vector<model::Player>{})) {
        if (player.UserId == userId) {
            return model::IsBotName(player.Name) ? player.Name.substr(model::BotNameMark.size())
                                                 : player.Name;
        }
    }
    return "?";
}

// Puts the And text before the last name and the Comma text between the others: A, B and C get a
// Comma and then an And, while two names get just the And. An empty list gives an empty string.
std::string JoinNames(const std::vector<std::string>& names, const std::string& lang) {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            joined += Localised(lang, i + 1 == names.size() ? texts::And : texts::Comma);
        }
        joined += names[i];
    }
    return joined;
}

HistoryLines LinesOf(const HistoryRow& row, const model::Room& room, const std::string& lang) {
    const auto& team = row.Team;
    HistoryLines lines;
    lines.Head =
        Fill(Localised(lang, texts::HistoryHead),
             {std::to_string(team.Round), std::to_string(team.Attempt), NameOf(room, team.Crown)});
    lines.Team = JoinNames(NamesOf(room, team.Team), lang);
    // Result and Votes are filled together or not at all, which Timeline relies on when it tests
    // only Result. The Nobody text stands in for an empty side, so a unanimous vote still reads as
    // a sentence.
    if (!team.Votes.empty()) {
        const auto accept = JoinNames(NamesOf(room, Voters(room, team.Votes, true)), lang);
        const auto reject = JoinNames(NamesOf(room, Voters(room, team.Votes, false)), lang);
        lines.Result = TallyTitle(team, lang);
        lines.Votes = Fill(Localised(lang, texts::HistoryVotes),
                           {accept.empty() ? Localised(lang, texts::Nobody) : accept,
                            reject.empty() ? Localised(lang, texts::Nobody) : reject});
    }
    if (row.Battle) {
        lines.Battle = BattleTitle(*row.Battle, lang);
    }
    return lines;
}

// Joins the game into one text: subject, history rows, ending and roles. The rows need a record,
// but the ending can also come from the document, so a room without a record may still show an
// ending under the subject line.
std::string Timeline(const model::Room& room, const std::string& lang) {
    std::string text = Localised(lang, texts::StorySubject) + "\n";
    for (const auto& row : HistoryOf(room)) {
        const auto lines = LinesOf(row, room, lang);
        text += "\n" + lines.Head + "\n  " + lines.Team;
        if (!lines.Result.empty()) {
            text += "\n  " + lines.Result + ". " + lines.Votes;
        }
        if (!lines.Battle.empty()) {
            text += "\n  " + lines.Battle;
        }
    }
    const auto events = EventsOf(room);
    const auto ending = std::find_if(events.begin(), events.end(),
                                     [](const Event& e) { return e.Kind == EventKind::Ending; });
    if (ending != events.end()) {
        text += "\n\n" + EndingLine(*ending, room, lang);
    }
    // RolesLine is empty as long as no role may be told, and then the line is dropped together
    // with its line break.
    if (const auto roles = RolesLine(room, lang); !roles.empty()) {
        text += "\n" + roles;
    }
    return text + "\n";
}

}  // namespace valskarn::table::story
