// The home screen: creating and joining rooms, the checks before anything is sent, the popups,
// the agreement, the music switch, sharing and the back key.

#include <gtest/gtest.h>

#include "app/Links.hpp"
#include "model/RoomJson.hpp"
#include "rooms/RoomTestKit.hpp"
#include "screens/CanvasStartGame.hpp"
#include "screens/ScreenKit.hpp"

namespace valskarn::testing {
namespace {

using model::Player;

// Drives the GameCreate scene as a player would, with clicks, typed text and stepped time, then
// checks what is shown, what the preferences hold and what reached the stored rooms. Setting
// newUserWelcome to 1 before Open() keeps the agreement popup shut, since a value of 0 brings it
// up outside Android. Answers from the room service arrive while frames are stepped, so tests wait
// for them with StepUntil, whereas popups and fades run on stepped seconds. Rooms in states that
// are slow to reach by play, such as full or already in game, are planted with PutRoom().
class HomeScreenTest : public ScreenTest {
protected:
    void Open() {
        app.Open("GameCreate");
        ASSERT_EQ(app.SceneName(), "GameCreate");
    }
    // A room made straight in the store, with `players` members and the given state.
    void PutRoom(const std::string& id, int players, bool inGame) {
        model::Room room;
        room.RoomId = id;
        // Players is optional and has to be filled before anything is pushed into it. The owner is
        // copied from the first entry further down, so `players` must be at least 1.
        room.Players.emplace();
        for (int i = 0; i < players; ++i) {
            // With players = 2 this gives P0 with id user-0 and P1 with id user-1; the last field
            // is true for P0 alone, the member who becomes RoomOwner.
            room.Players->push_back(
                Player{"P" + std::to_string(i), "user-" + std::to_string(i), true, i == 0});
        }
        room.RoomOwner = room.Players->front();
        room.CreatedAt = 1000;
        room.Version = 11;
        room.InGame = inGame;
        room.Options["Public"] = false;
        PutDocument(world, id, model::ToJson(room).as_object());
    }
    // Goes from the id field to the confirm button and stops there, so the caller has to step on
    // until the outcome shows. The popup opens only once the room has been found, hence the wait
    // in the middle. A failed ASSERT_ in here leaves this helper only; the calling test carries
    // on.
    void JoinWith(const std::string& roomId, const std::string& name) {
        ASSERT_TRUE(app.Type("inputRoomId", roomId));
        ASSERT_TRUE(app.Click("buttonJoin"));
        ASSERT_TRUE(StepUntil([&] { return Shown("popUpJoinRoom"); })) << "the join popup opens";
        ASSERT_TRUE(app.Type("inputJoinPlayerName", name));
        ASSERT_TRUE(app.Click("buttonJoinDone"));
    }
    // Finds the field by its place, the fifth child of otherElements. The first test checks that
    // this place really holds inputRoomId, so reordering the scene's elements fails there with a
    // clear name.
    engine::Element& RoomIdField() { return app.Get("otherElements").Child(4); }
    // The line under the room id field: a placeholder would vanish while the field is focused.
    std::string RoomIdError() { return TextOf("roomIdErrorMsg"); }
};

TEST_F(HomeScreenTest, OpensOnTheMainScreenWithEveryPopupClosed) {
    prefs->SetInt("newUserWelcome", 1);
    Open();
    EXPECT_TRUE(Shown("otherElements"));
    EXPECT_TRUE(Shown("optionsElements"));
    for (const char* popup : {"popUp", "popUpJoinRoom", "creditsPopup", "helpPopup",
                              "settingsPopUp", "ExitPopUp", "eulaPopup", "opacityRectangle"}) {
        EXPECT_FALSE(Shown(popup)) << popup;
    }
    EXPECT_EQ(RoomIdField().Name(), "inputRoomId");
    EXPECT_TRUE(app.Get("otherElements").Flag("IsGameCreateFade"));
    // Nothing has set musicOff in this test, so music is on by default.
    EXPECT_TRUE(app.Get("audioSource").IsPlaying());
}

TEST_F(HomeScreenTest, AnInvalidNameIsSavedAndShownButNothingIsSent) {
    prefs->SetInt("newUserWelcome", 1);
    Open();
    ASSERT_TRUE(app.Click("buttonCreateGame"));
    EXPECT_FALSE(Shown("otherElements"));
    EXPECT_TRUE(Shown("popUp"));
    // Two characters, one below the minimum of three. The name is still written to the
    // preferences, which is why the reopened scene can offer it again.
    ASSERT_TRUE(app.Type("inputPlayerName", "Al"));
    ASSERT_TRUE(app.Click("buttonDone"));
    EXPECT_EQ(TextOf("nameErrorMsg"), "Name should contain at least 3 characters");
    EXPECT_TRUE(Shown("buttonDone"));
    EXPECT_EQ(prefs->GetString("playerName"), "Al");
    // Half a second of frames gives a creation sent by mistake time to show itself before the room
    // id is checked.
    app.StepSeconds(0.5);
    EXPECT_TRUE(rooms::RoomOperation::Instance(device)->roomId().empty()) << "no room was made";

    // The next visit offers the saved name in both name fields.
    app.Open("GameCreate");
    EXPECT_EQ(TextOf("inputPlayerName"), "Al");
    EXPECT_EQ(TextOf("inputJoinPlayerName"), "Al");
}

TEST_F(HomeScreenTest, CreatingARoomWaitsWithDotsThenOpensTheTable) {
    prefs->SetInt("newUserWelcome", 1);
    Open();
    app.Click("buttonCreateGame");
    app.Type("inputPlayerName", "Astrid");
    app.Toggle("isPublicRoom", true);
    ASSERT_TRUE(app.Click("buttonDone"));
    // The waiting state lasts only while the creation is under way, so it is checked straight
    // after the click, before the test steps towards the next scene. The dots begin with a single
    // one.
    EXPECT_FALSE(Shown("buttonDone"));
    EXPECT_TRUE(app.Get("loadInOut").Flag("IsLoad"));
    EXPECT_EQ(TextOf("loadingText"), ".");
    EXPECT_FALSE(app.Get("background").Interactable());

    ASSERT_TRUE(StepUntilScene("GamePlay"));
    auto rooms = rooms::RoomOperation::Instance(device);
    ASSERT_EQ(rooms->roomId().size(), 6u);
    const model::Room room = ReadRoom(world, rooms->roomId());
    EXPECT_EQ(room.RoomOwner->Name, "Astrid") << "an owner's name keeps its case";
    // Follows the isPublicRoom switch from the popup into the stored options.
    EXPECT_TRUE(room.Options.at("Public").as_bool());
}

TEST_F(HomeScreenTest, BadRoomIdsNeverReachTheRoomService) {
    Open();
    struct Case {
        std::string typed;
        std::string message;
    };
    // An empty field has a message of its own. The next two ids are one character short of six and
    // one too long; the last has the right length, so only its slash can be the reason for
    // refusing it.
    for (const auto& c : std::vector<Case>{{"", "ENTER ROOM ID"},
                                           {"ABC12", "INVALID ROOM ID"},
                                           {"ABC1234", "INVALID ROOM ID"},
                                           {"AB/C12", "INVALID ROOM ID"}}) {
        SCOPED_TRACE(c.typed);
        app.Type("inputRoomId", c.typed);
        ASSERT_TRUE(app.Click("buttonJoin"));
        EXPECT_EQ(RoomIdError(), c.message);
        EXPECT_TRUE(Shown("roomIdErrorMsg"));
        EXPECT_EQ(app.Get("roomIdErrorMsg").TextColor(),
                  screens::CanvasStartGame::RoomIdErrorColor);
        EXPECT_EQ(RoomIdField().Text(), c.typed) << "the id stays for the player to mend";
    }
    // Had the last id been looked up, the answer would have replaced the message by now.
    StepUntil([] { return false; }, std::chrono::milliseconds(400));
    EXPECT_EQ(RoomIdError(), "INVALID ROOM ID");
    EXPECT_TRUE(Log().Lines(LogLevel::Error).empty());
    // Typing again takes the reason away.
    app.Type("inputRoomId", "AB/C1");
    EXPECT_EQ(RoomIdError(), "");
}

TEST_F(HomeScreenTest, AMissingRoomIsReportedInTheRoomIdField) {
    Open();
    // Six plain letters pass the checks made on the screen, so this message has to come from
    // looking the room up, and the test must wait for it.
    app.Type("inputRoomId", "zzzzzz");
    app.Click("buttonJoin");
    ASSERT_TRUE(StepUntil([&] { return RoomIdError() == "ROOM DOESN'T EXIST"; }));
    EXPECT_FALSE(Shown("popUpJoinRoom"));
}

TEST_F(HomeScreenTest, JoiningByIdUsesUpperCaseAndOpensTheTable) {
    auto& host = world.AddDevice("host");
    const std::string roomId = CreateRoom(world, host, "Host");
    Open();
    std::string lower = roomId;
    for (char& c : lower) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char may hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    JoinWith(lower, "bjorn");
    EXPECT_TRUE(app.Get("loadInOutJoin").Flag("IsLoad"));
    ASSERT_TRUE(StepUntilScene("GamePlay"));
    const model::Room room = ReadRoom(world, roomId);
    ASSERT_EQ(room.Players->size(), 2u);
    // The host sits in seat 0, so the newcomer is at index 1. The room gets the name in upper case
    // while the preferences keep what was typed.
    EXPECT_EQ(room.Players->at(1).Name, "BJORN");
    EXPECT_EQ(prefs->GetString("playerName"), "bjorn") << "saved as typed";
    EXPECT_EQ(Log().Count(LogLevel::Info, "joined"), 1u);
}

TEST_F(HomeScreenTest, TheOwnerGoesBackIntoTheirRoomWithEnter) {
    // The same device makes the room before the scene opens, so it comes back with the user id
    // that the room already knows as its owner.
    const std::string roomId = CreateRoom(world, device, "Owner");
    prefs->SetInt("newUserWelcome", 1);
    Open();
    app.Type("inputRoomId", roomId);
    // Submit() stands for the Enter key, here and in the name field, so neither buttonJoin nor
    // buttonJoinDone is used.
    ASSERT_TRUE(app.Get("inputRoomId").Submit());
    ASSERT_TRUE(StepUntil([&] { return Shown("popUpJoinRoom"); }));
    app.Type("inputJoinPlayerName", "Owner");
    ASSERT_TRUE(app.Get("inputJoinPlayerName").Submit());
    ASSERT_TRUE(StepUntilScene("GamePlay"));
    EXPECT_EQ(Log().Count(LogLevel::Info, "EXISITING_OWNER"), 1u);
    EXPECT_TRUE(rooms::RoomOperation::Instance(device)->isRoomOwner());
    // Coming back must not add the owner a second time: one member before, one after.
    EXPECT_EQ(ReadRoom(world, roomId).Players->size(), 1u);
    // The join is sent in upper case; coming back under one's own name keeps it as typed.
    EXPECT_EQ(ReadRoom(world, roomId).Players->front().Name, "Owner");
}

// Both rooms exist, so the join popup opens for each and the refusal comes only after the name is
// confirmed. The second case runs on the same open scene, which shows that the first refusal left
// it working.
TEST_F(HomeScreenTest, ARefusedJoinShowsTheReasonAndTheHomeScreenStaysUsable) {
    PutRoom("FULL10", 10, false);
    PutRoom("BUSY01", 5, true);
    Open();
    struct Case {
        std::string roomId;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{{"FULL10", "Room full"}, {"BUSY01", "In Game"}}) {
        SCOPED_TRACE(c.roomId);
        JoinWith(c.roomId, "Sigrid");
        ASSERT_TRUE(StepUntil([&] { return RoomIdError() == c.message; }));
        // The message can appear while the popup is still fading, so 1.1 seconds are stepped
        // before checking that it has gone.
        app.StepSeconds(1.1);
        EXPECT_FALSE(Shown("popUpJoinRoom"));
        EXPECT_FALSE(Shown("opacityRectangle"));
        EXPECT_TRUE(Shown("otherElements"));
        // The popup around the button is hidden by now, so the button's own active state is asked
        // for instead of whether it can be seen.
        EXPECT_TRUE(app.Get("buttonJoinDone").ActiveSelf()) << "ready for the next popup";
        EXPECT_FALSE(app.Get("loadInOutJoin").Flag("IsLoad"));
        EXPECT_TRUE(app.Get("background").Interactable());
        EXPECT_EQ(app.SceneName(), "GameCreate");
    }
    EXPECT_EQ(ReadRoom(world, "FULL10").Players->size(), 10u);
}

TEST_F(HomeScreenTest, TheAgreementIsShownToNewUsersExceptOnAndroid) {
    app.Device().platform = engine::RuntimePlatform::Android;
    Open();
    EXPECT_FALSE(Shown("eulaPopup"));
    // The Android visit must leave the value at 0; otherwise the second visit below would not
    // count as a new user's and no agreement would open.
    EXPECT_EQ(prefs->GetInt("newUserWelcome"), 0);

    app.Device().platform = engine::RuntimePlatform::LinuxPlayer;
    app.Open("GameCreate");
    ASSERT_TRUE(Shown("eulaPopup"));
    EXPECT_EQ(Log().Count(LogLevel::Info, "EulaHandler"), 1u);
    EXPECT_FALSE(Shown("eulaDoneButton"));
    // The done button follows the tick in both directions, so ticking, clearing and ticking again
    // are all tried before it is clicked.
    app.Toggle("isEulaChecked", true);
    EXPECT_TRUE(Shown("eulaDoneButton"));
    app.Toggle("isEulaChecked", false);
    EXPECT_FALSE(Shown("eulaDoneButton"));
    app.Toggle("isEulaChecked", true);
    ASSERT_TRUE(app.Click("eulaDoneButton"));
    EXPECT_FALSE(Shown("eulaPopup"));
    // A second PrefsStore on the same file sees only what was written to disk, not what `prefs`
    // holds in memory.
    EXPECT_EQ(app::PrefsStore(prefs->File()).GetInt("newUserWelcome"), 1) << "saved at once";
}

TEST_F(HomeScreenTest, TheSoundButtonFlipsTheOneMusicSetting) {
    // The setting is stored the other way round from the button: 1 means silence and 0 means
    // music.
    prefs->SetInt("musicOff", 1);
    prefs->SetInt("newUserWelcome", 1);
    Open();
    EXPECT_FALSE(app.Get("audioSource").IsPlaying());
    EXPECT_TRUE(Shown("soundOffImage"));
    EXPECT_FALSE(Shown("soundOnImage"));

    app.Click("buttonSound");
    EXPECT_TRUE(app.Get("audioSource").IsPlaying());
    EXPECT_TRUE(Shown("soundOnImage"));
    EXPECT_EQ(app::PrefsStore(prefs->File()).GetInt("musicOff"), 0);
    app.Click("buttonSound");
    EXPECT_FALSE(app.Get("audioSource").IsPlaying());
    EXPECT_EQ(app::PrefsStore(prefs->File()).GetInt("musicOff"), 1);
}

TEST_F(HomeScreenTest, AFailedSaveLeavesTheMusicAsItWas) {
    prefs->SetInt("newUserWelcome", 1);
    Open();
    // A folder where the file should be: every save fails.
    std::filesystem::create_directories(prefs->File());
    // The error comes out of the click itself. Sound, icon and the value in memory must all stay
    // as they were, so that they still agree with each other after the failure.
    EXPECT_THROW(app.Click("buttonSound"), std::exception);
    EXPECT_TRUE(app.Get("audioSource").IsPlaying());
    EXPECT_TRUE(Shown("soundOnImage"));
    EXPECT_EQ(prefs->GetInt("musicOff"), 0);
}

// Closing has two stages: the flag is cleared at once, which starts the fade, and the popup is
// hidden about a second later. Checks made right after the tap and after 1.05 seconds tell the two
// apart.
TEST_F(HomeScreenTest, PopupsOpenOverTheDimmedScreenAndATapBesideClosesThem) {
    prefs->SetInt("newUserWelcome", 1);
    Open();
    struct Case {
        const char* button;
        const char* popup;
        const char* flag;
    };
    for (const auto& c : std::vector<Case>{{"buttonCredits", "creditsPopup", "IsCredits"},
                                           {"buttonHelp", "helpPopup", "IsHelp"},
                                           {"buttonSettings", "settingsPopUp", "IsFadeSettings"},
                                           {"Exit", "ExitPopUp", "IsExitGame"}}) {
        SCOPED_TRACE(c.popup);
        ASSERT_TRUE(app.Click(c.button));
        EXPECT_TRUE(Shown(c.popup));
        EXPECT_TRUE(app.Get(c.popup).Flag(c.flag));
        EXPECT_TRUE(app.Get("opacityRectangle").Flag("IsFadeOutExit"));
        ASSERT_TRUE(app.Click("background"));
        EXPECT_FALSE(app.Get(c.popup).Flag(c.flag));
        EXPECT_TRUE(Shown(c.popup)) << "it fades before it goes";
        app.StepSeconds(1.05);
        EXPECT_FALSE(Shown(c.popup));
        EXPECT_FALSE(Shown("opacityRectangle"));
    }
    // A popup opened while the last one fades out stays open.
    app.Click("buttonCredits");
    app.Click("background");
    // Credits closes at 0 seconds and help opens at 0.5, so the check at 1.5 falls after the
    // moment when the credits' delayed hiding is due. That hiding must spare the dimming
    // rectangle, which both popups share.
    app.StepSeconds(0.5);
    app.Click("buttonHelp");
    app.StepSeconds(1.0);
    EXPECT_TRUE(Shown("helpPopup"));
    EXPECT_TRUE(Shown("opacityRectangle"));
}

TEST_F(HomeScreenTest, HelpHasTwoPages) {
    prefs->SetInt("newUserWelcome", 1);
    Open();
    app.Click("buttonHelp");
    EXPECT_FALSE(Shown("Page02"));
    app.Click("rightArrow");
    EXPECT_TRUE(Shown("Page02"));
    EXPECT_TRUE(app.Get("Page02").Flag("IsFadeP2"));
    // IsFade on Page01 means that page is faded out, so it is set while page two is shown.
    EXPECT_TRUE(app.Get("Page01").Flag("IsFade"));
    EXPECT_EQ(TextOf("pageDots"), "○●");
    app.Click("leftArrow");
    EXPECT_EQ(TextOf("pageDots"), "●○");
    EXPECT_TRUE(Shown("Page02")) << "hidden once it has faded";
    app.StepSeconds(1.05);
    // Going back updates the dots at once, but page two stays active until its fade is over.
    EXPECT_FALSE(Shown("Page02"));
}

TEST_F(HomeScreenTest, HelpOpensOnItsFirstPageFromHomeAndFromSettings) {
    prefs->SetInt("newUserWelcome", 1);
    Open();
    // Page one counts as showing only if all its signs agree: the popup is open, page two is
    // hidden, page one is not faded out and the dots mark the first page. A reset that misses one
    // of them fails here.
    auto onPageOne = [&] {
        return Shown("helpPopup") && !Shown("Page02") && !app.Get("Page01").Flag("IsFade") &&
               TextOf("pageDots") == "●○";
    };
    // Left on page two and closed, it comes back on page one.
    app.Click("buttonHelp");
    app.Click("rightArrow");
    app.Click("closeHelp");
    app.StepSeconds(1.05);
    EXPECT_FALSE(Shown("helpPopup"));
    app.Click("buttonHelp");
    EXPECT_TRUE(onPageOne());
    // Leaves on page two once more, this time closing by a tap beside the popup, so that both ways
    // of closing are followed by a fresh opening.
    app.Click("rightArrow");
    app.Click("background");
    app.StepSeconds(1.05);

    // From settings, the help takes the settings' place instead of opening beneath them.
    app.Click("buttonSettings");
    ASSERT_TRUE(app.Click("buttonHelpInSettings"));
    EXPECT_FALSE(Shown("settingsPopUp"));
    EXPECT_TRUE(onPageOne());
    EXPECT_TRUE(Shown("opacityRectangle"));
    // Steps past the time a delayed hide or reset would need, counted from the opening out of
    // settings.
    app.StepSeconds(1.05);
    EXPECT_TRUE(onPageOne()) << "no reset left from an earlier close hides it";
}

TEST_F(HomeScreenTest, EveryPopupHasItsOwnCloseControl) {
    prefs->SetInt("newUserWelcome", 1);
    Open();
    for (const auto& [button, popup, close] :
         {std::tuple{"buttonCreateGame", "popUp", "closeCreate"},
          std::tuple{"buttonCredits", "creditsPopup", "closeCredits"},
          std::tuple{"buttonHelp", "helpPopup", "closeHelp"},
          std::tuple{"buttonSettings", "settingsPopUp", "closeSettings"}}) {
        SCOPED_TRACE(popup);
        ASSERT_TRUE(app.Click(button));
        ASSERT_TRUE(app.Click(close));
        app.StepSeconds(1.05);
        EXPECT_FALSE(Shown(popup));
        EXPECT_FALSE(Shown("opacityRectangle"));
        // Opening the create popup hides otherElements, so for that case this checks that closing
        // brings them back.
        EXPECT_TRUE(Shown("otherElements"));
    }
    // An id from before the alphabet left out O, 0, I and 1 still finds its room.
    PutRoom("OLD0I1", 2, false);
    JoinWith("old0i1", "Sig");  // a name too short: the popup stays
    ASSERT_TRUE(Shown("popUpJoinRoom"));
    ASSERT_TRUE(app.Click("closeJoin"));
    app.StepSeconds(1.05);
    EXPECT_FALSE(Shown("popUpJoinRoom"));
    EXPECT_TRUE(Shown("otherElements"));
}

// The key is held from the start and the platform changes under it: three frames do nothing on the
// first platform, and a single frame on Android opens the popup.
TEST_F(HomeScreenTest, TheBackKeyOpensTheExitPopupOnAndroidOnly) {
    prefs->SetInt("newUserWelcome", 1);
    Open();
    app.Device().backKeyHeld = true;
    app.StepFrames(3);
    EXPECT_FALSE(Shown("ExitPopUp"));

    app.Device().platform = engine::RuntimePlatform::Android;
    app.StepFrames(1);
    EXPECT_TRUE(Shown("ExitPopUp"));
    // Letting go first makes the frames stepped below a test of the closing alone, without a held
    // key in play.
    app.Device().backKeyHeld = false;
    ASSERT_TRUE(app.Click("ButtonNo"));
    app.StepSeconds(1.05);
    EXPECT_FALSE(Shown("ExitPopUp"));
    EXPECT_EQ(app.Device().quitRequests, 0);

    app.Click("Exit");
    ASSERT_TRUE(app.Click("ButtonYes"));
    // No asked for nothing, so the count was still 0; Yes adds exactly one request.
    EXPECT_EQ(app.Device().quitRequests, 1);
    // Quitting shuts the services down; the screen says when that is over.
    EXPECT_TRUE(
        StepUntil([&] { return Log().Count(LogLevel::Info, "Exit from GameStartCanvas") == 1; }));
}

TEST_F(HomeScreenTest, SharingUsesTheLanguageAndTheStoreLinks) {
    prefs->SetInt("newUserWelcome", 1);
    prefs->SetString("selected-locale", "ko");
    Open();
    ASSERT_TRUE(app.Click("buttonShare"));
    // The share reaches the device only after a frame has been stepped, so the list is read after
    // that.
    app.Step();
    ASSERT_EQ(app.Device().shares.size(), 1u);
    const auto& share = app.Device().shares.front();
    EXPECT_EQ(share.subject, "Valskarn의 걱정이 되십시오");
    const std::string expected =
        "친구를 사귀고 Valskarn의 걱정이 되십시오! \n\n지금 다운로드\n\nAndroid "
        "Playstore:\n" +
        app::LinkSettings::Of(device).playStoreUrl + " \n\nApple Appstore:\n" +
        app::LinkSettings::Of(device).appleStoreUrl;
    EXPECT_EQ(share.text, expected);

    // Another language code shares nothing, while messages fall back to English.
    prefs->SetString("selected-locale", "pt");
    app.Click("buttonShare");
    app.StepFrames(2);
    EXPECT_EQ(app.Device().shares.size(), 1u);
    app.Type("inputRoomId", "");
    app.Click("buttonJoin");
    EXPECT_EQ(RoomIdError(), "ENTER ROOM ID");
}

TEST_F(HomeScreenTest, APlayerWhoNeverChoseALanguageSharesInTheAppsLanguage) {
    prefs->SetInt("newUserWelcome", 1);
    // The missing key is the point of this test: a stored value, even a default written by the
    // app, would hide the case of a player who never chose.
    ASSERT_FALSE(prefs->HasKey("selected-locale"));
    Open();
    ASSERT_TRUE(app.Click("buttonShare"));
    app.Step();
    ASSERT_EQ(app.Device().shares.size(), 1u) << "a fresh install shares too";
    EXPECT_EQ(app.Device().shares.front().subject, "Become Stoneborn of Valskarn");
}

// A stored language that is no string (a hand-edited file) is no language: English.
TEST_F(HomeScreenTest, AStoredLanguageThatIsNoStringFallsBackToEnglish) {
    prefs->SetInt("newUserWelcome", 1);
    prefs->SetString("selected-locale", "fr");
    Open();
    // The number replaces the text while the scene is running, and the 30 frames let the live
    // screen meet it, so more than the reading at load time is covered.
    prefs->SetInt("selected-locale", 7);
    app.StepFrames(30);
    app.Type("inputRoomId", "");
    app.Click("buttonJoin");
    EXPECT_EQ(RoomIdError(), "ENTER ROOM ID");
    // Falling back is expected behaviour and must not fill the log with errors.
    EXPECT_TRUE(Log().Lines(LogLevel::Error).empty());
}

TEST_F(HomeScreenTest, TheVideoControlOpensTheVideoPage) {
    prefs->SetInt("newUserWelcome", 1);
    Open();
    app.Click("buttonSettings");
    ASSERT_TRUE(app.Click("VideoNText"));
    // Comparing the whole list also shows that one click opens the page once and opens nothing
    // else.
    EXPECT_EQ(app.Device().openedUrls,
              std::vector<std::string>{app::LinkSettings::Of(device).videoPageUrl});
}

TEST_F(HomeScreenTest, FindRoomOpensThePublicList) {
    prefs->SetInt("newUserWelcome", 1);
    Open();
    ASSERT_TRUE(app.Click("findRoom"));
    // The scene is checked after one step, which gives the change asked for by the click a frame
    // to happen in.
    app.Step();
    EXPECT_EQ(app.SceneName(), "MatchMaking");
}

}  // namespace
}  // namespace valskarn::testing
