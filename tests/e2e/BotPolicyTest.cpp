// The bots' decisions on hand-made tables: what each role knows, and the sensible policy's
// votes, quest votes, teams and the Assassin's guess.

#include <gtest/gtest.h>

#include <set>

#include "bots/Policy.hpp"
#include "bots/Simulation.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"

namespace valskarn::bot {
namespace {

using model::GameCharacter;
using C = GameCharacter;

// A table in a game: player i has user id "u<i>" and the i-th role; seat 0 holds the crown.
model::Room TableOf(const std::vector<GameCharacter>& roles, std::int32_t round = 1) {
    model::Room room;
    room.RoomId = "ROOM01";
    room.InGame = true;
    room.Players.emplace();
    model::GamePlay play;
    for (std::size_t i = 0; i < roles.size(); ++i) {
        const auto id = "u" + std::to_string(i);
        room.Players->push_back({"P" + std::to_string(i), id, true, true});
        play.Characters.push_back({id, static_cast<std::int32_t>(roles[i]), i == 0});
    }
    for (int k = 1; k <= 5; ++k) {
        play.GameRounds[std::to_string(k)] = {};
    }
    play.CurrentRound = round;
    room.GamePlay = play;
    room.RoomOwner = room.Players->front();
    return room;
}

model::GameRound& Round(model::Room& room) {
    return room.GamePlay->GameRounds[std::to_string(room.GamePlay->CurrentRound)];
}

void ProposeTeam(model::Room& room, std::vector<std::string> team, std::int32_t attempt = 0) {
    auto& round = Round(room);
    round.SelectedPlayers = std::move(team);
    round.SelectFinished = true;
    round.SkipCount = attempt;
    round.AcceptOrReject = model::VoteList{model::MakeVote("u0", true)};
}

const std::vector<GameCharacter> kFive = {C::Servent1, C::Merlin, C::Servent2, C::Mordred,
                                          C::Assassin};
const std::vector<GameCharacter> kSeven = {C::Merlin,  C::Percival, C::Servent1, C::Servent2,
                                           C::Morgana, C::Mordred,  C::Assassin};
const std::vector<GameCharacter> kTen = {C::Merlin,   C::Percival, C::Servent1, C::Servent2,
                                         C::Servent3, C::Servent4, C::Morgana,  C::Mordred,
                                         C::Oberon,   C::Assassin};

Mind MindOf(const model::Room& room, std::size_t seat) {
    Mind mind(42 + seat);
    mind.StartGame(room, "u" + std::to_string(seat));
    return mind;
}

TEST(BotKnowledge, EachRoleSeesWhatTheTableShowsIt) {
    const auto room = TableOf(kTen);
    struct Case {
        std::size_t seat;
        std::set<std::string> evil;
        std::set<std::string> merlinCandidates;
    };
    const std::vector<Case> cases = {
        {0, {"u6", "u8", "u9"}, {}},  // Merlin: not Mordred (u7)
        {1, {}, {"u0", "u6"}},        // Percival: Merlin and Morgana, not told apart
        {2, {}, {}},                  // a servant knows nobody
        {6, {"u7", "u9"}, {}},        // Morgana: Mordred and the Assassin, never Oberon
        {8, {}, {}},                  // Oberon sees no one
        {9, {"u6", "u7"}, {}},        // the Assassin
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seat);
        const auto mind = MindOf(room, c.seat);
        EXPECT_EQ(mind.KnownEvil(), c.evil);
        EXPECT_EQ(mind.MerlinCandidates(), c.merlinCandidates);
    }
}

TEST(SensiblePolicy, GoodPlayersRejectTeamsWithKnownEvilExceptTheFifth) {
    auto policy = MakeSensiblePolicy();
    auto room = TableOf(kFive);
    auto merlin = MindOf(room, 1);
    auto servant = MindOf(room, 2);

    ProposeTeam(room, {"u2", "u4"});  // holds the Assassin
    int rejected = 0;
    for (int vote = 0; vote < 40; ++vote) {
        rejected += policy->VoteTeam(merlin, room) ? 0 : 1;
    }
    // Mostly, but not always, lest the Assassin read him from his votes.
    EXPECT_GT(rejected, 20);
    EXPECT_LT(rejected, 40);
    EXPECT_TRUE(policy->VoteTeam(servant, room)) << "a servant cannot know";

    ProposeTeam(room, {"u1", "u3"});  // holds Mordred, whom Merlin does not see
    EXPECT_TRUE(policy->VoteTeam(merlin, room));

    ProposeTeam(room, {"u0", "u4"}, 4);  // a fifth rejection would hand evil the game
    EXPECT_TRUE(policy->VoteTeam(merlin, room));
}

TEST(SensiblePolicy, GoodPlayersTurnDownTheMembersOfAFailedQuest) {
    auto policy = MakeSensiblePolicy();
    auto room = TableOf(kFive, 1);
    auto servant = MindOf(room, 2);
    // Battle 1: u2 and u3 went, one fail; u2 knows its own pass, so u3 failed it.
    ProposeTeam(room, {"u2", "u3"});
    Round(room).AcceptOrReject = model::VoteList{
        model::MakeVote("u0", true), model::MakeVote("u1", true), model::MakeVote("u2", true),
        model::MakeVote("u3", true), model::MakeVote("u4", true)};
    Round(room).PassFail =
        model::VoteList{model::MakeVote("u2", true), model::MakeVote("u3", false)};
    servant.Observe(room);
    room.GamePlay->CurrentRound = 2;

    ProposeTeam(room, {"u0", "u2", "u3"});
    EXPECT_FALSE(policy->VoteTeam(servant, room));
    ProposeTeam(room, {"u0", "u2", "u4"});
    EXPECT_TRUE(policy->VoteTeam(servant, room));
    EXPECT_DOUBLE_EQ(servant.EvilChance("u3"), 1.0) << "only u3 can have failed it";
    EXPECT_LT(servant.EvilChance("u4"), 0.5);
    // The three others hold the one evil player left: a team of all three cannot be clean.
    ProposeTeam(room, {"u0", "u1", "u4"});
    EXPECT_FALSE(policy->VoteTeam(servant, room));
}

TEST(SensiblePolicy, EvilFailsOnlyWithTheFailsThatDecideTheQuest) {
    auto policy = MakeSensiblePolicy();
    struct Case {
        const char* what;
        std::vector<GameCharacter> roles;
        std::int32_t round;
        std::vector<std::string> team;
        std::size_t seat;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"one fail is enough: the first evil seat fails", kSeven, 1, {"u4", "u5"}, 4, false},
        {"one fail is enough: the second evil seat passes", kSeven, 1, {"u4", "u5"}, 5, true},
        {"round 4 at seven takes two: both fail", kSeven, 4, {"u0", "u1", "u4", "u5"}, 5, false},
        {"round 4 at seven, alone: failing is for nothing",
         kSeven,
         4,
         {"u0", "u1", "u2", "u4"},
         4,
         true},
        {"a good member always passes", kSeven, 1, {"u0", "u4"}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto room = TableOf(c.roles, c.round);
        ProposeTeam(room, c.team);
        auto mind = MindOf(room, c.seat);
        EXPECT_EQ(policy->VoteQuest(mind, room), c.passes);
    }
}

TEST(SensiblePolicy, LeadersTakeThemselvesAndLeaveOutWhomTheyKnowIsEvil) {
    auto policy = MakeSensiblePolicy();
    const auto room = TableOf(kFive);
    auto merlin = MindOf(room, 1);
    for (int trial = 0; trial < 20; ++trial) {
        const auto team = policy->ChooseTeam(merlin, room, 3);
        ASSERT_EQ(team.size(), 3u);
        EXPECT_EQ(team.front(), "u1");
        EXPECT_EQ(std::count(team.begin(), team.end(), "u4"), 0) << "the Assassin is known";
    }
}

TEST(SensiblePolicy, TheAssassinNamesWhoeverTurnedDownTheEvilTeams) {
    auto policy = MakeSensiblePolicy();
    auto room = TableOf(kFive);
    auto assassin = MindOf(room, 4);
    // Two teams holding the Assassin: only u1 (Merlin) votes against both. (A team holding only
    // Mordred would tell nothing: Merlin does not see him.)
    for (int attempt = 0; attempt < 2; ++attempt) {
        ProposeTeam(room, {"u0", "u4"}, attempt);
        Round(room).AcceptOrReject = model::VoteList{
            model::MakeVote("u0", true), model::MakeVote("u1", false), model::MakeVote("u2", true),
            model::MakeVote("u3", true), model::MakeVote("u4", true)};
        assassin.Observe(room);
    }
    ASSERT_EQ(assassin.History().size(), 2u);
    EXPECT_EQ(policy->NameMerlin(assassin, room), "u1");
}

// Between sensible bots neither side runs away with the games at any table size.
TEST(SensiblePolicy, EachSideWinsAThirdToTwoThirdsAtEveryTableSize) {
    auto policy = MakeSensiblePolicy();
    for (std::int32_t players = 5; players <= 10; ++players) {
        SCOPED_TRACE(players);
        auto rates = SimulateGames(players, 300, *policy, 1000 * players);
        EXPECT_GT(rates.GoodShare(), 1.0 / 3);
        EXPECT_LT(rates.GoodShare(), 2.0 / 3);
        EXPECT_GT(rates.Endings[Ending::MerlinNamed], 0) << "the Assassin's guess matters";
        EXPECT_GT(rates.Endings[Ending::ThreeFailedBattles], 0) << "so do the battles";
    }
}

TEST(Policies, ByNameAndUnknownNames) {
    EXPECT_NE(MakePolicy("random"), nullptr);
    EXPECT_NE(MakePolicy("sensible"), nullptr);
    EXPECT_THROW(MakePolicy("clever"), std::invalid_argument);
}

}  // namespace
}  // namespace valskarn::bot
