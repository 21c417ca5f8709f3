// The home screen's way back to a running game, after the app has started again: offered from
// the room kept in the preferences while that game runs, one tap away; a game that has ended
// takes the offer away.

#include <gtest/gtest.h>

#include "model/RoomBuilder.hpp"
#include "model/RoomJson.hpp"
#include "rooms/RoomTestKit.hpp"
#include "screens/ScreenKit.hpp"

namespace valskarn::testing {
namespace {

class BackToTableTest : public ScreenTest {
protected:
    void SetUp() override {
        prefs->SetInt("newUserWelcome", 1);
        user = world.Await(Rooms(device)->signInAnonymously())->UserId;
    }
    // A game at `id` with this device's player, "Sigrun" as typed, in the third seat (u2).
    void PutGame(const std::string& id, bool inGame = true, bool over = false, bool seated = true) {
        model::testing::RoomBuilder builder(5);
        if (over) {
            builder.Played(1, false).Played(2, false).Played(3, false).CurrentRound(3);
        }
        builder.Edit([&](model::Room& room) {
            room.RoomId = id;
            room.InGame = inGame;
            (*room.Players)[2].Name = "Sigrun";
        });
        std::string text = boost::json::serialize(model::ToJson(builder.Build()));
        if (seated) {
            for (auto at = text.find("\"u2\""); at != std::string::npos;
                 at = text.find("\"u2\"", at)) {
                text.replace(at, 4, "\"" + user + "\"");
            }
        }
        PutDocument(world, id, boost::json::parse(text).as_object());
    }
    // The app starts again: the kept room is all that is left of the visit.
    void Restart(const std::string& keptRoom) {
        prefs->SetStringAndSave(app::PrefKeys::LastRoom, keptRoom);
        rooms::RoomOperation::DestroyLocalRoom(device);
        app.Open("GameCreate");
        ASSERT_EQ(app.SceneName(), "GameCreate");
    }
    bool Kept() { return prefs->HasKey(app::PrefKeys::LastRoom); }

    std::string user;
};

TEST_F(BackToTableTest, AfterARestartTheRunningGameIsOfferedAndOneTapRejoinsIt) {
    PutGame("RUN001");
    Restart("RUN001");
    ASSERT_TRUE(StepUntil([&] { return Shown("backToTableButton"); }));
    EXPECT_EQ(TextOf("backToTableButton"), "Back to your table");
    EXPECT_EQ(TextOf("backToTable/Caption"), "Game in progress · RUN001");
    EXPECT_FALSE(Shown("backToTable/Notice"));

    ASSERT_TRUE(app.Click("backToTableButton"));
    ASSERT_TRUE(StepUntilScene("GamePlay"));
    EXPECT_EQ(Rooms(device)->roomId(), "RUN001");
    const auto room = ReadRoom(world, "RUN001");
    EXPECT_EQ((*room.Players)[2].Name, "Sigrun") << "the seat's name, as typed";
    EXPECT_EQ(room.Players->size(), 5u);
}

TEST_F(BackToTableTest, NothingIsOfferedWithoutAGameToGoBackToAndTheKeptRoomIsForgotten) {
    PutGame("LOBBY1", /*inGame=*/false);
    PutGame("OVER01", true, /*over=*/true);
    PutGame("OTHER1", true, false, /*seated=*/false);
    for (const char* id : {"LOBBY1", "OVER01", "OTHER1", "GONE01"}) {
        SCOPED_TRACE(id);
        Restart(id);
        ASSERT_TRUE(StepUntil([&] { return !Kept(); }));
        EXPECT_FALSE(Shown("backToTable"));
    }
}

TEST_F(BackToTableTest, ATapOnAGameThatEndedMeanwhileTakesTheOfferAwayWithANote) {
    PutGame("RUN002");
    Restart("RUN002");
    ASSERT_TRUE(StepUntil([&] { return Shown("backToTableButton"); }));
    PutGame("RUN002", true, /*over=*/true);

    ASSERT_TRUE(app.Click("backToTableButton"));
    ASSERT_TRUE(StepUntil([&] { return Shown("backToTable/Notice"); }));
    EXPECT_EQ(TextOf("backToTable/Notice"), "That game has ended");
    EXPECT_FALSE(Shown("backToTableButton"));
    EXPECT_EQ(app.SceneName(), "GameCreate");
    EXPECT_FALSE(Kept());
    app.StepSeconds(4.5);
    EXPECT_FALSE(Shown("backToTable"));
}

}  // namespace
}  // namespace valskarn::testing
