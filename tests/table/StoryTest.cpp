// The table's story without a screen: which events a room tells, from its record or from its
// document alone; their texts; the moments' queue; the role cards and the history rows.

#include <gtest/gtest.h>

#include "model/RoomBuilder.hpp"
#include "table/Moments.hpp"
#include "table/Story.hpp"

namespace valskarn::table {
namespace {

using model::testing::RoomBuilder;
using story::EventKind;

// Seven players named as the seats show them; u6 is the Assassin, u0 the Seer.
RoomBuilder Seven() {
    // The loop runs to the room's player count while the name list holds seven entries, so the two
    // must agree: a larger table here would read past the end of the array.
    return RoomBuilder(7).Edit([](model::Room& room) {
        const char* names[] = {"ASTRID", "BJORN", "EIR", "GUNNAR", "HILDA", "INGRID", "SIGURD"};
        for (std::size_t i = 0; i < room.Players->size(); ++i) {
            (*room.Players)[i].Name = names[i];
        }
    });
}

// Votes in Players order: 'A' accept, 'R' reject.
std::map<std::string, bool> Votes(std::string_view letters) {
    // Keys are the players' ids, so letter i belongs to the player at position i; a letter other
    // than 'A' counts as a reject. An empty string gives an empty map, which stands for a team not
    // voted on yet.
    std::map<std::string, bool> votes;
    for (std::size_t i = 0; i < letters.size(); ++i) {
        votes[model::testing::User(static_cast<std::int32_t>(i))] = letters[i] == 'A';
    }
    return votes;
}

model::TeamProposal Proposal(std::int32_t round, std::int32_t attempt, std::string_view letters,
                             std::vector<std::string> team = {"u0", "u2"}) {
    // Accepted needs more accepts than rejects, so a tie turns the team down. "AARRARR" has 3
    // accepts against 7 - 3 = 4 rejects and is rejected; "AAAARAA" has 6 against 1 and is
    // accepted. The picker is u1 for each proposal, which is why the history test expects BJORN.
    const auto votes = Votes(letters);
    const auto accepts = std::count(letters.begin(), letters.end(), 'A');
    return {round,           attempt, "u1",
            std::move(team), votes,   !votes.empty() && accepts > std::ssize(letters) - accepts};
}

model::Room WithRecord(RoomBuilder builder, model::GameRecord record) {
    // The record goes in after the build, so what the builder wrote into the document stays beside
    // it. GamePlay is dereferenced unchecked: the built room must have one.
    model::Room room = builder.Build();
    room.GamePlay->Record = std::move(record);
    return room;
}

std::vector<std::string> Keys(const std::vector<story::Event>& events) {
    // A key holds an event's kind, round and, for a team, its attempt, so one comparison of key
    // lists checks which events were told and in what order.
    std::vector<std::string> keys;
    for (const auto& event : events) {
        keys.push_back(event.Key());
    }
    return keys;
}

TEST(Story, TheRecordTellsEachVoteBattleHuntAndEndingInOrder) {
    model::GameRecord record;
    // Round 1 needs two attempts (3 to 4, then 6 to 1) and round 2 needs one. Each battle must be
    // told after the teams of its own round, not after all teams.
    record.Teams = {Proposal(1, 1, "AARRARR"), Proposal(1, 2, "AAAARAA"),
                    Proposal(2, 1, "AAAAAAA", {"u0", "u2", "u3"}),
                    // Put forward, not voted on yet: nothing to tell.
                    Proposal(3, 1, "")};
    // The fields are round, team, number of fails and whether it passed; the third battle is
    // missing because its team has not been voted on.
    record.Battles = {{1, {"u0", "u2"}, 0, true}, {2, {"u0", "u2", "u3"}, 1, false}};
    const auto events = story::EventsOf(WithRecord(Seven().CurrentRound(3), record));
    EXPECT_EQ(Keys(events), (std::vector<std::string>{"team 1.1", "team 1.2", "battle 1",
                                                      "team 2.1", "battle 2"}));
    EXPECT_FALSE(events[0].Accepted);
    EXPECT_EQ(events[4].Fails, 1);
    // GoodWins and EvilWins are running scores up to and including the event: battle 1 passed and
    // battle 2 failed, so battle 2 carries 1 and 1.
    EXPECT_EQ(events[4].GoodWins, 1);
    EXPECT_EQ(events[4].EvilWins, 1);
}

TEST(Story, EachEventIsToldWithItsTallyFailsAndWhatItMeans) {
    const auto room = Seven().Build();
    // Builds a vote event by hand, so the texts are tested apart from EventsOf. Kind is left at
    // its default, which has to be the team vote. Accepted uses the same strict majority as
    // Proposal: "AARRAAR" gives 4 * 2 = 8 > 7. A rejection is decisive at the fifth attempt.
    const auto vote = [](std::int32_t attempt, std::string_view letters) {
        story::Event event;
        event.Round = 2;
        event.Attempt = attempt;
        event.Team = {"u0", "u2", "u3"};
        event.Votes = Votes(letters);
        event.Accepted = std::count(letters.begin(), letters.end(), 'A') * 2 > std::ssize(letters);
        event.Decisive = !event.Accepted && attempt == 5;
        return event;
    };
    // The scores are passed in as they stand after this battle, and a third win for evil marks the
    // event as decisive. The same holds for battle(4, 2, 2, 3) below, whose line then tells the
    // ending instead of the score.
    const auto battle = [](std::int32_t round, std::int32_t fails, std::int32_t good,
                           std::int32_t evil) {
        story::Event event;
        event.Kind = EventKind::Battle;
        event.Round = round;
        event.Fails = fails;
        event.Passed = fails == 0;
        event.GoodWins = good;
        event.EvilWins = evil;
        event.Decisive = evil == 3;
        return event;
    };
    // A rejection without votes, as a room without a record yields it: the title has to leave the
    // tally out rather than say "0 to 0".
    story::Event untallied;
    untallied.Round = 1;
    untallied.Attempt = 2;
    struct Case {
        story::Event event;
        const char* lang;
        std::string title;
        std::string line;
    };
    // The cases walk the edges of the wording: attempts 3, 4 and 5 of a rejected team differ in
    // what comes next, and no fail, 1 fail and 2 fails differ in form. Korean and Arabic check
    // that numbers and word order follow the language.
    const Case cases[] = {
        {vote(1, "AARRAAR"), "en", "Team accepted, 4 to 3",
         "ASTRID, EIR and GUNNAR go to battle 2"},
        {vote(3, "ARRRARR"), "en", "Team rejected, 2 to 5",
         "Team 3 of 5 for battle 2 turned down: the crown passes on"},
        {vote(4, "ARRRARR"), "en", "Team rejected, 2 to 5",
         "Team 4 of 5 for battle 2 turned down: one more and the evil side wins"},
        {vote(5, "ARRRARR"), "en", "Team rejected, 2 to 5",
         "Five teams in a row turned down: the evil side wins"},
        {untallied, "en", "Team rejected",
         "Team 2 of 5 for battle 1 turned down: the crown passes on"},
        {battle(1, 0, 1, 0), "en", "Battle 1 passed: no fail", "Battles won: good 1, evil 0"},
        {battle(3, 1, 1, 2), "en", "Battle 3 failed: 1 fail", "Battles won: good 1, evil 2"},
        {battle(4, 2, 2, 3), "en", "Battle 4 failed: 2 fails",
         "Three battles failed: the evil side wins"},
        {vote(3, "ARRRARR"), "ko", "팀 거부, 2 대 5",
         "전투 2의 3/5번째 팀 거부: 왕관이 넘어갑니다"},
        {battle(3, 1, 1, 2), "ar", "فشلت المعركة 3: فشل واحد", "المعارك المكسوبة: الخير 1، الشر 2"},
    };
    for (const auto& c : cases) {
        // The room supplies the names behind the ids: team u0, u2, u3 is told as ASTRID, EIR and
        // GUNNAR.
        const auto told = story::Tell(c.event, room, c.lang);
        EXPECT_EQ(told.Title, c.title) << c.event.Key() << " " << c.lang;
        EXPECT_EQ(told.Line, c.line) << c.event.Key() << " " << c.lang;
    }
}

TEST(Story, TheEndingSaysWhy) {
    struct Case {
        model::GameEndReason reason;
        std::optional<std::string> pick;
        std::string line;
    };
    // The hunter's name comes from the roles, since SIGURD is u6, the Assassin, while the named
    // player comes from the pick: u0 is ASTRID, u1 is BJORN.
    const Case cases[] = {
        {model::GameEndReason::SeerNamed, "u0",
         "Three battles won, but SIGURD named ASTRID, the Seer: evil wins"},
        {model::GameEndReason::SeerMissed, "u1",
         "Three battles won, and SIGURD named BJORN, who is not the Seer: good wins"},
        {model::GameEndReason::ThreeBattlesFailed, std::nullopt, "Three battles failed: evil wins"},
        {model::GameEndReason::FiveTeamsRejected, std::nullopt,
         "Five teams rejected in a row: evil wins"},
    };
    for (const auto& c : cases) {
        model::GameRecord record;
        // Without a pick this stays empty, as in the two endings that come about with no hunt.
        record.AssassinPick = c.pick;
        // The first field says whether good won, which among these four reasons is true for a
        // missed Seer alone.
        record.Ending = model::GameEnding{c.reason == model::GameEndReason::SeerMissed, c.reason};
        const auto room = WithRecord(Seven(), record);
        const auto events = story::EventsOf(room);
        // Calling back() on an empty vector is undefined, so the test has to stop here if nothing
        // was told.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().Kind, EventKind::Ending);
        EXPECT_EQ(story::EndingLine(events.back(), room, "en"), c.line);
    }
}

// Without a record the document still tells its battles, its accepted teams' votes and its
// rejected teams (by their count), under the keys a record would give them: a record arriving
// later tells nothing twice.
TEST(Story, ARoomWithoutARecordTellsWhatItsDocumentShows) {
    // Two skips in round 3 stand for attempts 1 and 2, so the team now voted on becomes attempt 3,
    // "team 3.3". Rounds 1 and 2 have no skips, and their accepted teams count as attempt 1.
    auto builder = Seven()
                       .Played(1, true)
                       .Played(2, false)
                       .CurrentRound(3)
                       .Skips(3, 2)
                       .Team(3, {"u0", "u1", "u2"})
                       .TeamVote(3, "AAAARAA");
    const auto events = story::EventsOf(builder.Build());
    EXPECT_EQ(Keys(events),
              (std::vector<std::string>{"team 1.1", "battle 1", "team 2.1", "battle 2", "team 3.1",
                                        "team 3.2", "team 3.3"}));
    EXPECT_TRUE(events[4].Votes.empty()) << "a rejected team's votes are not in the document";
    // Index 3 is battle 2, the one played as failed.
    EXPECT_EQ(events[3].Fails, 1);
    EXPECT_FALSE(events[3].Passed);
    EXPECT_TRUE(events[6].Accepted);
    EXPECT_EQ(events[6].Votes.size(), 7u);

    // Five skips in round 1 give five rejected teams and then an ending, six events in all. The
    // fifth rejection, at index 4, is the one that decides the game.
    const auto fiveRejected = story::EventsOf(Seven().Skips(1, 5).Build());
    ASSERT_EQ(fiveRejected.size(), 6u);
    EXPECT_TRUE(fiveRejected[4].Decisive);
    EXPECT_EQ(fiveRejected[5].Ending.Reason, model::GameEndReason::FiveTeamsRejected);

    // Three passed battles and no pick yet leave the game at the hunt, so that is the last event.
    // Once a pick is in the document the ending takes the last place, with a reason derived from
    // the pick.
    auto hunted = Seven().Played(1, true).Played(2, true).Played(3, true).CurrentRound(3);
    EXPECT_EQ(Keys(story::EventsOf(hunted.Build())).back(), "hunt");
    const auto named = story::EventsOf(hunted.MerlinPick(std::string("u0"), true).Build());
    EXPECT_EQ(named.back().Ending.Reason, model::GameEndReason::SeerNamed);
    EXPECT_EQ(story::EndingLine(named.back(), hunted.Build(), "en"),
              "Three battles won, but SIGURD named ASTRID, the Seer: evil wins");
    // A room still in the lobby has nothing to tell, with or without a record.
    EXPECT_TRUE(story::EventsOf(Seven().Lobby().Build()).empty());
}

TEST(Story, TheHistoryListsEveryTeamWithItsVotesAndBattleAndIsEmptyWithoutARecord) {
    model::GameRecord record;
    record.Teams = {Proposal(1, 1, "AARRARR"), Proposal(1, 2, "AAAARAA"), Proposal(2, 1, "")};
    // The battle belongs to the accepted team of its round: row 0 (attempt 1, rejected) must stay
    // without one and row 1 (attempt 2) gets it.
    record.Battles = {{1, {"u0", "u2"}, 1, false}};
    const auto room = WithRecord(Seven().CurrentRound(2), record);
    const auto rows = story::HistoryOf(room);
    // The team without votes has a row here, whereas EventsOf leaves such a team out.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0].Battle);
    ASSERT_TRUE(rows[1].Battle);
    const auto lines = story::LinesOf(rows[0], room, "en");
    EXPECT_EQ(lines.Head, "Battle 1, team 1: picked by BJORN");
    EXPECT_EQ(lines.Team, "ASTRID and EIR");
    EXPECT_EQ(lines.Result, "Team rejected, 3 to 4");
    EXPECT_EQ(lines.Votes,
              "Accepted by ASTRID, BJORN and HILDA · rejected by EIR, GUNNAR, INGRID and SIGURD");
    EXPECT_EQ(story::LinesOf(rows[1], room, "en").Battle, "Battle 1 failed: 1 fail");
    EXPECT_EQ(story::LinesOf(rows[2], room, "en").Result, "") << "not voted on yet";

    // The history needs the record: this room has a battle that EventsOf can tell from the
    // document, and still there are no rows.
    EXPECT_TRUE(story::HistoryOf(Seven().Played(1, true).CurrentRound(2).Build()).empty());

    // The numbers are roles, 0 for the Seer and 9 for the Assassin. The timeline lists the roles
    // the record holds, here two of the seven players.
    record.Roles = {{"u0", 0}, {"u6", 9}};
    const auto timeline = story::Timeline(WithRecord(Seven(), record), "en");
    // This is attempt 1.2, "AAAARAA": HILDA at position 4 is the one reject and is missing from
    // the names. The search looks for a part of the text, so the layout around it may change.
    EXPECT_NE(timeline.find("Accepted by ASTRID, BJORN, EIR, GUNNAR, INGRID and SIGURD"),
              std::string::npos)
        << timeline;
    EXPECT_NE(timeline.find("Roles: ASTRID Seer, SIGURD Assassin"), std::string::npos) << timeline;
}

// Each role's card at a table of seven (u0 Seer, u1 Percival, u2 and u3 warriors, u4 Morgana,
// u5 Mordred, u6 Assassin) and the lone Oberon of a table of ten.
TEST(Story, EachRoleCardSaysWhatTheRoleSees) {
    struct Case {
        std::int32_t players;
        const char* as;
        const char* lang;
        std::string name;
        bool good;
        std::string sees;
    };
    // The expected names leave out what a role may not know. The Seer reads HILDA and SIGURD but
    // not INGRID, who is Mordred; Percival gets two names without being told which is which; each
    // evil player reads the allies without their own name.
    const Case cases[] = {
        {7, "u0", "en", "Seer", true,
         "You see the evil side: HILDA and SIGURD. Mordred is hidden from you"},
        {7, "u1", "en", "Percival", true, "One of ASTRID and HILDA is the Seer, the other Morgana"},
        {7, "u2", "en", "Axe warrior", true, "You know no one: watch the votes and the battles"},
        {7, "u4", "en", "Morgana", false,
         "You know your allies: INGRID and SIGURD. Percival sees you as a possible Seer"},
        {7, "u5", "en", "Mordred", false,
         "You know your allies: HILDA and SIGURD. The Seer cannot see you"},
        {7, "u6", "en", "Assassin", false,
         "You know your allies: HILDA and INGRID. If good wins three battles, you name the Seer"},
        {7, "u4", "ko", "모르가나", false,
         "당신의 동료를 압니다: INGRID, SIGURD. 퍼시벌은 당신을 예언자로 볼 수 있습니다"},
        {7, "u0", "ar", "العرّاف", true, "ترى جانب الشر: HILDA وSIGURD. موردريد مخفي عنك"},
        {10, "u8", "en", "Oberon", false, "You know no one, and your allies do not know you"},
    };
    for (const auto& c : cases) {
        // Ten players keep the builder's own names, because Seven() has names for seven. Oberon's
        // card names nobody, so the expected text does not depend on them.
        auto builder = c.players == 7 ? Seven() : RoomBuilder(c.players);
        const auto card = story::CardOf(builder.Build(), c.as, c.lang);
        ASSERT_TRUE(card) << c.as;
        EXPECT_EQ(card->Name, c.name) << c.as;
        EXPECT_EQ(card->Good, c.good) << c.as;
        EXPECT_EQ(card->Sees, c.sees) << c.as << " " << c.lang;
    }
    // An id that is not at the table gives no card, not an empty one.
    EXPECT_FALSE(story::CardOf(Seven().Build(), "nobody", "en"));
}

story::Event BattleEvent(std::int32_t round, bool decisive = false) {
    // Key() of a battle is built from its round, so events pushed together need different rounds
    // for Play to tell them apart.
    story::Event event;
    event.Kind = EventKind::Battle;
    event.Round = round;
    event.Decisive = decisive;
    return event;
}

// Runs the queue in frames of `step` until it is idle; returns when each moment started.
std::vector<std::pair<std::string, double>> Play(MomentQueue& queue, double step, bool due) {
    // The current moment is read before the queue advances, so a start is noted at the beginning
    // of the frame that first shows it. A start is seen as a change of key, and two neighbours
    // with one key would count as one. The limit of 60 seconds ends the loop if the queue does not
    // run dry.
    std::vector<std::pair<std::string, double>> started;
    std::string last;
    for (double t = 0; t < 60 && !queue.Idle(); t += step) {
        if (const auto* now = queue.Current(); now && now->Event.Key() != last) {
            last = now->Event.Key();
            started.emplace_back(last, t);
        }
        queue.Advance(step, due);
    }
    return started;
}

TEST(Moments, EachShowsItsFullTimeAloneAndItsLeastWhenAnotherOrADecisionWaits) {
    const auto battle = MomentFor(BattleEvent(1), 7);
    MomentQueue alone;
    alone.Push(battle);
    auto started = Play(alone, 0.1, false);
    ASSERT_EQ(started.size(), 1u);

    // Three at once, as bots make them: all shown, in order, each for its least time.
    MomentQueue busy;
    for (std::int32_t round = 1; round <= 3; ++round) {
        busy.Push(MomentFor(BattleEvent(round), 7));
    }
    started = Play(busy, 0.1, false);
    ASSERT_EQ(started.size(), 3u);
    EXPECT_EQ(started[0].first, "battle 1");
    EXPECT_EQ(started[2].first, "battle 3");
    // With frames of 0.1 a change can be noticed up to one frame late; 0.11 allows for that and
    // for rounding in the summed times.
    EXPECT_NEAR(started[1].second - started[0].second, battle.Least, 0.11);
    // The last one, with nothing after it, still gets its full time.
    MomentQueue last;
    // The frame that empties the queue is counted too, so the measured time may exceed the full
    // time by up to one step.
    last.Push(battle);
    double shown = 0;
    while (!last.Idle()) {
        last.Advance(0.1, false);
        shown += 0.1;
    }
    EXPECT_NEAR(shown, battle.Full, 0.11);

    // A decision of the local player's cuts it to its least time; a tap ends it at once.
    MomentQueue due;
    due.Push(battle);
    shown = 0;
    while (!due.Idle()) {
        due.Advance(0.1, true);
        shown += 0.1;
    }
    EXPECT_NEAR(shown, battle.Least, 0.11);
    // The emptied queue is used again. Dismiss must bring up the next moment by itself, with no
    // Advance between the two.
    due.Push(battle);
    due.Push(MomentFor(BattleEvent(2), 7));
    due.Dismiss();
    ASSERT_NE(due.Current(), nullptr);
    EXPECT_EQ(due.Current()->Event.Key(), "battle 2");
}

TEST(Moments, WhatEndsTheGameIsShownWholeAndAVoteHasTimeToRevealEverySeat) {
    const auto decisive = MomentFor(BattleEvent(3, true), 7);
    // With both times equal, neither a waiting moment nor a due decision has anything to cut.
    EXPECT_EQ(decisive.Least, decisive.Full);
    MomentQueue queue;
    queue.Push(decisive);
    queue.Push(MomentFor(BattleEvent(4), 7));
    // Both reasons to hurry are present, battle 4 in the queue and a decision due, and 0.2 before
    // its full time the decisive moment must still be up.
    queue.Advance(decisive.Full - 0.2, true);
    EXPECT_EQ(queue.Current()->Event.Key(), "battle 3");

    story::Event vote;
    // Ten letters for ten seats, so the least time has to outlast ten reveal steps.
    vote.Votes = Votes("AARRARRAAR");
    const auto moment = MomentFor(vote, 10);
    EXPECT_GT(moment.Least, RevealStep * 10) << "every seat's vote is shown before it yields";
}

}  // namespace
}  // namespace valskarn::table
