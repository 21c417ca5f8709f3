/*
 * Runs the table screen: it binds the buttons, listens to the room document and to presence, and
 * redraws from each snapshot. A room snapshot passes through OnRoomSnapshot to ShowRoom, which
 * plans the game, replaces room_ and then draws seats, presence, game or lobby, and story. Update
 * runs queued actions, practice bots and the moment clock each frame. Listener callbacks share one
 * flag that detaching clears, so late events are dropped. Closing depends on why the table closes:
 * a reload keeps presence, room and bots, while leaving gives them up.
 */
#include "table/RealTimeGamePlayManager.hpp"

#include <boost/json.hpp>
#include <chrono>

#include "app/Localisation.hpp"
#include "app/PrefsStore.hpp"
#include "bots/BotServer.hpp"
#include "chat/panel/ChatHandler.hpp"
#include "engine/Engine.hpp"
#include "engine/Layout.hpp"
#include "model/Phase.hpp"
#include "model/Rules.hpp"
#include "platform/CloudApp.hpp"
#include "protocol/Records.hpp"
#include "table/BackgroundWork.hpp"
#include "table/Moments.hpp"

namespace valskarn::table {

namespace {

constexpr double PopupHideDelay = 0.2;
// Seconds between clearing the exit popup's flags and deactivating it; the other popups use the
// shorter PopupHideDelay.
constexpr double ExitPopupHideDelay = 1.0;
constexpr double LoaderDotsInterval = 1.0;

// A steady clock, so that differences between two readings are not disturbed when the device's
// wall clock is changed.
std::int64_t SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RealTimeGamePlayManager::RealTimeGamePlayManager(engine::Engine& engine)
    : Controller(engine), moments_(std::make_unique<MomentQueue>()) {}

// Clears the flag the listener wrappers look at, so that a callback arriving during destruction
// does not call into this object. Once the flag itself is gone, their weak pointers expire as
// well.
RealTimeGamePlayManager::~RealTimeGamePlayManager() {
    *listening_flag_ = false;
}

// --- opening ---

void RealTimeGamePlayManager::Start() {
    OpenScreen();
}

// The order matters. Room operations come before anything that needs the room id, and the seats
// and the board are bound before the room listener starts, since a snapshot draws on them.
void RealTimeGamePlayManager::OpenScreen() {
    Get("playAgainButton").SetActive(false);
    Get("opacityRectangle").SetActive(false);
    Get("characterReveal").SetActive(false);
    Get("Page02").SetActive(false);
    for (const char* panel : {"VoteForTeam", "PassFailVote", "MerlinSelectConfirm", "SelectTeam"}) {
        Get(panel).SetActive(true);
    }
    Get("opacityRectangle").SetInteractable(true);
    BindButtons();
    BindStoryButtons();

    auto prefs = app::PrefsStore::Instance(Device());
    try {
        // A stored 0 means the music is on. If the setting cannot be read, the music is on as
        // well.
        SetMusicState(prefs->GetInt(app::PrefKeys::MusicOff) == 0);
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not read the music setting: ") + e.what());
        SetMusicState(true);
    }

    isExit_ = false;
    roomOperations = rooms::RoomOperation::Instance(Device());
    const std::string roomId = roomOperations->roomId();
    gameOperations = game::GameOperations::GetGameOperations(Device(), roomId);
    Get("exitRestartPopUp").SetActive(false);
    Get("opacityRectangle").SetActive(false);

    seats_.initSelecteblePlayers(
        CurrentScene().Root(), [this](Seat& seat) { OnSelectPlayer(seat); },
        [this](Seat& seat) { OnKickClick(seat); });
    board_.Bind(CurrentScene().Root());
    chatPanel_ = GetEngine().FindController<chat::ChatHandler>();
    // Also raises the listening flag, without which the presence wrappers added below would drop
    // their events.
    HandleRoomChanges();

    realtime_ = platform::CloudApp::DefaultInstance(Device())->Realtime();
    _ref_online = roomOperations->GetOnlineStatusDoc(roomId);
    _ref_online_me = roomOperations->GetOnlineStatusDocumentMe();
    onlineListener_ = _ref_online.AddValueListener(WhileListening<platform::ValueChangedEvent>(
        &RealTimeGamePlayManager::HandleOnlineStatusChanges));
    onlineMeListener_ = _ref_online_me.AddValueListener(WhileListening<platform::ValueChangedEvent>(
        &RealTimeGamePlayManager::HandleOnlineStatusChangesMe));

    // Read before the layout and the texts below, which both depend on it.
    ReadLanguage();
    if (lang_ == "ar") {
        MirrorTopBand();
        MirrorDecisions();
    }
    Get("tableOptions").Child(0).SetText(app::Localised(lang_, texts::RoomIdLong) + roomId);
    Get("roomId").SetText(app::Localised(lang_, texts::RoomIdShort) + roomId);
    // Set before ShowOwnerControls, which passes it to PracticeBots as the room whose bots are
    // restored.
    roomIdString = roomId;
    try {
        // Kept for the home screen, which offers the way back while this game runs.
        prefs->SetStringAndSave(app::PrefKeys::LastRoom, roomId);
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not keep the room for later: ") + e.what());
    }

    Get("buttonRestart").AddOnClick([this] { restartHandler(); });
    ShowOwnerControls(roomOperations->isRoomOwner());

    // Remembered so that OnDestroy can give the device its earlier sleep setting back.
    sleepBefore_ = Services().GetSleepTimeout();
    Services().SetSleepTimeout(engine::SleepTimeout::NeverSleep);
}

// Called on opening and again when the owner role moves, so it must work in both directions and
// more than once. Losing the role hides the owner's controls but leaves existing practice bots
// running.
void RealTimeGamePlayManager::ShowOwnerControls(bool owner) {
    if (owner) {
        Get("readyText").SetText(app::Localised(lang_, texts::StartGame));
        Get("StartButton").SetInteractable(false);
        Get("objectTableButton").SetActive(true);
        Get("buttonRestart").SetActive(true);
        // Created once, the first time this player is the owner. Without a connector practiceBots_
        // stays null, and the code that uses it checks for that.
        if (!practiceBots_) {
            if (auto connector = bot::BotServerOf(Device())) {
                practiceBots_ = std::make_unique<PracticeBots>(Device(), std::move(connector),
                                                               app::PrefsStore::Instance(Device()),
                                                               roomIdString);
                practiceBots_->Restore();
            }
        }
    } else {
        Get("readyText").SetText(app::Localised(lang_, texts::Ready));
        Get("objectTableButton").SetActive(false);
        Get("buttonRestart").SetActive(false);
    }
}

void RealTimeGamePlayManager::BindButtons() {
    Get("helpButton").AddOnClick([this] { helpHandler(); });
    Get("characterReveal/ButtonRight").AddOnClick([this] { rightHandler(); });
    Get("characterReveal/ButtonLeft").AddOnClick([this] { leftHandler(); });
    Get("characterReveal/ButtonClose").AddOnClick([this] { outClickHandler(); });
    Get("shareButton").AddOnClick([this] { ShareGameId(); });
    Get("overlayRectangle").AddOnClick([this] { outClickHandler(); });
    Get("musicButton").AddOnClick([this] { MusicHandler(); });
    Get("exitRestartPopUp/ButtonYes").AddOnClick([this] { restartConfirmHandler(true); });
    Get("exitRestartPopUp/ButtonNo").AddOnClick([this] { restartNoHandler(); });
    Get("roomOwnerOffline/Button").AddOnClick([this] { roomOwnerOfflineExit(); });
    Get("playAgainButton").AddOnClick([this] { restartConfirmHandler(false); });
    Get("StartButton").AddOnClick([this] { HandleStart(); });
    Get("buttonExit").AddOnClick([this] { exitHandler(); });
    Get("SelectTeam/buttonTick").AddOnClick([this] { tickHandler(); });
    Get("SelectTeam/buttonCross").AddOnClick([this] { crossHandler(); });
    Get("VoteForTeam/accept").AddOnClick([this] { yesVoteForTeamHandler(); });
    Get("VoteForTeam/reject").AddOnClick([this] { noVoteForTeamHandler(); });
    Get("PassFailVote/accept").AddOnClick([this] { yesPassFailVoteHandler(); });
    Get("PassFailVote/reject").AddOnClick([this] { noPassFailVoteHandler(); });
    Get("MerlinSelectConfirm/accept").AddOnClick([this] { yesForMerlinHandler(); });
    Get("fillBotsButton").AddOnClick([this] { fillBotsHandler(); });
    // A larger size offers the fill at once; no room change needs to come first.
    Get("botTableSize").AddOnValueChanged([this](int) {
        if (room_ && room_->Players && !room_->InGame) {
            RenderPracticeBots(static_cast<std::int32_t>(room_->Players->size()));
        }
    });
    Get("connectionError/ButtonYes").AddOnClick([this] {
        // reloadScene_ holds what the last ActivateErrorPopup call asked for: a lost connection
        // reopens the table, a kick goes to the home screen.
        if (reloadScene_) {
            reloadTable();
        } else {
            GetEngine().LoadScene(HomeScene);
        }
    });
}

void RealTimeGamePlayManager::MirrorTopBand() {
    // Right-to-left readers get the band mirrored; the table keeps its seats.
    for (const char* name :
         {"buttonExit", "objectTableButton", "historyButton", "roomId", "shareButton", "helpButton",
          "musicButton", "chatButton", "buttonchatSound", "buttonchatMic", "voiceStatus"}) {
        auto& element = Get(name);
        auto frame = element.Frame();
        // Mirroring is its own inverse, so a second call on the same scene would put the band
        // back; OpenScreen calls it once.
        frame.x = engine::DesignWidth - frame.x - frame.width;
        element.SetFrame(frame);
    }
}

void RealTimeGamePlayManager::MirrorDecisions() {
    // Read from the right, a decision reads as it does from the left: its question, then its
    // buttons in the same order, each panel mirrored within itself.
    for (const char* name : {"VoteForTeam", "PassFailVote", "MerlinSelectConfirm", "SelectTeam"}) {
        auto& panel = Get(name);
        const auto width = panel.Frame().width;
        for (std::size_t i = 0; i < panel.ChildCount(); ++i) {
            auto& part = panel.Child(i);
            auto frame = part.Frame();
            // In a panel 100 wide, a part at x 10 with width 30 moves to 100 - 10 - 30 = 60, so
            // its gap on the right equals its former gap on the left.
            frame.x = width - frame.x - frame.width;
            part.SetFrame(frame);
        }
    }
}

void RealTimeGamePlayManager::ReadLanguage() {
    try {
        // If reading fails, lang_ keeps the value it had.
        lang_ = app::ReadLanguageCode(*app::PrefsStore::Instance(Device()));
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not read the language: ") + e.what());
    }
}

// --- listeners ---

template <class E>
std::function<void(const E&)> RealTimeGamePlayManager::WhileListening(
    void (RealTimeGamePlayManager::*handler)(const E&)) {
    // The wrapper holds the flag weakly and drops an event in two cases: the flag is gone because
    // the controller was destroyed, or it is false because the listeners were detached. The second
    // covers events already on their way when detaching begins.
    std::weak_ptr<bool> listening = listening_flag_;
    return [this, listening, handler](const E& event) {
        auto flag = listening.lock();
        if (flag && *flag) {
            (this->*handler)(event);
        }
    };
}

void RealTimeGamePlayManager::HandleRoomChanges() {
    *listening_flag_ = true;
    listening_ = true;
    std::weak_ptr<bool> listening = listening_flag_;
    // The registration is kept so that deattachDatabaseListners can stop it. Both callbacks check
    // the flag before they use `this`, as the error may also arrive late.
    docListner = roomOperations->GetRoomDocumentRef().Listen(
        [this, listening](const platform::DocumentSnapshot& snapshot) {
            auto flag = listening.lock();
            if (flag && *flag) {
                OnRoomSnapshot(snapshot);
            }
        },
        [this, listening](std::exception_ptr error) {
            auto flag = listening.lock();
            if (flag && *flag) {
                Log().LogError("Room listener failed: " + ErrorText(error));
            }
        });
}

void RealTimeGamePlayManager::OnRoomSnapshot(const platform::DocumentSnapshot& snapshot) {
    Log().Log("New room data arrived");
    swStart_ = SteadyMicros();
    try {
        if (!snapshot.Exists) {
            // A deleted room clears the state but draws nothing; the code that reads room_ has to
            // allow for it being empty.
            room_.reset();
            return;
        }
        ShowRoom(snapshot.ToRoom());
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not show the room: ") + e.what());
    }
}

// Works out the plan and the local player's index from the new document first, then makes it the
// current room, then draws. A room without players is stored but not drawn.
void RealTimeGamePlayManager::ShowRoom(model::Room next) {
    try {
        if (!next.Players) {
            room_ = std::move(next);
            return;
        }
        const auto& players = *next.Players;
        const auto n = static_cast<std::int32_t>(players.size());
        Log().Log("player count: " + std::to_string(n));
        // Everything that can fail is worked out before anything is drawn.
        std::optional<GamePlan> plan;
        if (next.InGame) {
            // If the plan throws, room_ has not been replaced yet, so the previous room stays in
            // force and on the screen.
            plan = PlanGame(next);
        }
        const std::string userId = roomOperations->userId();
        // -1 means that the local player is not in this room document.
        std::int32_t position = -1;
        for (std::int32_t i = 0; i < n; ++i) {
            if (players[static_cast<std::size_t>(i)].UserId == userId) {
                position = i;
                break;
            }
        }
        // `players` refers into `next`, which is moved from here; the steps below read room_
        // instead.
        room_ = std::move(next);
        // The owner role passes on when its holder is gone: the controls follow the document.
        if (roomOperations->FollowRoom(*room_)) {
            becameOwner_ = roomOperations->isRoomOwner();
            ShowOwnerControls(becameOwner_);
        }
        // Absence counts as a kick only when an earlier snapshot had this player seated, for
        // example index 3 before and -1 now. A player not yet listed is not treated as kicked.
        if (iWasInTheRoom_ >= 0 && position < 0) {
            Log().Log("Player kicked");
            ActivateErrorPopup(true, false, app::Localised(lang_, texts::KickedTitle),
                               app::Localised(lang_, texts::KickedMessage), true);
            // Passing false stops the listeners without cycling the connection. The flag is down
            // from here on, so no later snapshot is drawn.
            deattachDatabaseListners(false);
        }
        // After a kick this becomes -1, which later keeps OnDestroy from writing a departure for a
        // player who is no longer in the room.
        iWasInTheRoom_ = position;
        seats_.WritePlayers(*room_->Players);
        // Presence may have arrived before this room: the dots follow the seats.
        ShowOnlineStatus();
        seats_.LayoutChange(n);
        if (plan) {
            RenderGame(*plan);
        } else {
            RenderLobby();
        }
        TellStory();
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not show the room: ") + e.what());
    }
}

void RealTimeGamePlayManager::HandleOnlineStatusChanges(const platform::ValueChangedEvent& args) {
    if (args.Error) {
        Log().LogError(args.Error->Message);
        return;
    }
    try {
        // Stored even when no room has arrived, so that ShowRoom can apply it later. A missing
        // snapshot is read as JSON null.
        presence_ = boost::json::parse(args.Snapshot ? args.Snapshot->GetRawJsonValue() : "null");
        if (!room_ || !room_->Players) {
            return;
        }
        // An absent owner no longer holds the table up: the server makes the moves no player
        // owns, and the role passes on after the grace period.
        ShowOnlineStatus();
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not read the room's presence: ") + e.what());
    }
}

void RealTimeGamePlayManager::ShowOnlineStatus() {
    // Dereferences room_ and its players unchecked: callers must make sure both are present, as
    // the presence handler and ShowRoom do.
    const auto& players = *room_->Players;
    const auto n = static_cast<std::int32_t>(players.size());
    for (std::int32_t i = 0; i < n; ++i) {
        if (Seat* seat = seats_.SeatAtIndex(i, n)) {
            const bool online =
                protocol::ListsOnline(presence_, players[static_cast<std::size_t>(i)].UserId);
            seat->OnlineStatus->SetPicture(online ? SeatPictures::Online : SeatPictures::Offline);
        }
    }
}

// Follows this device's own connection. Each time it comes up the online status is written again,
// because the server drops the presence flag when a connection ends; then the connection popup is
// closed. When it goes down, the popup offers a reload of the table.
void RealTimeGamePlayManager::HandleOnlineStatusChangesMe(const platform::ValueChangedEvent& args) {
    if (args.Error) {
        Log().LogError(args.Error->Message);
        return;
    }
    const bool connected = args.Snapshot && args.Snapshot->ValueAsBool();
    Log().Log(std::string("User online: ") + (connected ? "True" : "False"));
    if (connected) {
        WhenDone<void>(
            roomOperations->setUserOnlineStatus(roomOperations->roomId(), roomOperations->userId()),
            [this](const Task<void>&) { Log().Log("Online status writen"); },
            [this] { Log().LogError("Online status write faulted"); });
        ActivateErrorPopup(false, true, "", "", true);
    } else {
        ActivateErrorPopup(true, true, app::Localised(lang_, texts::ConnectionErrorTitle),
                           app::Localised(lang_, texts::ConnectionErrorMessage), true);
    }
}

// --- frame ---

void RealTimeGamePlayManager::EnqueueAction(Action action) {
    // Update drains this queue, so the action runs as part of a frame and not inside the caller.
    _actionQueue->EnqueueAction(std::move(action));
}

void RealTimeGamePlayManager::Update() {
    // Queued actions run first, so that the rest of the frame sees their results.
    _actionQueue->RunPending();
    if (practiceBots_) {
        practiceBots_->Pump();
    }
    if (room_ && !room_->InGame) {
        seats_.LobbyReset();
    }
    if (room_ && room_->Players) {
        seats_.ShowSpeaking(*room_->Players, speaking_);
    }
    // The clock moves before UpdateStory, so a moment that ends in this frame has already made way
    // for the next one when the story is updated.
    moments_->Advance(DeltaTime(), LocalDecisionDue());
    UpdateStory();
}

// Only records who is speaking; Update passes the set to the seats each frame. Repeating the same
// state changes nothing, as ids are held in a set.
void RealTimeGamePlayManager::SetSpeaking(const std::string& userId, bool speaking) {
    if (speaking) {
        speaking_.insert(userId);
    } else {
        speaking_.erase(userId);
    }
}

// --- start / ready ---

void RealTimeGamePlayManager::HandleStart() {
    // Disabled at once, so that a second tap does not send the request twice.
    Get("StartButton").SetInteractable(false);
    if (roomOperations->isRoomOwner()) {
        Get("roomIdOnTable/Text").SetActive(false);
        Get("roomIdOnTable/LoaderStart").SetActive(true);
        // The handle is captured by value in the completion below, so it stops this very routine
        // even if startWaiter_ has been given another one since.
        const auto dots = StartRoutine(waiter());
        startWaiter_ = dots;
        WhenDone<platform::Value>(
            gameOperations->StartGame(),
            [this](const Task<platform::Value>& done) {
                Log().Log(boost::json::serialize(done.Result()));
                Log().Log("Game started");
            },
            [this] { Log().LogError("Game start error"); },
            [this, dots] {
                Get("roomIdOnTable/Text").SetActive(true);
                Get("roomIdOnTable/LoaderStart").SetActive(false);
                StopRoutine(dots);
            });
        return;
    }
    WhenDone<void>(
        roomOperations->MakeReady(roomOperations->userId(), !isReady),
        [this](const Task<void>&) { Log().Log("Player ready"); },
        [this] { Log().LogError("Player ready fault"); });
}

// --- popups ---

void RealTimeGamePlayManager::ActivateErrorPopup(bool active, bool action_reload,
                                                 const std::string& topic,
                                                 const std::string& message, bool enableButton) {
    // Written on every call, including one that closes the popup, since the popup's button reads
    // it when tapped.
    reloadScene_ = action_reload;
    auto& popup = Get("connectionError");
    popup.At("Topic").SetText(topic);
    popup.At("Message").SetText(message);
    popup.At("ButtonYes").SetActive(enableButton);
    auto& dimmer = Get("opacityRectangle");
    if (active) {
        dimmer.SetActive(true);
        dimmer.SetFlag("IsOpacityRectFade", true);
        dimmer.SetInteractable(false);
        popup.SetActive(true);
        popup.SetFlag("IsConnectionError", true);
    } else if (dimmer.ActiveSelf()) {
        dimmer.SetFlag("IsOpacityRectFade", false);
        popup.SetFlag("IsConnectionError", false);
        dimmer.SetInteractable(true);
        // The flags are cleared first and the elements are deactivated 0.2 s later, which leaves
        // the fade time to be seen.
        Invoke([this] { diactivateConnectionError(); }, PopupHideDelay);
    }
}

void RealTimeGamePlayManager::diactivateConnectionError() {
    Get("connectionError").SetActive(false);
    Get("opacityRectangle").SetActive(false);
}

// Closes in the same two steps as the connection popup but has a dimmer of its own, so the two
// popups do not switch off each other's background.
void RealTimeGamePlayManager::ActivateRoomOwnerOfflinePopup(bool active) {
    auto& popup = Get("roomOwnerOffline");
    auto& dimmer = Get("opacityRectangleRoomOwnerError");
    if (active) {
        dimmer.SetActive(true);
        popup.SetActive(true);
        popup.SetFlag("IsRoomOwnerOffline", true);
    } else if (popup.ActiveSelf()) {
        popup.SetFlag("IsRoomOwnerOffline", false);
        Invoke([this] { diactivateRoomOwnerError(); }, PopupHideDelay);
    }
}

void RealTimeGamePlayManager::diactivateRoomOwnerError() {
    Get("opacityRectangleRoomOwnerError").SetActive(false);
    Get("roomOwnerOffline").SetActive(false);
}

void RealTimeGamePlayManager::roomOwnerOfflineExit() {
    GetEngine().LoadScene(HomeScene);
}

// --- exit, restart, play again ---

void RealTimeGamePlayManager::ShowExitPopup(bool exit) {
    // One popup serves both questions; this flag decides what its Yes button does.
    isExit_ = exit;
    auto& popup = Get("exitRestartPopUp");
    auto& dimmer = Get("opacityRectangle");
    dimmer.SetActive(true);
    popup.SetActive(true);
    // An earlier restart leaves the buttons disabled and the loader showing, so both are set again
    // each time the popup opens.
    popup.At("ButtonYes").SetInteractable(true);
    popup.At("ButtonNo").SetInteractable(true);
    popup.At("LoaderRestart").SetActive(false);
    popup.SetFlag("IsRestartFade", true);
    dimmer.SetFlag("IsOpacityRectFade", true);
    // Read again so that the question follows a language changed since the table opened.
    ReadLanguage();
    Get("alertMessage")
        .SetText(app::Localised(lang_, exit ? texts::ExitQuestion : texts::RestartQuestion));
}

void RealTimeGamePlayManager::exitHandler() {
    ShowExitPopup(true);
}

void RealTimeGamePlayManager::restartHandler() {
    ShowExitPopup(false);
}

void RealTimeGamePlayManager::restartConfirmHandler(bool fromYesButton) {
    Get("playAgainButton").SetInteractable(false);
    // The play again button passes false, so it stops the game and never leaves the table,
    // whatever isExit_ holds.
    if (isExit_ && fromYesButton) {
        GetEngine().LoadScene(HomeScene);
        return;
    }
    auto& popup = Get("exitRestartPopUp");
    popup.At("ButtonYes").SetInteractable(false);
    popup.At("ButtonNo").SetInteractable(false);
    popup.At("LoaderRestart").SetActive(true);
    Get("playAgainLoader").SetActive(true);
    // As in HandleStart, the completion captures its own handle, so it stops the routine started
    // here.
    const auto dots = StartRoutine(waiter());
    restartWaiter_ = dots;
    WhenDone<platform::Value>(
        gameOperations->StopGame(),
        [this](const Task<platform::Value>&) { Log().Log("Game stopped"); },
        [this] { Log().LogError("Game stopped"); },
        [this, dots] {
            // Closes the popup and resets isExit_. Play again comes through here too, although it
            // did not open the popup.
            restartNoHandler();
            StopRoutine(dots);
            Get("playAgainButton").SetActive(false);
            Get("playAgainLoader").SetActive(false);
            Get("minFails/Number").SetText("1");
        });
}

void RealTimeGamePlayManager::restartNoHandler() {
    isExit_ = false;
    Get("exitRestartPopUp").SetFlag("IsRestartFade", false);
    Get("opacityRectangle").SetFlag("IsOpacityRectFade", false);
    // Deactivated a second after the flags are cleared; fadeOutExit then decides whether the
    // dimmer may go too.
    Invoke([this] { fadeOutExit(); }, ExitPopupHideDelay);
}

void RealTimeGamePlayManager::fadeOutExit() {
    Get("exitRestartPopUp").SetActive(false);
    // The dimmer stays while another popup holds it.
    if (!Get("connectionError").ActiveSelf()) {
        Get("opacityRectangle").SetActive(false);
    }
}

// Endless routine that animates the dots; whoever starts it must stop it by its handle. The texts
// are looked up once at the start, and those the scene lacks are skipped.
engine::Routine RealTimeGamePlayManager::waiter() {
    std::vector<engine::Element*> texts;
    for (const char* path :
         {"LoaderRestart/LoadingText", "LoaderStart/LoadingText", "playAgainLoader/LoadingText"}) {
        if (auto* text = Find(path)) {
            texts.push_back(text);
        }
    }
    static constexpr const char* Dots[] = {".", "..", "..."};
    // The step runs 0, 1, 2 and back to 0, one change per second. The text is set before the wait,
    // so a single dot shows at once.
    for (std::size_t step = 0;; step = (step + 1) % 3) {
        for (auto* text : texts) {
            text->SetText(Dots[step]);
        }
        co_await engine::WaitSeconds(LoaderDotsInterval);
    }
}

// --- closing ---

void RealTimeGamePlayManager::deattachDatabaseListners(bool goOnline) {
    *listening_flag_ = false;
    listening_ = false;
    // The members are emptied as their registrations move to the job, so a second call, such as
    // OnDestroy after a kick, does not stop the same listeners again.
    auto registrations = std::vector<platform::ListenerRegistration>{
        std::exchange(onlineListener_, {}), std::exchange(onlineMeListener_, {}),
        std::exchange(docListner, {})};
    _ref_online = {};
    _ref_online_me = {};
    // Null when the caller asks for no cycling or the app is quitting. The job then only stops the
    // listeners, because the departure write also depends on this pointer.
    auto realtime = goOnline && !quitting_ ? realtime_ : nullptr;
    // Leaving, not dropping: the presence goes by the player's own write before the connection
    // ends.
    auto leaving = realtime && iWasInTheRoom_ >= 0 ? roomOperations : nullptr;
    // The job may outlive this controller, so it captures what it needs by value and never `this`.
    LogManager* log = &Log();
    BackgroundWork::Of(Device()).Run(
        [registrations = std::move(registrations), realtime, log, leaving = std::move(leaving)] {
            try {
                for (const auto& registration : registrations) {
                    registration.Stop();
                }
                log->Log("Stopped document listen");
                // Waits at most two seconds, in the job. A slower write is not waited for, because
                // going offline below removes the presence flag as well.
                if (leaving && !leaving->LeaveRoomPresence().WaitFor(std::chrono::seconds(2))) {
                    log->Log("Leaving the room's presence took too long; the connection ends it");
                }
                if (realtime) {
                    // Ending the connection makes the server drop this device's presence flag.
                    realtime->GoOffline();
                    // Connects again straight away, since the app goes on running after the table
                    // is left.
                    realtime->GoOnline();
                }
            } catch (const std::exception& e) {
                log->LogError(std::string("Could not detach the table's listeners: ") + e.what());
            }
        });
}

void RealTimeGamePlayManager::reloadTable() {
    // Set before the scene changes, because OnDestroy reads it to tell a reload from leaving.
    reloading_ = true;
    GetEngine().LoadScene(SceneName);
}

void RealTimeGamePlayManager::OnDestroy() {
    // Closing has effects outside this object, so a repeated call must do nothing.
    if (closed_) {
        return;
    }
    closed_ = true;
    // Empty when OpenScreen did not get as far as changing the sleep setting.
    if (sleepBefore_) {
        Services().SetSleepTimeout(*sleepBefore_);
    }
    // Reopening the table is the same room visit: the presence stays. Cycling the connection
    // then would cut short the reopened table's own presence write, whose fault shows the
    // error popup again.
    deattachDatabaseListners(!reloading_);
    // The bots come back with a reopened table; they leave with their owner.
    if (practiceBots_) {
        // Suspend keeps the stored bots for the reopened table; Leave deletes their record.
        reloading_ ? practiceBots_->Suspend() : practiceBots_->Leave();
    }
    // Reopening the table is the same room visit: the room service keeps the room.
    if (!reloading_) {
        rooms::RoomOperation::DestroyLocalRoom(Device());
    }
}

void RealTimeGamePlayManager::OnApplicationQuit() {
    // Set first: a later detach then finds it and does not cycle the connection while the app is
    // closing.
    quitting_ = true;
    StopAllRoutines();
    // Kept for the next start, when the owner comes back to the room.
    if (practiceBots_) {
        practiceBots_->Suspend();
    }
    deattachDatabaseListners(false);
    LogManager* log = &Log();
    // The continuation captures only the log, as it may run after this controller is gone. The
    // plain "Exit" below can therefore be logged before the result.
    roomOperations->CloseOperations().ContinueWith([log](Task<void> done) {
        if (done.IsSucceeded()) {
            log->Log("Exit complete");
        } else {
            log->LogError("Exit failed: " + ErrorText(done.Exception()));
        }
    });
    Log().Log("Exit");
}

void RealTimeGamePlayManager::OnPlayerKicked(const std::string& userId) {
    // Remove returns false for a human player or a bot seated by the server, and then nothing
    // happens here.
    if (practiceBots_ && practiceBots_->Remove(userId)) {
        Log().Log("Practice bot removed");
    }
}

void RealTimeGamePlayManager::fillBotsHandler() {
    if (!practiceBots_ || !room_ || room_->InGame || !room_->Players) {
        return;
    }
    // The control's value counts from the smallest table: 0 asks for the minimum number of
    // players, 2 for two more. Fill caps the result at the room's limit.
    const auto size = model::MinPlayersPerGame + Get("botTableSize").Value();
    // Disabled before the request, since the new players only appear with a later room snapshot
    // and a second tap would count the same empty seats again.
    Get("fillBotsButton").SetInteractable(false);
    practiceBots_->Fill(*room_, size);
}

// --- rules read from the current room ---

std::int32_t RealTimeGamePlayManager::getMaxPlayerRound(std::int32_t total, std::int32_t round) {
    return model::getMaxPlayerRound(total, round);
}

// Throws before the first room arrives, because there is no status to report; callers must be
// ready for that. getGoodTeamPassCount returns 0 in the same situation.
model::GameRoundStatus RealTimeGamePlayManager::getGameRoundStatus() const {
    if (!room_) {
        throw model::RoomStateError("No room has arrived yet");
    }
    return model::getGameRoundStatus(*room_);
}

std::int32_t RealTimeGamePlayManager::getGoodTeamPassCount() const {
    return room_ ? model::getGoodTeamPassCount(*room_) : 0;
}

}  // namespace valskarn::table
