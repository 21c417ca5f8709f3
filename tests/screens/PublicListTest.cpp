// The public room list: rows cloned from the template and rebuilt on refresh, the status and
// players-online lines, and joining a listed room.

#include <gtest/gtest.h>

#include "model/RoomBuilder.hpp"
#include "model/RoomJson.hpp"
#include "rooms/RoomTestKit.hpp"
#include "screens/MatchMakingHandler.hpp"
#include "screens/ScreenKit.hpp"

namespace valskarn::testing {
namespace {

using model::Player;

// Fixture that writes rooms straight into the backend and reads the list back through the screen.
// Rooms must be put before OpenList() or before a click on refresh, since the tests expect rows
// only from those two moments.
class PublicListTest : public ScreenTest {
protected:
    // A public room straight in the store with `online` members in its presence record.
    void PutPublicRoom(const std::string& id, std::int64_t createdAt, int players, int online,
                       bool inGame = false, std::vector<std::string> extraMembers = {}) {
        model::Room room;
        room.RoomId = id;
        // Players is optional, so it has to be given a value before anyone is pushed into it.
        room.Players.emplace();
        for (int i = 0; i < players; ++i) {
            // User ids are built as id + "-user" + index, for example "BUSY01-user0". The presence
            // loop below builds the same keys, which is what ties an online mark to a member.
            room.Players->push_back(
                Player{"P" + std::to_string(i), id + "-user" + std::to_string(i), true, i == 0});
        }
        for (const auto& member : extraMembers) {
            room.Players->push_back(Player{"ME", member, true, false});
        }
        // Takes a copy of the first player, so `players` must be at least 1. Renaming the copy
        // leaves the entry in Players as "P0"; for "BUSY01" the owner becomes "OWNBUS".
        room.RoomOwner = room.Players->front();
        room.RoomOwner->Name = "OWN" + id.substr(0, 3);
        room.CreatedAt = createdAt;
        room.Version = 11;
        room.InGame = inGame;
        room.Options["Public"] = true;
        PutDocument(world, id, model::ToJson(room).as_object());
        boost::json::object presence;
        // Marks the first `online` members. With 6 players and 5 online, user0 to user4 get a
        // record and user5 gets none.
        for (int i = 0; i < online; ++i) {
            presence[id + "-user" + std::to_string(i)] = boost::json::object{{"online", true}};
        }
        // The public flag is written here as well as in the document's Options, so both records of
        // the room agree.
        world.Backend().Tree().Set("room/" + id,
                                   boost::json::object{{"public", true}, {"players", presence}});
    }
    // Skips inactive children, such as the hidden template. The pointers belong to the container
    // and a refresh rebuilds its rows, so call this again after one instead of keeping the old
    // result.
    std::vector<engine::Element*> Rows() {
        std::vector<engine::Element*> rows;
        for (const auto& child : app.Get("roomContainer").Children()) {
            if (child->ActiveSelf()) {
                rows.push_back(child.get());
            }
        }
        return rows;
    }
    // Any text other than the loading one counts as loaded: an empty line when rooms were found,
    // or the message that there are none.
    bool Loaded() { return TextOf("roomLoading") != "Loading..."; }
    PublicListTest() {
        // What the status line says as the screen opens, before any answer can be shown.
        app.GetEngine().OnSceneLoaded([this](engine::Scene& scene) {
            // The hook is set before any scene is opened, and scenes without this line leave the
            // stored text alone.
            if (auto* line = scene.Find("roomLoading")) {
                loadingAtOpen = line->Text();
            }
        });
    }
    // The check of the opening text also guards the wait: if the line did not start as
    // "Loading...", Loaded() would hold at once and the rows could be read too early.
    void OpenList() {
        app.Open("MatchMaking");
        ASSERT_EQ(loadingAtOpen, "Loading...") << "in English whatever the language";
        ASSERT_TRUE(StepUntil([&] { return Loaded(); }));
    }
    std::string loadingAtOpen;
    // Signs in through the operation object of the app's own device, so that the id can be put
    // into a room before the list opens and still be this user's.
    std::string MyUserId() {
        return world.Await(rooms::RoomOperation::Instance(device)->signInAnonymously())->UserId;
    }
};

TEST_F(PublicListTest, RowsAreClonedInAscendingOnlineOrderAndRebuiltOnRefresh) {
    // The expected time is local time, so the zone is fixed: 1767042300 is 21:05 on a Monday in
    // UTC, shown as "9:05 PM Mon".
    setenv("TZ", "UTC", 1);
    tzset();
    // Online counts are 5, 1 and 3 in order of insertion and of creation, so the expected order 1,
    // 3, 5 can't come from either of those.
    PutPublicRoom("BUSY01", 1767042300, 6, 5);
    PutPublicRoom("QUIET1", 1767042400, 3, 1);
    PutPublicRoom("GAME01", 1767042500, 5, 3, true);
    OpenList();
    EXPECT_EQ(TextOf("roomLoading"), "");
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    std::vector<std::string> ids;
    for (auto* row : rows) {
        ids.push_back(row->At("RoomId").Text());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"QUIET1", "GAME01", "BUSY01"}));
    engine::Element& busy = *rows[2];
    EXPECT_EQ(busy.At("Owner").Text(), "OWNBUS");
    // Members online come first, then all members: 5 of 6.
    EXPECT_EQ(busy.At("Players").Text(), "5 / 6");
    EXPECT_EQ(busy.At("Created").Text(), "9:05 PM Mon");
    EXPECT_EQ(busy.At("InGame").Text(), "Ready");
    EXPECT_EQ(busy.At("InGame").TextColor(), screens::MatchMakingHandler::ReadyColor);
    EXPECT_TRUE(busy.At("JoinButton").Interactable());
    engine::Element& game = *rows[1];
    EXPECT_EQ(game.At("InGame").Text(), "In Game");
    EXPECT_EQ(game.At("InGame").TextColor(), screens::MatchMakingHandler::InGameColor);
    EXPECT_FALSE(game.At("JoinButton").Interactable()) << "only members go back to a game";
    EXPECT_FALSE(app.Get("sampleRoomItem").ActiveSelf()) << "the template stays hidden";
    EXPECT_EQ(app.Get("scrollRect").VerticalScroll(), 0) << "the busiest rooms are in view";
    EXPECT_TRUE(app.Get("refreshButton").Interactable());

    // With nobody online this room must sort to the front, although it was created last.
    PutPublicRoom("NEWER1", 1767042600, 2, 0);
    ASSERT_TRUE(app.Click("refreshButton"));
    EXPECT_FALSE(app.Get("refreshButton").Interactable()) << "no second refresh meanwhile";
    // A click on the disabled button reports false. The old rows must be gone before the answer is
    // awaited, so from here on `rows`, `busy` and `game` must not be used.
    EXPECT_FALSE(app.Get("refreshButton").Click());
    EXPECT_TRUE(Rows().empty());
    ASSERT_TRUE(StepUntil([&] { return Loaded(); }));
    // Four rows and not seven: the three old ones were replaced, not added to.
    EXPECT_EQ(Rows().size(), 4u);
    EXPECT_EQ(Rows().front()->At("RoomId").Text(), "NEWER1");
    // The zone belongs to the whole process, so it is put back for the tests that follow.
    unsetenv("TZ");
    tzset();
}

TEST_F(PublicListTest, AnEndedGameIsShownAsFinishedNotAsRunning) {
    // Five rejected teams ended it; the owner has not yet taken the table back to the lobby.
    model::Room ended = model::testing::RoomBuilder(5).Skips(1, 5).Build();
    // The builder's room is given its own id and made public by hand, because it does not come
    // through PutPublicRoom. Its presence record has no players.
    ended.RoomId = "DONE01";
    ended.Options["Public"] = true;
    PutDocument(world, ended.RoomId, model::ToJson(ended).as_object());
    world.Backend().Tree().Set("room/DONE01", boost::json::object{{"public", true}});
    // The contrast case: InGame is set but the room holds no game state, so it has to be shown as
    // running.
    PutPublicRoom("GAME03", 3000, 5, 2, true);
    prefs->SetString("selected-locale", "ko");
    OpenList();
    // Keyed by room id, so the checks don't depend on the order of the rows.
    std::map<std::string, engine::Element*> byId;
    for (auto* row : Rows()) {
        byId[row->At("RoomId").Text()] = row;
    }
    ASSERT_EQ(byId.size(), 2u);
    EXPECT_EQ(byId["DONE01"]->At("InGame").Text(), "끝남");
    EXPECT_EQ(byId["DONE01"]->At("InGame").TextColor(), screens::MatchMakingHandler::FinishedColor);
    EXPECT_FALSE(byId["DONE01"]->At("JoinButton").Interactable());
    EXPECT_EQ(byId["GAME03"]->At("InGame").Text(), "게임 중") << "a game without its state runs";
}

TEST_F(PublicListTest, AMemberMayGoBackToARunningGame) {
    // Like GAME01 above, a running game, but this user is among its members. That alone must turn
    // the join button on.
    PutPublicRoom("GAME02", 2000, 5, 2, true, {MyUserId()});
    OpenList();
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_TRUE(Rows()[0]->At("JoinButton").Interactable());
}

TEST_F(PublicListTest, NoRoomsSaysSoInTheLanguage) {
    prefs->SetString("selected-locale", "de");
    OpenList();
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(TextOf("roomLoading"), "Derzeit sind keine öffentlichen \n Räume verfügbar.");
}

TEST_F(PublicListTest, ThePlayersOnlineLineCountsThisUser) {
    // No rooms are needed: the count of 1 is this user, whose own entry under onlinePlayers is
    // checked next.
    OpenList();
    ASSERT_TRUE(StepUntil([&] { return TextOf("OnlineCountText") == "Players Online: 1"; }));
    EXPECT_TRUE(world.ReadTree("onlinePlayers/" + MyUserId()).is_bool());
}

TEST_F(PublicListTest, JoiningARowNeedsANameAndOpensTheTable) {
    // The room is made by a second device through CreateRoom, so the join can run through to the
    // table and be read back.
    auto& host = world.AddDevice("host");
    const std::string roomId = CreateRoom(world, host, "Hostess", true);
    OpenList();
    ASSERT_EQ(Rows().size(), 1u);
    ASSERT_TRUE(Rows()[0]->At("JoinButton").Click());
    EXPECT_TRUE(Shown("popUpJoinRoom"));
    EXPECT_TRUE(app.Get("popUpJoinRoom").Flag("IsJoinRoom"));

    // 14 characters against a limit of 8. The refusal is checked without stepping for an answer,
    // and the room still has only its host.
    app.Type("inputJoinPlayerName", "ThisNameIsLong");
    app.Click("buttonJoinDone");
    EXPECT_EQ(TextOf("nameErrorMsgJoin"), "Name should not contain more than 8 characters");
    EXPECT_TRUE(Shown("buttonJoinDone"));
    EXPECT_EQ(ReadRoom(world, roomId).Players->size(), 1u) << "nothing was sent";

    app.Type("inputJoinPlayerName", "ulf");
    app.Click("buttonJoinDone");
    EXPECT_FALSE(Shown("buttonJoinDone"));
    EXPECT_TRUE(app.Get("loadInOut").Flag("IsLoad"));
    ASSERT_TRUE(StepUntilScene("GamePlay"));
    // Index 0 is the host, so the newcomer is at 1. The room holds the name in upper case, while
    // the preference keeps it as typed.
    EXPECT_EQ(ReadRoom(world, roomId).Players->at(1).Name, "ULF");
    EXPECT_EQ(prefs->GetString("playerName"), "ulf");
}

TEST_F(PublicListTest, AFullRoomKeepsThePopupOpenForAnotherTry) {
    // Ten members but only 4 online: the room is refused as full even though most of them are
    // away.
    PutPublicRoom("FULL20", 3000, 10, 4);
    // Stored before the list opens, because the input is expected to be filled from it. Five
    // letters pass the name rule, so the refusal can only come from the join itself.
    prefs->SetString("playerName", "Ragna");
    OpenList();
    EXPECT_EQ(TextOf("inputJoinPlayerName"), "Ragna");
    ASSERT_TRUE(Rows()[0]->At("JoinButton").Click());
    app.Click("buttonJoinDone");
    ASSERT_TRUE(StepUntil(
        [&] { return TextOf("nameErrorMsgJoin") == "Room full. Please try another one."; }));
    EXPECT_TRUE(Shown("popUpJoinRoom"));
    EXPECT_TRUE(Shown("buttonJoinDone"));
    EXPECT_FALSE(app.Get("loadInOut").Flag("IsLoad"));

    app.Click("buttonOR");
    EXPECT_EQ(TextOf("nameErrorMsgJoin"), "");
    // The pop-up takes time to close, so frames are run for a fixed 0.85 s; there is no service
    // answer to wait for.
    app.StepSeconds(0.85);
    EXPECT_FALSE(Shown("popUpJoinRoom"));
    EXPECT_FALSE(Shown("opacityRectangle"));
}

TEST_F(PublicListTest, TheExitControlGoesBackHome) {
    OpenList();
    app.Click("buttonExit");
    // The scene is read only after one more frame has run.
    app.Step();
    EXPECT_EQ(app.SceneName(), "GameCreate");
}

}  // namespace
}  // namespace valskarn::testing
