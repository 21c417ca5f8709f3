// The table screen without a window: a real room on an in-process server, the screen opened on
// a headless engine, room documents written straight into the store, and what the screen shows.

#include "table/BackgroundWork.hpp"
#include "table/TableFixture.hpp"

namespace valskarn::table {
namespace {

using model::testing::RoomBuilder;
using TableScreenTest = testing::TableFixture;

TEST_F(TableScreenTest, OpeningShowsTheRoomAndTheLobbyOfTheJoinedPlayer) {
    Open(/*localOwnsTheRoom=*/false);
    // Host and local player are the whole table so far, so the start is closed and the lobby asks
    // for more players.
    EXPECT_EQ(Get("roomId").Text(), "ID: " + roomId);
    EXPECT_EQ(Get("tableOptions").Child(0).Text(), "Room ID: " + roomId);
    EXPECT_EQ(Get("tableOptions/Text").Text(), "Waiting for five or more players");
    EXPECT_FALSE(Get("StartButton").Interactable());
    EXPECT_EQ(app->Device().sleepTimeout, engine::SleepTimeout::NeverSleep);
    // The second argument is the number of players at the table: places depend on it, so it has to
    // match the room now shown.
    EXPECT_EQ(SeatOf(0, 2).Name->Text(), "HOST");
    EXPECT_EQ(SeatOf(1, 2).Name->Text(), "LOCAL");
    // The online mark comes from the presence data, which arrives apart from the room document, so
    // it is waited for instead of read at once.
    EXPECT_TRUE(Settle([&] { return SeatOf(1, 2).OnlineStatus->Picture() == "statusOnline"; }));
    EXPECT_FALSE(Get("objectTableButton").ActiveSelf()) << "restart is the owner's";

    // Five players, all ready, open the start; the local player is u1, whose own ready flag turns
    // the button's text into "Cancel".
    Show(Cast(RoomBuilder(5).Lobby().Edit([](model::Room& r) { (*r.Players)[1].IsReady = true; }),
              "u1"));
    EXPECT_TRUE(Get("StartButton").Interactable());
    EXPECT_EQ(Get("readyText").Text(), "Cancel");
    EXPECT_EQ(SeatOf(2, 5).Root->Tint(), (engine::Color{255, 255, 255, 255}));
}

TEST_F(TableScreenTest, ArabicLabelsTheRoomAndMirrorsTheTopBandButNotTheTable) {
    // Must come before Open, which writes the language into the preferences of each device it
    // creates.
    language = "ar";
    Open(/*localOwnsTheRoom=*/false);
    EXPECT_EQ(Get("roomId").Text(), "المعرّف: " + roomId);
    EXPECT_EQ(Get("tableOptions").Child(0).Text(), "معرف الغرفة: " + roomId);
    EXPECT_EQ(Get("tableOptions/Text").Text(), "في انتظار خمسة لاعبين أو أكثر");
    EXPECT_GT(Get("buttonExit").Frame().x, 1100) << "exit moves to the right edge";
    EXPECT_LT(Get("helpButton").Frame().x, 400) << "help leads the right group, now on the left";
    EXPECT_EQ(SeatOf(0, 2).Root->Frame().x, 604) << "seat 1 stays at the bottom centre";
    // Each yes/no panel is mirrored on its own, so each is checked: accept lies to the right of
    // reject.
    for (const char* panel : {"VoteForTeam", "PassFailVote", "MerlinSelectConfirm"}) {
        EXPECT_GT(Get(panel).At("accept").Frame().x, Get(panel).At("reject").Frame().x)
            << panel << ": yes comes first from the right";
    }
    EXPECT_LT(Get("SelectTeam/buttonTick").Frame().x, Get("SelectTeam/buttonCross").Frame().x);
    EXPECT_GT(Get("SelectTeam/Title").Frame().x, Get("SelectTeam/buttonCross").Frame().x)
        << "the team's question comes first from the right, then its cross and its tick";
}

TEST_F(TableScreenTest, OwnerStartsOnlyWhenEveryOtherPlayerIsReady) {
    Open(/*localOwnsTheRoom=*/true);
    EXPECT_EQ(Get("readyText").Text(), "Start Game");
    EXPECT_TRUE(Get("objectTableButton").ActiveSelf());
    // Two flags are down, but the one that holds up the start is u3's. When it is raised below,
    // the owner's is still down and the start opens.
    auto five = RoomBuilder(5).Lobby().Edit([](model::Room& r) {
        (*r.Players)[0].IsReady = false;  // the owner's own flag does not count
        (*r.Players)[3].IsReady = false;
    });
    // The local device made the room, so it plays u0 and no other seat needs the host's id.
    Show(Cast(five, "u0"));
    EXPECT_EQ(Get("tableOptions/Text").Text(), "One or more players not ready");
    EXPECT_FALSE(Get("StartButton").Interactable());
    EXPECT_EQ(SeatOf(3, 5).Root->Tint(), Tints::Dark);
    Show(Cast(five.Edit([](model::Room& r) { (*r.Players)[3].IsReady = true; }), "u0"));
    EXPECT_EQ(Get("tableOptions/Text").Text(), "");
    EXPECT_TRUE(Get("StartButton").Interactable());
}

TEST_F(TableScreenTest, RevealAtATableOfTenForEveryLocalRole) {
    Open(/*localOwnsTheRoom=*/false);
    using C = model::GameCharacter;
    // `marked` lists the roles whose seats are drawn red for this viewer, and `combined` those
    // shown with the shared Merlin and Morgana picture.
    struct Case {
        C local;
        std::vector<C> marked;
        std::vector<C> combined;
    };
    // Merlin sees the evil side without Mordred. Morgana, Mordred and the Assassin see each other
    // and themselves but not Oberon, who sees himself alone. Percival has no red seats, just the
    // two he cannot tell apart, and the warriors have nothing.
    const Case cases[] = {
        {C::Merlin, {C::Morgana, C::Oberon, C::Assassin}, {}},
        {C::Percival, {}, {C::Merlin, C::Morgana}},
        {C::Servent1, {}, {}},
        {C::Servent4, {}, {}},
        {C::Morgana, {C::Morgana, C::Mordred, C::Assassin}, {}},
        {C::Mordred, {C::Morgana, C::Mordred, C::Assassin}, {}},
        {C::Oberon, {C::Oberon}, {}},
        {C::Assassin, {C::Morgana, C::Mordred, C::Assassin}, {}},
    };
    for (const auto& c : cases) {
        // At a table of ten the role number is also the seat's position and the player's number,
        // so one value picks the viewer, the seat and the expected picture.
        const auto role = static_cast<std::int32_t>(c.local);
        SCOPED_TRACE(role);
        const auto as = model::testing::User(role);
        Show(Cast(RoomBuilder(10).Lobby(), as));  // the lobby takes the marks back
        Show(Cast(RoomBuilder(10), as));
        for (std::int32_t i = 0; i < 10; ++i) {
            const auto seen = static_cast<C>(i);  // RoomBuilder deals role i to position i
            Seat& seat = SeatOf(i, 10);
            const bool marked = std::find(c.marked.begin(), c.marked.end(), seen) != c.marked.end();
            const bool combined =
                std::find(c.combined.begin(), c.combined.end(), seen) != c.combined.end();
            // Marked and visible are separate things. For Merlin the seat at position 6 turns red,
            // yet its picture stays transparent: he learns the side, not the role.
            EXPECT_EQ(seat.Root->Picture(), marked ? "spriteQuestionRed" : "spriteQuestionDefault")
                << "seat of role " << i;
            EXPECT_EQ(seat.Name->TextColor(), marked ? Tints::RedName : Tints::White);
            // The viewer's own picture is visible, and so are the combined ones; for Percival that
            // makes seats 0, 1 and 6.
            const bool visible = i == role || combined;
            EXPECT_EQ(seat.Avatar->Tint().a, visible ? 255 : 0) << "seat of role " << i;
            // A hidden role reaches this client as a placeholder, drawn as no picture.
            if (combined) {
                EXPECT_EQ(seat.Avatar->Picture(), "SpriteMorganaMerlin");
            } else if (visible) {
                EXPECT_EQ(seat.Avatar->Picture(), *getSprite(i));
            }
            EXPECT_EQ(seat.Crown->ActiveSelf(), i == 0) << "u0 holds the crown";
        }
    }
}

TEST_F(TableScreenTest, PercivalsCombinedPictureLastsUntilTheEndWhenEveryRoleFadesIn) {
    Open(/*localOwnsTheRoom=*/false);
    // Three battles won with no pick yet is the hunt. The game is not over, so Percival must still
    // see one picture for Merlin at seat 0 and Morgana at seat 6.
    auto game = RoomBuilder(10).Played(1, true).Played(2, true).Played(3, true).CurrentRound(3);
    Show(Cast(game, "u1"));
    EXPECT_EQ(SeatOf(0, 10).Avatar->Picture(), "SpriteMorganaMerlin");
    EXPECT_EQ(SeatOf(6, 10).Avatar->Picture(), "SpriteMorganaMerlin");
    EXPECT_EQ(SeatOf(9, 10).Root->Picture(), "spriteQuestionRed") << "the hunt shows the evil side";

    // The pick ends the game, and the same two seats now show their own pictures.
    Show(Cast(game.MerlinPick(std::string("u0"), true), "u1"));  // the Assassin found Merlin
    EXPECT_EQ(SeatOf(0, 10).Avatar->Picture(), "SpriteMerlin");
    EXPECT_EQ(SeatOf(6, 10).Avatar->Picture(), "SpriteMorgana");
    EXPECT_TRUE(Get("GoodLost").ActiveSelf());
    EXPECT_TRUE(Get("GoodLost").Flag("IsGoodLost"));
    EXPECT_FALSE(Get("playAgainButton").ActiveSelf()) << "play again is the owner's";
    EXPECT_FALSE(Get("startedObjects").ActiveSelf());
    // The pictures fade in over time, so the opacity is read after six seconds and against a
    // threshold, not for an exact value.
    app->StepSeconds(6);
    for (std::int32_t i = 0; i < 10; ++i) {
        EXPECT_GT(SeatOf(i, 10).Avatar->Tint().a, 200) << "role " << i << " has faded in";
    }
}

TEST_F(TableScreenTest, BoardAndSkipTrackFollowTheGame) {
    Open(/*localOwnsTheRoom=*/false);
    Show(
        Cast(RoomBuilder(7).Played(1, true).Played(2, false).Played(3, false).CurrentRound(4).Skips(
                 4, 2),
             "u3"));
    // Children count from 0: Child(2) is battle 3, which failed, and Child(3) is battle 4, the
    // current one.
    EXPECT_EQ(Get("roundCanvas").Child(2).Picture(), "spriteRoundFail");
    EXPECT_EQ(Get("roundCanvas").Child(3).Tint(), Tints::YellowCell);
    EXPECT_EQ(Get("minFails/Number").Text(), "2");
    // Two skips put the bag on the third place of the track, one past the number of rejected
    // teams.
    EXPECT_EQ(Get("imageSkip3").Picture(), "spriteSkipBag");
    EXPECT_EQ(Get("GoodCount").Text(), "4");
    EXPECT_EQ(Get("EvilCount").Text(), "3");
    EXPECT_TRUE(Get("RoundBoard").Flag("IsRoundFade"));

    // The same screen is used for the next game, so the lobby has to take back what the last game
    // drew: cell pictures, fail counts and the bag.
    Show(Cast(RoomBuilder(7).Lobby(), "u3"));
    EXPECT_EQ(Get("roundCanvas").Child(2).Picture(), "roundCanvas3");
    EXPECT_FALSE(Get("Round3/Fails").ActiveSelf());
    EXPECT_EQ(Get("imageSkip3").Picture(), "spriteSkip3");
}

TEST_F(TableScreenTest, ASeatASitInPlaysShowsTheBadgeBesideItsPlayersName) {
    Open(/*localOwnsTheRoom=*/false);
    auto room = Cast(RoomBuilder(5), "u3");
    // A reference into `room`: the changes below alter the room itself, and each Show sends a copy
    // of its current state.
    auto& gone = (*room.Players)[2];
    gone.SitIn = "sit-in-bot";
    Show(room);
    EXPECT_TRUE(SeatOf(2, 5).BotBadge->ActiveSelf());
    // The name stays that of the player who left, not of the bot; the badge alone tells the
    // difference.
    EXPECT_EQ(SeatOf(2, 5).Name->Text(), gone.Name);
    EXPECT_FALSE(SeatOf(1, 5).BotBadge->ActiveSelf());

    gone.SitIn.reset();  // back at the table
    Show(room);
    EXPECT_FALSE(SeatOf(2, 5).BotBadge->ActiveSelf());
}

TEST_F(TableScreenTest, BadSnapshotsAreLoggedAndTheLastGoodTableStays) {
    Open(/*localOwnsTheRoom=*/false);
    Show(Cast(RoomBuilder(6), "u2"));
    // A copy of the last good room, to be compared after the bad documents have arrived.
    const auto drawn = Screen()->room();
    const auto errorsBefore = TableErrors();

    // Three kinds of damage: a field of the wrong type, a game round missing from the map, and
    // twelve players (six and six more). The second also has a failed battle 1, so drawing any
    // part of it would show up in Round1/Fails.
    auto wrongType = model::ToJson(Cast(RoomBuilder(6), "u2")).as_object();
    wrongType["Players"] = "six people";
    auto missingRound = model::ToJson(Cast(RoomBuilder(6).Played(1, false), "u2")).as_object();
    missingRound["GamePlay"].as_object()["GameRounds"].as_object().erase("3");
    auto tooMany = model::ToJson(Cast(RoomBuilder(6), "u2")).as_object();
    for (int i = 0; i < 6; ++i) {
        tooMany["Players"].as_array().push_back(model::ToJson(
            model::Player{"X" + std::to_string(i), "x" + std::to_string(i), true, true}));
    }
    for (auto* bad : {&wrongType, &missingRound, &tooMany}) {
        // Put does not fill in the room's id as Show does, so each document gets it here.
        bad->insert_or_assign("RoomId", roomId);
        // Put waits for the log line of an arriving document, which is written for a bad one as
        // well; otherwise this would time out.
        Put(*bad);
    }
    EXPECT_EQ(Screen()->room(), drawn);
    // One error for each bad document. TableErrors leaves out the voice lines, which could come at
    // any frame.
    EXPECT_EQ(TableErrors(), errorsBefore + 3);
    EXPECT_FALSE(Get("Round1/Fails").ActiveSelf()) << "nothing of the bad game was drawn";
    EXPECT_TRUE(SeatOf(5, 6).Root->ActiveSelf());
    EXPECT_FALSE(Get("connectionError").ActiveSelf()) << "listener errors are never shown";
}

TEST_F(TableScreenTest, KickedPlayerIsToldOnceAndHearsNoMore) {
    Open(/*localOwnsTheRoom=*/false);
    Show(Cast(RoomBuilder(6).Lobby(), "u3"));
    Show(Cast(RoomBuilder(5).Lobby(), "u9"));  // u9 is nobody: the local player is gone
    EXPECT_TRUE(Get("connectionError").ActiveSelf());
    EXPECT_EQ(Get("connectionError/Topic").Text(), "Alert!");
    EXPECT_EQ(Get("connectionError/Message").Text(), "You've been kicked out by the owner");
    EXPECT_FALSE(Screen()->isListening());
    // With this flag down the popup's button leads to GameCreate, as checked at the end, instead
    // of reopening the table.
    EXPECT_FALSE(Screen()->reloadScene());

    const auto arrivals = logs().Count(LogLevel::Info, "New room data arrived");
    // Written directly and not through Put, which would wait for the very arrival that must not
    // happen. The document even has the local player back in it.
    valskarn::testing::PutDocument(world, roomId,
                                   model::ToJson(Cast(RoomBuilder(6).Lobby(), "u3")).as_object());
    world.Backend().Tree().Set("room/" + roomId + "/players/" + hostId, nullptr);
    // That something does not happen cannot be waited for, so both sides get twenty rounds in
    // which a late event could come through.
    for (int i = 0; i < 20; ++i) {
        world.PumpAll();
        app->Step();
    }
    EXPECT_EQ(logs().Count(LogLevel::Info, "New room data arrived"), arrivals);
    EXPECT_EQ(Get("connectionError/Topic").Text(), "Alert!");
    EXPECT_TRUE(app->Click("connectionError/ButtonYes"));
    app->Step();
    EXPECT_EQ(app->SceneName(), "GameCreate");
}

TEST_F(TableScreenTest, LostConnectionShowsThePopupAndTheTableComesBack) {
    Open(/*localOwnsTheRoom=*/false);
    // The presence write of the first connection has landed before the connection drops.
    ASSERT_TRUE(Settle([&] { return logs().Count(LogLevel::Info, "Online status writen") == 1; }));
    auto realtime = platform::CloudApp::DefaultInstance(*local)->Realtime();
    realtime->GoOffline();
    ASSERT_TRUE(Settle([&] { return Get("connectionError").ActiveSelf(); }));
    EXPECT_EQ(Get("connectionError/Topic").Text(), "Connection Error!");
    EXPECT_FALSE(Get("opacityRectangle").Interactable()) << "a tap outside does not close it";
    // The server must have noticed the loss before the device goes online again; otherwise the
    // last wait could be met by the old presence entry.
    ASSERT_TRUE(Settle([&] { return !valskarn::testing::IsOnline(world, roomId, localId); }));

    realtime->GoOnline();
    ASSERT_TRUE(Settle([&] {
        return !Get("connectionError").ActiveSelf() &&
               valskarn::testing::IsOnline(world, roomId, localId);
    }));
    // Coming back has to write the presence again: one write from opening and at least one from
    // the return.
    EXPECT_GE(logs().Count(LogLevel::Info, "Online status writen"), 2u);
    EXPECT_FALSE(Get("opacityRectangle").ActiveSelf());
}

// The error popup's reload opens the table afresh on the same visit: the device stays online, so
// the reopened table's presence write is not cut short (its fault showed the error again).
TEST_F(TableScreenTest, TheErrorPopupsReloadKeepsTheDeviceOnline) {
    Open(/*localOwnsTheRoom=*/false);
    ASSERT_TRUE(Settle([&] { return logs().Count(LogLevel::Info, "Online status writen") == 1; }));
    // Shared with the listener, which may outlive this test body when an assertion ends it.
    auto connected = std::make_shared<std::vector<bool>>();
    // This path holds the client's own view of its connection, so a drop during the reload would
    // show up as a further value.
    auto watch = platform::CloudApp::DefaultInstance(*local)
                     ->Realtime()
                     ->GetReference(".info/connected")
                     .AddValueListener([connected](const platform::ValueChangedEvent& event) {
                         connected->push_back(event.Snapshot && event.Snapshot->ValueAsBool());
                     });
    // The first value has to be in before the reload starts, so that later ones can be told from
    // it.
    ASSERT_TRUE(Settle([&] { return !connected->empty(); }));

    Screen()->ActivateErrorPopup(true, true, "ERROR !", "Please reload.", true);
    ASSERT_TRUE(app->Click("connectionError/ButtonYes"));
    app->Step();
    BackgroundWork::Of(*local).JoinAll();  // the closed table's detaching is over
    // While the scene is being replaced there may be no screen or no room yet, hence the two
    // checks first. The second presence write is the reopened table's.
    ASSERT_TRUE(Settle([&] {
        return Screen() && Screen()->room() &&
               logs().Count(LogLevel::Info, "Online status writen") == 2;
    }));
    // Lets events still under way reach the listener before its list is read.
    world.PumpAll();
    // A break would leave true, false, true in the list.
    EXPECT_EQ(*connected, std::vector<bool>{true}) << "online throughout";
    EXPECT_TRUE(valskarn::testing::IsOnline(world, roomId, localId));
    EXPECT_FALSE(Get("connectionError").ActiveSelf());
    EXPECT_EQ(TableErrors(), 0u);
    watch.Stop();
}

TEST_F(TableScreenTest, OpeningKeepsTheRoomForTheWayBackFromTheHomeScreen) {
    Open(/*localOwnsTheRoom=*/false);
    // The room is stored on opening, with no need to leave the table first.
    EXPECT_EQ(app::PrefsStore::Instance(*local)->GetString(app::PrefKeys::LastRoom), roomId);
}

// The server moves the game on and passes the owner role: an absent owner holds no one up.
TEST_F(TableScreenTest, OwnerOfflineDuringAGameBlocksNoOne) {
    Open(/*localOwnsTheRoom=*/false);
    Show(Cast(RoomBuilder(5), "u1"));
    const std::string ownerEntry = "room/" + roomId + "/players/" + hostId;
    // Setting null removes the owner's presence entry, which is what the table reads as offline;
    // the room document stays as it was.
    world.Backend().Tree().Set(ownerEntry, nullptr);
    ASSERT_TRUE(Settle([&] { return SeatOf(0, 5).OnlineStatus->Picture() == "statusOffline"; }));
    EXPECT_FALSE(Get("roomOwnerOffline").ActiveSelf());
    EXPECT_FALSE(Get("opacityRectangleRoomOwnerError").ActiveSelf());
}

// The controls follow the document's owner field both ways, whatever seat the owner holds.
TEST_F(TableScreenTest, TheOwnersControlsFollowTheRoleAsItPasses) {
    Open(/*localOwnsTheRoom=*/false);
    // All are ready from the start, so what changes below comes from the owner field alone.
    auto lobby = Cast(RoomBuilder(5).Lobby().Edit([](model::Room& r) {
        for (auto& player : *r.Players) {
            player.IsReady = true;
        }
    }),
                      "u1");
    Show(lobby);
    EXPECT_EQ(Get("readyText").Text(), "Cancel");
    EXPECT_FALSE(Get("objectTableButton").ActiveSelf());

    auto mine = lobby;
    // The owner field holds a copy of a player's data and the order of players is untouched, so
    // the local player becomes the owner while sitting in the second seat.
    mine.RoomOwner = (*mine.Players)[1];
    Show(mine);
    EXPECT_EQ(Get("readyText").Text(), "Start Game");
    EXPECT_TRUE(Get("objectTableButton").ActiveSelf());
    EXPECT_TRUE(Get("StartButton").Interactable()) << "every other seat is ready";
    EXPECT_EQ(Get("tableOptions/Text").Text(), "The table is yours now");

    auto theirs = lobby;
    // The role moves on to u2, a third player, so the local player has to lose the controls again.
    theirs.RoomOwner = (*theirs.Players)[2];
    Show(theirs);
    EXPECT_NE(Get("readyText").Text(), "Start Game");
    EXPECT_FALSE(Get("objectTableButton").ActiveSelf());
}

TEST_F(TableScreenTest, ExitAsksFirstAndClosingDetachesEverything) {
    Open(/*localOwnsTheRoom=*/false);
    // Kept for the comparison after leaving, where a different service must be found.
    auto service = valskarn::testing::Rooms(*local);
    ASSERT_TRUE(app->Click("buttonExit"));
    EXPECT_EQ(Get("alertMessage").Text(), "ARE YOU SURE YOU WANT TO EXIT?");
    EXPECT_TRUE(Get("exitRestartPopUp").Flag("IsRestartFade"));
    ASSERT_TRUE(app->Click("exitRestartPopUp/ButtonNo"));
    EXPECT_FALSE(Screen()->isExit());
    // "No" starts a fade, and the popup goes inactive when that is over, hence the wait before the
    // two checks.
    app->StepSeconds(1.1);
    EXPECT_FALSE(Get("exitRestartPopUp").ActiveSelf());
    EXPECT_FALSE(Get("opacityRectangle").ActiveSelf());

    ASSERT_TRUE(app->Click("buttonExit"));
    ASSERT_TRUE(app->Click("exitRestartPopUp/ButtonYes"));
    // The change of scene takes effect in the next frame, not within the click.
    app->Step();
    EXPECT_EQ(app->SceneName(), "GameCreate");
    // Opening the table keeps the display awake; closing has to give that back to the system.
    EXPECT_EQ(app->Device().sleepTimeout, engine::SleepTimeout::SystemSetting);
    EXPECT_NE(valskarn::testing::Rooms(*local), service) << "the room service starts afresh";
    ASSERT_TRUE(Settle([&] { return !valskarn::testing::IsOnline(world, roomId, localId); }))
        << "the connection cycle dropped the presence flag";
    EXPECT_EQ(valskarn::testing::ReadRoom(world, roomId).Players->size(), 2u)
        << "leaving writes nothing to the room";

    // Nothing reaches the closed screen.
    const auto arrivals = logs().Count(LogLevel::Info, "New room data arrived");
    // Put cannot be used with the table closed, since it waits for an arrival.
    valskarn::testing::PutDocument(world, roomId,
                                   model::ToJson(Cast(RoomBuilder(6).Lobby(), "u3")).as_object());
    for (int i = 0; i < 20; ++i) {
        world.PumpAll();
        app->Step();
    }
    EXPECT_EQ(logs().Count(LogLevel::Info, "New room data arrived"), arrivals);
    EXPECT_TRUE(logs().Contains(LogLevel::Info, "Stopped document listen"));
}

TEST_F(TableScreenTest, OwnerRestartStopsTheGameAndClosesThePopup) {
    Open(/*localOwnsTheRoom=*/true);
    // Four more players, all ready, then the owner starts a real game.
    for (int i = 1; i <= 4; ++i) {
        auto& player = Device("p" + std::to_string(i));
        ASSERT_EQ(valskarn::testing::Join(world, player, roomId, "Player" + std::to_string(i)),
                  model::RoomJoinStatus::SUCCESS);
        // Awaited one by one, so each player is in and ready on the server before the next joins.
        world.Await(valskarn::testing::Rooms(player)->MakeReady(
            valskarn::testing::Rooms(player)->userId(), true));
    }
    // Five players with the four others ready are enough; the owner has not set a flag of their
    // own.
    ASSERT_TRUE(Settle([&] { return Get("StartButton").Interactable(); }));
    ASSERT_TRUE(app->Click("StartButton"));
    EXPECT_TRUE(Get("roomIdOnTable/LoaderStart").ActiveSelf());
    // The log line tells of the start call, while the table changes with the room document; the
    // two may come in different frames, so each has its own wait.
    ASSERT_TRUE(Settle([&] { return logs().Contains(LogLevel::Info, "Game started"); }));
    ASSERT_TRUE(Settle([&] { return Screen()->room()->InGame; }));
    EXPECT_FALSE(Get("tableOptions").ActiveSelf());
    EXPECT_FALSE(Get("roomIdOnTable/LoaderStart").ActiveSelf());

    ASSERT_TRUE(app->Click("buttonRestart"));
    EXPECT_EQ(Get("alertMessage").Text(), "ARE YOU SURE YOU WANT TO RESTART?");
    ASSERT_TRUE(app->Click("exitRestartPopUp/ButtonYes"));
    // The loader stays up until the stopped game comes back in the document.
    EXPECT_TRUE(Get("playAgainLoader").ActiveSelf());
    ASSERT_TRUE(Settle([&] { return logs().Contains(LogLevel::Info, "Game stopped"); }));
    ASSERT_TRUE(Settle([&] { return !Screen()->room()->InGame; }));
    EXPECT_FALSE(Get("playAgainLoader").ActiveSelf());
    // A restart stays in the scene; the table returns to the lobby through the room document.
    EXPECT_EQ(app->SceneName(), "GamePlay");
    app->StepSeconds(1.1);
    EXPECT_FALSE(Get("exitRestartPopUp").ActiveSelf());

    // The room passes to another owner (u0 is nobody's device) while the confirmation is open:
    // the restart control goes, the server refuses the stop, the error popup shows and the
    // confirmation still closes.
    ASSERT_TRUE(app->Click("buttonRestart"));
    // Cast does not fit here: the local device is also the host, so replacing both u0 and u1 would
    // give it two seats. Only u1 is replaced, and u0 remains the owner.
    std::string text = boost::json::serialize(model::ToJson(RoomBuilder(5).Lobby().Build()));
    Replace(text, "\"u1\"", "\"" + localId + "\"");
    auto handedOver = boost::json::parse(text).as_object();
    handedOver["RoomId"] = roomId;
    Put(handedOver);
    ASSERT_TRUE(Settle([&] { return !Get("buttonRestart").ActiveSelf(); }));
    ASSERT_TRUE(app->Click("exitRestartPopUp/ButtonYes"));
    ASSERT_TRUE(Settle([&] { return Get("connectionError").ActiveSelf(); }));
    EXPECT_EQ(Get("connectionError/Topic").Text(), "ERROR !");
    EXPECT_FALSE(Get("playAgainLoader").ActiveSelf());
    // Unlike the kicked player's popup, this one reopens the table, so the flag must be up.
    EXPECT_TRUE(Screen()->reloadScene());

    // Its button reopens the table on the same room.
    ASSERT_TRUE(app->Click("connectionError/ButtonYes"));
    app->Step();
    // Screen() is asked for again each time, because the reload replaces the controller and there
    // may be none for a moment.
    ASSERT_TRUE(Settle([&] { return Screen() && Screen()->room().has_value(); }));
    EXPECT_EQ(Get("roomId").Text(), "ID: " + roomId);
    EXPECT_EQ(app->GetEngine().LoadHistory().back(), "GamePlay");
}

TEST_F(TableScreenTest, HelpMusicAndShare) {
    Open(/*localOwnsTheRoom=*/false);
    Show(Cast(RoomBuilder(8), "u1"));
    ASSERT_TRUE(app->Click("helpButton"));
    EXPECT_TRUE(Get("characterReveal").Flag("IsReveal"));
    // The cards follow the number of players: at eight the third warrior has a card, while the
    // fourth and Oberon have none.
    for (const char* card : {"ObjServent3", "ObjPercival", "ObjMorgana"}) {
        EXPECT_TRUE(Get(card).ActiveSelf()) << card;
    }
    for (const char* card : {"ObjServent4", "ObjOberon"}) {
        EXPECT_FALSE(Get(card).ActiveSelf()) << card;
    }
    // There are two pages and the second press has nowhere to go: it stays on the last page, where
    // wrapping round would show "●○".
    ASSERT_TRUE(app->Click("characterReveal/ButtonRight"));
    ASSERT_TRUE(app->Click("characterReveal/ButtonRight"));
    EXPECT_EQ(Get("pageDots").Text(), "○●");
    ASSERT_TRUE(app->Click("characterReveal/ButtonLeft"));
    EXPECT_EQ(Get("pageDots").Text(), "●○");
    ASSERT_TRUE(app->Click("overlayRectangle"));
    // The help closes with a short animation and becomes inactive after it.
    app->StepSeconds(0.3);
    EXPECT_FALSE(Get("characterReveal").ActiveSelf());

    auto prefs = local->Get<app::PrefsStore>();
    ASSERT_TRUE(app->Click("musicButton"));
    EXPECT_FALSE(Get("audioSource").ActiveSelf());
    EXPECT_TRUE(Get("musicOffImage").ActiveSelf());
    // A second store opened on the same file reads what was written to disk, not what the first
    // one holds in memory.
    EXPECT_EQ(app::PrefsStore(prefs->File()).GetInt(app::PrefKeys::MusicOff), 1) << "saved";
    ASSERT_TRUE(app->Click("musicButton"));
    EXPECT_TRUE(Get("musicOnImage").ActiveSelf());

    ASSERT_TRUE(app->Click("shareButton"));
    app->Step();
    // The size is asserted first, as the lines below read the first entry.
    ASSERT_EQ(app->Device().shares.size(), 1u);
    EXPECT_EQ(app->Device().shares[0].subject, "Valskarn - Room ID");
    EXPECT_EQ(app->Device().shares[0].text, roomId);
}

TEST_F(TableScreenTest, FirstGameOnADeviceOpensTheHelpOnce) {
    Open(/*localOwnsTheRoom=*/false);
    // The fixture sets this flag to 1 to keep the help shut. It is put back after Open, so the
    // help has to come from the game shown next.
    local->Get<app::PrefsStore>()->SetInt(app::PrefKeys::NewUser, 0);
    Show(Cast(RoomBuilder(5), "u1"));
    EXPECT_TRUE(Get("characterReveal").ActiveSelf());
    // The table sets the flag itself when it opens the help, and that keeps later games from
    // opening it again.
    EXPECT_EQ(local->Get<app::PrefsStore>()->GetInt(app::PrefKeys::NewUser), 1);
}

}  // namespace
}  // namespace valskarn::table
