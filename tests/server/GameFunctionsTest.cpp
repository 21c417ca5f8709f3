/*
 * Calls the game's server functions through the client API of simulated devices and checks the
 * room document they leave behind. A test usually seeds a room straight into the backend, calls a
 * function as the owner or the guest, then reads the document back and parses it into the model.
 * Calls are tasks that run to completion through the test world, which rethrows a refusal as a
 * ServiceError. The seeded room uses the ids the two devices got at sign-in, so the server can
 * tell owner from guest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "model/RoomJson.hpp"
#include "platform/CloudApp.hpp"
#include "server/Backend.hpp"
#include "support/TestWorld.hpp"

namespace valskarn {
namespace {

using platform::Object;
using protocol::ServiceError;
using testing::TestWorld;

class GameFunctionsTest : public ::testing::Test {
protected:
    // The members are already built when this body runs, so both devices exist. Lobby() needs the
    // two ids, which makes signing in here a precondition of seeding any room.
    GameFunctionsTest() {
        ownerId = world.Await(App(owner)->Auth()->SignInAnonymouslyAsync()).UserId;
        guestId = world.Await(App(guest)->Auth()->SignInAnonymouslyAsync()).UserId;
    }

    static std::shared_ptr<platform::CloudApp> App(DeviceContext& device) {
        return platform::CloudApp::DefaultInstance(device);
    }

    // A lobby of `count` players, the owner first, the guest second; all ready.
    model::Room Lobby(int count) const {
        model::Room room;
        room.RoomId = "ROOM42";
        std::vector<model::Player> players;
        for (int i = 0; i < count; ++i) {
            // Seats from the third on get made-up ids with no device behind them. Lobby(5) seats
            // the owner, the guest, user2, user3 and user4; Lobby(1) seats the owner alone.
            const auto id = i == 0 ? ownerId : i == 1 ? guestId : "user" + std::to_string(i);
            players.push_back({"name" + std::to_string(i), id, true, true});
        }
        room.RoomOwner = players.front();
        room.Players = players;
        room.Options = Object{{"Public", false}};
        return room;
    }

    // Written straight into the backend: clients may not set every field.
    void Seed(const model::Room& room) {
        // Committed with no read preconditions, so it goes through whatever version is stored.
        // Loops rely on this to put a started room back into the lobby before the next round.
        server::DocumentWrite write;
        write.Collection = "room";
        write.Id = room.RoomId;
        write.Data = model::ToJson(room).as_object();
        ASSERT_TRUE(world.Backend().Documents().Commit({}, {write}));
    }

    Task<platform::Value> Call(DeviceContext& device, const std::string& name,
                               const std::string& roomId = "ROOM42") {
        return App(device)->Functions()->CallAsync(name, Object{{"roomId", roomId}});
    }

    // Must stay ahead of the two devices, whose initialisers call it.
    TestWorld world;
    DeviceContext& owner = world.AddDevice("owner");
    DeviceContext& guest = world.AddDevice("guest");
    std::string ownerId;
    std::string guestId;
};

TEST_F(GameFunctionsTest, GenerateRoomIdGivesUnusedSixCharacterIds) {
    Seed(Lobby(1));
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        const auto data = world.Await(
            App(owner)->Functions()->CallAsync("generateRoomId", Object{{"userid", "test"}}));
        const std::string id(data.at("room_id").as_string());
        EXPECT_TRUE(std::regex_match(id, std::regex("[A-Z0-9]{6}"))) << id;
        EXPECT_NE(id, "ROOM42");
        EXPECT_EQ(id.find_first_of("O0I1"), std::string::npos) << id << " mixes up when read";
        ids.insert(id);
    }
    // Leaving out four of the 36 letters and digits leaves 32, which gives about a billion ids.
    // Drawn evenly, 200 of them would hold a repeat about once in 54,000 runs.
    EXPECT_EQ(ids.size(), 200u);
}

TEST_F(GameFunctionsTest, StartGameDealsExactlyTheRolesInPlay) {
    // Role numbers by player count, one per seat. The sets do not simply grow: from six to seven
    // players role 4 drops out while 1 and 6 come in, and 4 returns at eight. Multisets make a
    // role dealt twice count as a mismatch.
    const std::map<int, std::multiset<std::int64_t>> rolesInPlay{
        {5, {0, 2, 3, 7, 9}},
        {6, {0, 2, 3, 4, 7, 9}},
        {7, {0, 1, 2, 3, 6, 7, 9}},
        {8, {0, 1, 2, 3, 4, 6, 7, 9}},
        {9, {0, 1, 2, 3, 4, 5, 6, 7, 9}},
        {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const auto& [count, expected] : rolesInPlay) {
        SCOPED_TRACE("players: " + std::to_string(count));
        const auto lobby = Lobby(count);
        Seed(lobby);
        world.Await(Call(owner, "startGame"));

        const auto room = model::RoomFromJson(*world.ReadDocument("room", "ROOM42"));
        ASSERT_TRUE(room.InGame);
        ASSERT_TRUE(room.GamePlay);
        const auto& game = *room.GamePlay;
        std::multiset<std::int64_t> dealt;
        std::vector<std::string> users;
        int crowns = 0;
        for (const auto& entry : game.Characters) {
            dealt.insert(entry.Character);
            users.push_back(entry.UserId);
            crowns += entry.IsTurn ? 1 : 0;
        }
        EXPECT_EQ(dealt, expected);
        std::vector<std::string> seated;
        for (const auto& player : *lobby.Players) {
            seated.push_back(player.UserId);
        }
        // The deal may list users in any order, so both lists are sorted first. Equal lists then
        // mean that each seated player got exactly one role.
        std::sort(users.begin(), users.end());
        std::sort(seated.begin(), seated.end());
        EXPECT_EQ(users, seated);
        EXPECT_EQ(crowns, 1);
        EXPECT_EQ(game.CurrentRound, 1);
        ASSERT_EQ(game.GameRounds.size(), 5u);
        for (int r = 1; r <= 5; ++r) {
            const auto& round = game.GameRounds.at(std::to_string(r));
            EXPECT_FALSE(round.SelectFinished);
            EXPECT_EQ(round.SkipCount, 0);
            EXPECT_FALSE(round.SelectedPlayers);
            EXPECT_FALSE(round.AcceptOrReject);
            EXPECT_FALSE(round.PassFail);
        }
        // An absent name and an empty one both count as nobody named yet.
        EXPECT_TRUE(!game.MerlinId || game.MerlinId->empty());
        EXPECT_FALSE(game.MerlinSelected);
    }
}

// Twenty deals of the same seven-player lobby must differ. Seven distinct roles can be ordered in
// 5,040 ways and the crown can fall on seven seats, so the thresholds of more than 10 deals and
// more than 2 crown holders leave wide room for chance.
TEST_F(GameFunctionsTest, StartGameShufflesRolesAndCrown) {
    std::set<std::string> deals;
    std::set<std::string> crowns;
    for (int i = 0; i < 20; ++i) {
        Seed(Lobby(7));
        world.Await(Call(owner, "startGame"));
        const auto room = model::RoomFromJson(*world.ReadDocument("room", "ROOM42"));
        std::string deal;
        for (const auto& entry : room.GamePlay->Characters) {
            // Roles are joined in the order the game lists them. Those dealt to seven players are
            // single digits, so different deals cannot give the same string.
            deal += std::to_string(entry.Character);
            if (entry.IsTurn) {
                crowns.insert(entry.UserId);
            }
        }
        deals.insert(deal);
    }
    EXPECT_GT(deals.size(), 10u);
    EXPECT_GT(crowns.size(), 2u);
}

TEST_F(GameFunctionsTest, RefusedCallsFailWithAMessageAndChangeNothing) {
    auto notReady = Lobby(6);
    (*notReady.Players)[3].IsReady = false;
    auto inGame = Lobby(6);
    inGame.InGame = true;
    auto ownerNotReady = Lobby(5);
    (*ownerNotReady.Players)[0].IsReady = false;  // the owner's own flag does not count

    // `fragment` is a piece of the expected error message, which ties a refusal to its reason and
    // not just to the fact that the call failed.
    struct Case {
        const char* what;
        model::Room room;
        bool byGuest;
        std::string function;
        std::string fragment;
    };
    // Each case breaks a single rule and is otherwise in order: the guest who starts does so in a
    // full, ready lobby, and the four players are all ready.
    const std::vector<Case> cases{
        {"a guest starts", Lobby(6), true, "startGame", "owner"},
        {"a guest stops", inGame, true, "stopGame", "owner"},
        {"already in a game", inGame, false, "startGame", "already in a game"},
        {"four players", Lobby(4), false, "startGame", "5 to 10 players"},
        {"a player not ready", notReady, false, "startGame", "not ready"},
        {"unknown function", Lobby(6), false, "dealCards", "no function"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Seed(c.room);
        // Taken after seeding and compared whole after the call, so a refusal that had already
        // written part of its change would show.
        const auto before = world.ReadDocument("room", "ROOM42");
        try {
            world.Await(Call(c.byGuest ? guest : owner, c.function));
            ADD_FAILURE() << "the call must be refused";
        } catch (const ServiceError& error) {
            EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(world.ReadDocument("room", "ROOM42"), before);
    }

    // This start succeeds, in contrast to the case above where another player was not ready. The
    // two calls after it fail for a room that does not exist and for a missing roomId.
    Seed(ownerNotReady);
    EXPECT_NO_THROW(world.Await(Call(owner, "startGame")));
    EXPECT_THROW(world.Await(Call(owner, "startGame", "NOROOM")), ServiceError);
    EXPECT_THROW(world.Await(App(owner)->Functions()->CallAsync("startGame", Object{})),
                 ServiceError);
}

TEST_F(GameFunctionsTest, CallsNeedASignedInCaller) {
    // Never signed in. generateRoomId does not depend on owning a room, so the refusal comes from
    // the missing sign-in alone.
    auto& stranger = world.AddDevice("stranger");
    Seed(Lobby(5));
    EXPECT_THROW(world.Await(Call(stranger, "generateRoomId")), ServiceError);
}

TEST_F(GameFunctionsTest, StopGameReturnsTheTableToTheLobby) {
    Seed(Lobby(5));
    world.Await(Call(owner, "startGame"));
    std::vector<bool> inGame;
    auto registration = App(guest)->Documents()->Collection("room").Document("ROOM42").Listen(
        [&](const platform::DocumentSnapshot& s) { inGame.push_back(s.ToRoom().InGame); });
    // The first snapshot has to arrive before the stop is sent. Otherwise the listener might first
    // hear of the room when it is already stopped, and the list would not begin with true.
    ASSERT_TRUE(world.PumpUntil([&] { return inGame.size() == 1; }));
    world.Await(Call(owner, "stopGame"));
    ASSERT_TRUE(world.PumpUntil([&] { return inGame.size() == 2; }));
    EXPECT_EQ(inGame, (std::vector<bool>{true, false}));
    // Stopping a stopped game is harmless, and a new game deals afresh.
    world.Await(Call(owner, "stopGame"));
    world.Await(Call(owner, "startGame"));
    EXPECT_EQ(world.ReadDocument("room", "ROOM42")->at("InGame"), true);
    // The callback appends to the local `inGame`, so the listener is stopped while that vector
    // still exists.
    registration.Stop();
}

}  // namespace
}  // namespace valskarn
