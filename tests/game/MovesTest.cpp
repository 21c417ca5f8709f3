// The team and vote moves, and the crown moves, on real rooms with several players.

#include <gtest/gtest.h>

#include "game/Crown.hpp"
#include "game/GameDriver.hpp"
#include "model/FieldPaths.hpp"
#include "model/Phase.hpp"
#include "model/Rules.hpp"

namespace valskarn::testing {
namespace {

using model::GameRoundStatus;

class MovesTest : public ::valskarn::testing::TransportTest {
protected:
    // A started game; `holder` is the seat of the first crown holder.
    void Start(std::int32_t players) {
        table = SeatTable(world, players);
        StartGame(world, table);
        const auto id = model::CrownHolder(Room()).value().UserId;
        holder = static_cast<std::size_t>(
            std::find(table.UserIds.begin(), table.UserIds.end(), id) - table.UserIds.begin());
    }
    model::Room Room() { return ReadRoom(world, table.RoomId); }
    // Returns a reference into the room it is given. With a temporary, as in Round1(Room()), it
    // lasts only to the end of the statement, so copy what is needed later.
    const model::GameRound& Round1(const model::Room& room) { return model::GetRound(room, 1); }

    // The crown holder picks the first seats and confirms.
    void ConfirmTeam() {
        const auto size = model::getMaxPlayerRound(std::ssize(table.UserIds), 1);
        std::vector<std::string> team(table.UserIds.begin(), table.UserIds.begin() + size);
        world.Await(table.Game(holder)->SelectPlayers(team, 1));
        world.Await(table.Game(holder)->SelectPlayersFinished(true, 1, table.UserIds[holder]));
    }
    void EveryoneVotes(bool accept) {
        for (std::size_t seat = 0; seat < table.UserIds.size(); ++seat) {
            if (seat != holder) {
                world.Await(table.Game(seat)->AcceptOrReject(1, table.UserIds[seat], accept));
            }
        }
    }
    // Rounds 1 to 3 played and passed, written straight into the store but for the last quest
    // vote, which a player casts: the server gives the Assassin the crown in that commit.
    void ReachMerlinSelect() {
        auto room = Room();
        for (std::int32_t round = 1; round <= 3; ++round) {
            auto& stored = room.GamePlay->GameRounds.at(model::paths::RoundKey(round));
            const auto size = model::getMaxPlayerRound(std::ssize(table.UserIds), round);
            stored.SelectedPlayers.emplace(table.UserIds.begin(), table.UserIds.begin() + size);
            stored.SelectFinished = true;
            stored.AcceptOrReject.emplace();
            for (const auto& id : table.UserIds) {
                stored.AcceptOrReject->push_back(model::MakeVote(id, true));
            }
            stored.PassFail.emplace();
            for (const auto& id : *stored.SelectedPlayers) {
                stored.PassFail->push_back(model::MakeVote(id, true));
            }
        }
        room.GamePlay->CurrentRound = 3;
        auto& third = room.GamePlay->GameRounds.at(model::paths::RoundKey(3));
        const auto last = third.SelectedPlayers->back();
        third.PassFail->pop_back();
        PutDocument(world, table.RoomId, model::ToJson(room).as_object());
        world.Await(table.Game(Seat(last))->PassOrFail(3, last, true));
        ASSERT_EQ(model::getGameRoundStatus(Room()), GameRoundStatus::MERLIN_SELECT);
    }
    std::size_t Seat(const std::string& userId) const {
        return static_cast<std::size_t>(
            std::find(table.UserIds.begin(), table.UserIds.end(), userId) - table.UserIds.begin());
    }

    Table table;
    std::size_t holder = 0;
};

TEST_P(MovesTest, TenPlayersVotingAtOnceAreAllKeptOnce) {
    Start(10);
    ConfirmTeam();
    std::vector<Task<void>> votes;
    for (std::size_t seat = 0; seat < 10; ++seat) {
        // At most four against: the team stands, and its votes stay for the test to read.
        votes.push_back(table.Game(seat)->AcceptOrReject(1, table.UserIds[seat], seat % 3 != 0));
    }
    for (const auto& vote : votes) {
        world.Await(vote);
    }

    const auto room = Room();
    const auto& list = Round1(room).AcceptOrReject.value();
    ASSERT_EQ(list.size(), 10u);
    for (std::size_t seat = 0; seat < 10; ++seat) {
        SCOPED_TRACE(seat);
        EXPECT_EQ(std::count_if(list.begin(), list.end(),
                                [&](const auto& e) { return e.count(table.UserIds[seat]) == 1; }),
                  1);
        // The crown holder's accept from the confirmation stands.
        const bool expected = seat == holder || seat % 3 != 0;
        EXPECT_EQ(model::FindVote(list, table.UserIds[seat]), expected);
    }
    EXPECT_EQ(world.LogOf(*table.Devices[holder]).Count(LogLevel::Info, "Already voted"), 1u);
    EXPECT_EQ(model::getGameRoundStatus(room), GameRoundStatus::TEAM_SELECT_VOTE_FINISHED);
}

TEST_P(MovesTest, RepeatedVotesAndConfirmationsAreStoredOnce) {
    Start(5);
    auto pick = table.Game(holder);
    // An empty pick is stored as an empty list, not as an absent one, and it does not stop
    // ConfirmTeam from writing a full team afterwards.
    world.Await(pick->SelectPlayers({}, 1));
    EXPECT_EQ(Round1(Room()).SelectedPlayers, std::vector<std::string>{});
    ConfirmTeam();
    world.Await(pick->SelectPlayersFinished(true, 1, table.UserIds[holder]));
    EXPECT_EQ(Round1(Room()).AcceptOrReject->size(), 1u);

    // The seat after the holder has no vote yet, so its first call is stored and its later ones
    // are repeats.
    const std::size_t voter = (holder + 1) % 5;
    auto game = table.Game(voter);
    world.Await(game->AcceptOrReject(1, table.UserIds[voter], true));
    // The repeat carries the opposite value, so the check below can tell that the first vote
    // stands and was not overwritten.
    world.Await(game->AcceptOrReject(1, table.UserIds[voter], false));
    EveryoneVotes(true);
    const auto team = *Round1(Room()).SelectedPlayers;
    auto quest = table.Game(Seat(team[0]));
    world.Await(quest->PassOrFail(1, team[0], true));
    world.Await(quest->PassOrFail(1, team[0], false));

    const auto room = Room();
    EXPECT_EQ(Round1(room).AcceptOrReject->size(), 5u);
    EXPECT_EQ(model::FindVote(Round1(room).AcceptOrReject, table.UserIds[voter]), true);
    EXPECT_EQ(Round1(room).PassFail->size(), 1u);
    EXPECT_EQ(model::FindVote(Round1(room).PassFail, team[0]), true);
    // The team vote's repeat and the extra vote in EveryoneVotes, plus the quest repeat when the
    // voter is also the first team member.
    const std::size_t repeats = Seat(team[0]) == voter ? 3 : 2;
    // With the crown in seat 4 the voter is (4 + 1) % 5 = 0, also the first team seat, so three
    // repeats are logged on its device. With the crown in seat 1 the voter is seat 2, and there
    // are two.
    EXPECT_EQ(world.LogOf(*table.Devices[voter]).Count(LogLevel::Info, "Already voted"), repeats);
}

// Votes that arrive when the stored room no longer takes them: too early, after the team was
// rejected and its lists cleared, and after the quest was decided. None is written.
TEST_P(MovesTest, VotesTheRoomNoLongerTakesAreNotWritten) {
    Start(5);
    const std::string notWritten =
        "Vote not written: room " + table.RoomId + " no longer takes it for round 1";
    auto lateVote = [&](std::size_t seat, bool teamVote) {
        auto game = table.Game(seat);
        world.Await(teamVote ? game->AcceptOrReject(1, table.UserIds[seat], true)
                             : game->PassOrFail(1, table.UserIds[seat], true));
    };
    ConfirmTeam();
    const std::size_t member = (holder + 2) % 5;
    lateVote(member, /*teamVote=*/false);  // before the team is accepted
    EveryoneVotes(false);
    lateVote(member, /*teamVote=*/false);  // the team was rejected
    EXPECT_FALSE(Round1(Room()).PassFail.has_value());

    // A team vote for the rejected team, late for the skip the server counted with the last
    // vote: it must not count for the next team.
    lateVote(member, /*teamVote=*/true);
    EXPECT_FALSE(Round1(Room()).AcceptOrReject.has_value());
    EXPECT_EQ(model::getGameRoundStatus(Room()), GameRoundStatus::TEAM_SELCTION);

    holder = Seat(model::CrownHolder(Room()).value().UserId);
    ConfirmTeam();
    EveryoneVotes(true);
    const auto team = *Round1(Room()).SelectedPlayers;
    for (const auto& id : team) {
        world.Await(table.Game(Seat(id))->PassOrFail(1, id, true));
    }
    const std::size_t outsider = table.UserIds.size() - 1;
    ASSERT_EQ(std::count(team.begin(), team.end(), table.UserIds[outsider]), 0);
    const auto decided = Room();
    EXPECT_EQ(Round1(decided).PassFail->size(), team.size());
    EXPECT_EQ(decided.GamePlay->CurrentRound, 2);
    // The decided quest and round 2 are one state now: the server opens the round at once.
    lateVote(outsider, /*teamVote=*/false);
    EXPECT_EQ(Round1(Room()), Round1(decided));

    std::size_t refused = 0;
    for (auto* device : table.Devices) {
        refused += world.LogOf(*device).Count(LogLevel::Info, notWritten);
    }
    EXPECT_EQ(refused, 4u);
}

TEST_P(MovesTest, MovesOnAMissingRoomOrRound) {
    Start(5);
    const auto before = world.ReadDocument("room", table.RoomId);
    auto game = table.Game(holder);
    EXPECT_THROW(world.Await(game->AcceptOrReject(7, table.UserIds[holder], true)), std::exception);
    EXPECT_THROW(world.Await(game->SelectPlayersFinished(true, 7, table.UserIds[holder])),
                 std::exception);
    EXPECT_EQ(world.ReadDocument("room", table.RoomId), before);

    auto missing = game::GameOperations::GetGameOperations(*table.Devices[holder], "ZZZZZZ");
    EXPECT_NO_THROW(world.Await(missing->AcceptOrReject(1, table.UserIds[holder], true)));
    EXPECT_THROW(world.Await(missing->SelectPlayers({table.UserIds[holder]}, 1)), std::exception);
    EXPECT_THROW(world.Await(missing->MerlinSelect(table.UserIds[holder])), std::exception);
    EXPECT_FALSE(world.ReadDocument("room", "ZZZZZZ").has_value());
}

// The server counts a rejected team in the commit of the vote that rejects it: the crown passes,
// the round starts over, and nobody's client has a move to make.
TEST_P(MovesTest, TheServerCountsARejectedTeamOnce) {
    Start(5);
    ConfirmTeam();
    EveryoneVotes(false);

    const auto room = Room();
    const auto& round = Round1(room);
    EXPECT_EQ(round.SkipCount, 1);
    EXPECT_FALSE(round.AcceptOrReject.has_value());
    EXPECT_FALSE(round.PassFail.has_value());
    EXPECT_FALSE(round.SelectedPlayers.has_value());
    EXPECT_FALSE(round.SelectFinished);
    EXPECT_EQ(room.GamePlay->CurrentRound, 1);
    EXPECT_EQ(Seat(model::CrownHolder(room).value().UserId), (holder + 1) % 5);
    EXPECT_EQ(model::getGameRoundStatus(room), GameRoundStatus::TEAM_SELCTION);
}

// The last quest vote of a round opens the next one, crown passed, the round kept for the board.
TEST_P(MovesTest, TheServerOpensTheNextRoundOnce) {
    Start(5);
    ConfirmTeam();
    EveryoneVotes(true);
    const auto team = *Round1(Room()).SelectedPlayers;
    for (const auto& member : team) {
        world.Await(table.Game(Seat(member))->PassOrFail(1, member, true));
    }

    const auto room = Room();
    EXPECT_EQ(room.GamePlay->CurrentRound, 2);
    EXPECT_EQ(Seat(model::CrownHolder(room).value().UserId), (holder + 1) % 5);
    EXPECT_EQ(Round1(room).PassFail->size(), team.size());
    EXPECT_EQ(Round1(room).SkipCount, 0);
    EXPECT_EQ(model::getGameRoundStatus(room), GameRoundStatus::TEAM_SELCTION);
}

TEST_P(MovesTest, CrownGoesToTheAssassinOnceAndThePickThatCountsIsTheLast) {
    Start(5);
    ReachMerlinSelect();
    auto room = Room();
    const auto assassin = model::CharacterOf(room, model::GameCharacter::Assassin).value();
    const auto& characters = room.GamePlay->Characters;
    EXPECT_EQ(
        std::count_if(characters.begin(), characters.end(), [](const auto& e) { return e.IsTurn; }),
        1);
    EXPECT_EQ(model::CrownHolder(room).value().UserId, assassin.UserId);

    const auto merlin = model::CharacterOf(room, model::GameCharacter::Merlin).value();
    auto game = table.Game(Seat(assassin.UserId));
    world.Await(game->MerlinSelect(merlin.UserId));
    world.Await(game->MerlinSelect(assassin.UserId));
    world.Await(game->MerlinSelectConfirm(true));
    room = Room();
    EXPECT_EQ(room.GamePlay->MerlinId, assassin.UserId);
    EXPECT_TRUE(room.GamePlay->MerlinSelected);
}

TEST_P(MovesTest, AimingAtAnotherRoomTakesTheCurrentRoomServicesStore) {
    const auto first = SeatTable(world, 1, "a");
    auto& device = first.Owner();
    auto game = game::GameOperations::GetGameOperations(device, first.RoomId);

    // Ends the device's room service while `game` is still held, so the next lookup has to take
    // its store from the service that is current then.
    rooms::RoomOperation::DestroyLocalRoom(device);
    const auto again = game::GameOperations::GetGameOperations(device, "ABCDEF");
    // The same object comes back aimed at the new room, so a pointer kept from before now acts on
    // ABCDEF as well.
    EXPECT_EQ(again, game);
    EXPECT_EQ(again->roomId(), "ABCDEF");
    EXPECT_EQ(again->roomDocumentRef().Id(), "ABCDEF");
    EXPECT_EQ(again->roomDocumentRef().Store(), Rooms(device)->documentStore());
}

// Runs each test above once for every transport, so the expected results must not depend on which
// one is in use.
INSTANTIATE_TEST_SUITE_P(Transports, MovesTest, ::valskarn::testing::AllTransports(),
                         ::valskarn::testing::TransportName);

}  // namespace
}  // namespace valskarn::testing
