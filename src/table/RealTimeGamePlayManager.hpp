#pragma once
// The table screen's controller (scene "GamePlay"), one per opening of the screen. It keeps no
// game state beyond the last room snapshot and a few local flags: every snapshot of the room
// document is drawn whole. Listener deliveries arrive on the main thread; completions of the
// tasks the screen starts arrive anywhere and come back through the screen's action queue.

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ActionQueue.hpp"
#include "core/ErrorText.hpp"
#include "engine/Controller.hpp"
#include "game/GameOperations.hpp"
#include "model/Reveal.hpp"
#include "model/Room.hpp"
#include "platform/DocumentStore.hpp"
#include "platform/RealtimeDb.hpp"
#include "rooms/RoomOperation.hpp"
#include "table/PracticeBots.hpp"
#include "table/RoundBoard.hpp"
#include "table/Seats.hpp"
#include "table/TableTexts.hpp"

namespace valskarn::chat {
class ChatHandler;
}

namespace valskarn::table {

class MomentQueue;
struct Moment;

inline constexpr const char* SceneName = "GamePlay";
inline constexpr const char* HomeScene = "GameCreate";

class RealTimeGamePlayManager : public engine::Controller {
public:
    using Action = std::function<void()>;

    explicit RealTimeGamePlayManager(engine::Engine& engine);
    ~RealTimeGamePlayManager() override;

    void Start() override;
    void Update() override;
    void OnDestroy() override;
    void OnApplicationQuit() override;

    // Main thread: whether the player `userId` is talking now; their seat glows while they do.
    void SetSpeaking(const std::string& userId, bool speaking);

    // --- frame: listeners, queue, tasks, popups ---

    // Safe from any thread; the action runs on the main thread in the next frame, unless the
    // screen has closed by then.
    void EnqueueAction(Action action);
    void HandleRoomChanges();
    // The room document listener's handler: converts the snapshot and draws it whole.
    void OnRoomSnapshot(const platform::DocumentSnapshot& snapshot);
    // Draws `room` whole, as a snapshot of it would, and tells what happened since the last.
    void ShowRoom(model::Room room);
    void HandleOnlineStatusChanges(const platform::ValueChangedEvent& args);
    void HandleOnlineStatusChangesMe(const platform::ValueChangedEvent& args);
    void HandleStart();
    void ActivateErrorPopup(bool active, bool action_reload, const std::string& topic,
                            const std::string& message, bool enableButton);
    void diactivateConnectionError();
    void ActivateRoomOwnerOfflinePopup(bool active);
    void diactivateRoomOwnerError();
    void deattachDatabaseListners(bool goOnline);
    void exitHandler();
    void restartHandler();
    // `fromYesButton` is false for the play-again button, which always restarts.
    void restartConfirmHandler(bool fromYesButton);
    void restartNoHandler();
    void fadeOutExit();
    void roomOwnerOfflineExit();
    // Opens this screen afresh on the same room (the error popup's reload).
    void reloadTable();

    // Hands a task's completion to the queue, then to TaskSuccessErrorHandler.
    // `localMove`: the task is the local player's move that set hasPendingOperation, and its
    // completion ends it. Any other task (presence, seat taps)
    // leaves hasPendingOperation as it is: ending it early would offer the pending move again.
    template <class T>
    void WhenDone(Task<T> task, std::function<void(const Task<T>&)> successAction,
                  Action errorAction, Action afterwards = {}, bool localMove = false);
    // On the main thread: the error action and the server error popup for a failed task, the
    // success action otherwise; the pending move is over either way.
    template <class T>
    void TaskSuccessErrorHandler(const Task<T>& resultTask,
                                 const std::function<void(const Task<T>&)>& successAction,
                                 const Action& errorAction);

    // --- drawing: render, reveal, panels ---

    // Draws the current room: the lobby or the game.
    void setInGameStates(bool isInGame);
    void hideAllConfirmBoxes();
    void CharactersFade();
    void goodWonAnimationHandler();
    void goodLostAnimationHandler();
    void badWonAnimationHandler();
    void badLostAnimationHandler();
    void clearVictoryMessages();
    void fadeStartedObjects();
    void helpHandler();
    void CharacterShowLayout(bool isInGame, std::int32_t number);
    void rightHandler();
    void leftHandler();
    void outClickHandler();
    void setFalse();
    void noHandler() { outClickHandler(); }
    void MusicHandler();
    void ShareGameId();

    // --- the story: moments, role card, history ---

    const MomentQueue& Moments() const { return *moments_; }
    // A tap on the moment or the role card shown now.
    void DismissMoment();
    void OpenHistory();
    void CloseHistory();
    // The whole game on one page, once it is over.
    void OpenTimeline();
    // Shares the whole game's story through the device's share sheet.
    void ShareStory();

    // --- input: picking, kicking, voting ---

    void OnSelectPlayer(Seat& player);
    void OnKickClick(Seat& player);
    void tickHandler();
    void crossHandler();
    void yesVoteForTeamHandler();
    void noVoteForTeamHandler();
    void yesPassFailVoteHandler();
    void noPassFailVoteHandler();
    void yesForMerlinHandler();
    bool HasPendingOperation() const { return hasPendingOperation; }
    // The owner's "Fill with bots": bots in the empty seats up to the chosen table size.
    void fillBotsHandler();
    PracticeBots* Bots() { return practiceBots_.get(); }

    // The team size of a round at a table of `total`, and the board set up for it.
    static std::int32_t getMaxPlayerRound(std::int32_t total, std::int32_t round);
    void questMap(std::int32_t total) { board_.questMap(total); }
    model::GameRoundStatus getGameRoundStatus() const;
    std::int32_t getGoodTeamPassCount() const;
    Seat* getPlayerAtIndex(std::int32_t index, std::int32_t total) {
        return seats_.SeatAtIndex(index, total);
    }

    // --- state, for the screen's other parts and for tests ---

    const std::optional<model::Room>& room() const { return room_; }
    SeatTable& Seats() { return seats_; }
    RoundBoard& Board() { return board_; }
    const std::string& lang() const { return lang_; }
    bool isExit() const { return isExit_; }
    bool reloadScene() const { return reloadScene_; }
    bool music() const { return music_; }
    bool isListening() const { return listening_; }
    std::int32_t iWasInTheRoom() const { return iWasInTheRoom_; }

private:
    // What a snapshot of a game needs before anything is drawn, so that a snapshot that cannot
    // be drawn leaves the last good table whole.
    struct GamePlan {
        model::GameRoundStatus Status = model::GameRoundStatus::NOT_STARTED;
        std::int32_t LocalRole = 0;
        bool HoldsCrown = false;
        std::vector<model::SeatReveal> Reveals;
        std::vector<Seat*> SeatsOfCharacters;  // in Characters order
    };

    void OpenScreen();
    void BindButtons();
    // The start button's label, the table options and the practice bots: the owner's or a
    // member's.
    void ShowOwnerControls(bool owner);
    void ShowOnlineStatus();
    GamePlan PlanGame(const model::Room& room);
    void RenderLobby();
    void RenderPracticeBots(std::int32_t seated);
    void RenderGame(const GamePlan& plan);
    void RenderPhase(const GamePlan& plan);
    void RenderTeamSelection(const GamePlan& plan);
    void RenderTeamVote(const GamePlan& plan);
    void RenderVoteFinished(const GamePlan& plan);
    void RenderMerlinSelect(const GamePlan& plan);
    void RenderGameOver(const GamePlan& plan);
    void ShowTeam(const model::GameRound& round);
    void DimAllSeats();
    void OpenVotePopup(const char* panel, const char* flag);
    // A vote popup that opened while another move was in flight gets its buttons once that
    // move is over; no new snapshot may come before the local player answers.
    void EnableWaitingPopup();
    // The line on the table's centre: whose turn it is and what to do.
    void ShowTurnHint(const GamePlan& plan);
    // Tells the chat panel, if the screen carries one, which sides the table now shows.
    void ShowSidesInChat(const std::vector<model::SeatReveal>& reveals);
    // A player's name as the seats show it.
    std::string ShownName(const std::string& userId) const;
    // Input: the local player's moves and what may be tapped.
    bool IsDue(model::MoveKind move) const;
    // The local player's move as it would be made now: in the last snapshot's round and team
    // attempt; none outside a game.
    struct MadeMove {
        model::MoveKind Move;
        std::int32_t Round;
        std::int32_t Attempt;  // the round's skip count
        bool operator==(const MadeMove&) const = default;
    };
    std::optional<MadeMove> MoveHere(model::MoveKind move) const;
    // Whether the server has acknowledged `move` of the last snapshot's round and attempt.
    bool Made(model::MoveKind move) const;
    void RememberMade(const std::optional<MadeMove>& move);
    // Whether the table still stands at the decision `move` was made at.
    bool StillAt(const std::optional<MadeMove>& move) const;
    bool SeatsArePickable() const;
    // A kicked player that was a practice bot leaves the table's bots.
    void OnPlayerKicked(const std::string& userId);
    void SetSeatsClickable(bool clickable);
    void SendVote(const char* panel, const char* flag, bool teamVote, bool value);
    void EndOfRender();
    void BindStoryButtons();
    // Queues the moments of what the room now shows that the table has not told yet.
    void TellStory();
    // Every frame: the moment's clock, and what it shows.
    void UpdateStory();
    void ShowMoment(const Moment& moment);
    void ShowVoteMarks(const std::map<std::string, bool>& votes, std::size_t upTo);
    void ClearVoteMarks();
    void ShowEnding();
    bool LocalDecisionDue() const;
    void FillHistory();
    void FillTimeline();
    void ReadLanguage();
    void MirrorTopBand();
    void MirrorDecisions();
    void SetMusicState(bool on);
    void ShowExitPopup(bool exit);
    engine::Routine waiter();
    engine::Routine FadeTo(double aValue, double aTime);
    engine::Routine ShareWhenFrameEnds();
    // Wraps a listener's handler so that nothing reaches the screen once it stopped listening.
    template <class E>
    std::function<void(const E&)> WhileListening(
        void (RealTimeGamePlayManager::*handler)(const E&));

    std::optional<model::Room> room_;
    // The room's presence record as last heard.
    boost::json::value presence_;
    std::shared_ptr<rooms::RoomOperation> roomOperations;
    std::shared_ptr<game::GameOperations> gameOperations;
    std::string lang_ = "en";
    std::string roomIdString;
    bool isReady = false;
    bool isExit_ = false;
    bool hasPendingOperation = false;
    bool reloadScene_ = true;
    std::int32_t iWasInTheRoom_ = -1;
    bool music_ = true;
    bool newUser = false;
    // The owner role passed to the local player while the table was open.
    bool becameOwner_ = false;
    std::optional<std::vector<std::string>> selectedPlayers;
    std::optional<std::string> selectedMerlinId;
    // A seat tap's move is in flight: the seats stay locked until it completes.
    bool seatMoveInFlight_ = false;
    // The votes and confirmations of this game that the server acknowledged. A snapshot older
    // than a move's commit can be drawn after its acknowledgement; it must not offer the move
    // again, as the server would refuse it.
    std::vector<MadeMove> madeMoves_;
    struct WaitingPopup {
        const char* Panel;
        const char* Flag;
    };
    std::optional<WaitingPopup> waitingPopup_;
    // The owner's practice bots; none for other players or without a server to reach.
    std::unique_ptr<PracticeBots> practiceBots_;
    std::shared_ptr<ActionQueue> _actionQueue = std::make_shared<ActionQueue>();
    // The chat panel of this screen; it lives and goes with the scene, as the table does.
    chat::ChatHandler* chatPanel_ = nullptr;

    platform::ListenerRegistration docListner;
    platform::ListenerRegistration onlineListener_;
    platform::ListenerRegistration onlineMeListener_;
    platform::DatabaseReference _ref_online;
    platform::DatabaseReference _ref_online_me;
    std::shared_ptr<platform::RealtimeDb> realtime_;
    // Read by listener deliveries: false once the listeners are detached.
    std::shared_ptr<bool> listening_flag_ = std::make_shared<bool>(false);
    bool listening_ = false;
    bool quitting_ = false;
    bool closed_ = false;
    bool reloading_ = false;
    std::optional<engine::SleepTimeout> sleepBefore_;

    std::int64_t swStart_ = 0;  // stopwatch: microseconds since the epoch of steady_clock
    std::optional<engine::RoutineScheduler::Id> allFade;
    std::optional<engine::RoutineScheduler::Id> startWaiter_;
    std::optional<engine::RoutineScheduler::Id> restartWaiter_;

    std::unique_ptr<MomentQueue> moments_;
    // The keys of the events this table has told, or found already told when it opened.
    std::set<std::string> toldEvents_;
    bool storyStarted_ = false;
    // The moment drawn last (its event key, or the card), so that its texts are set once.
    std::string shownMoment_;
    std::size_t marksShown_ = 0;
    std::map<std::string, bool> lastVotes_;  // the votes on the seats
    bool marksUp_ = false;

    SeatTable seats_;
    std::set<std::string> speaking_;
    RoundBoard board_;
};

template <class T>
void RealTimeGamePlayManager::WhenDone(Task<T> task,
                                       std::function<void(const Task<T>&)> successAction,
                                       Action errorAction, Action afterwards, bool localMove) {
    CompleteOn(
        std::move(task), _actionQueue,
        [this, successAction = std::move(successAction), errorAction = std::move(errorAction),
         afterwards = std::move(afterwards), localMove](Task<T> done) {
            const bool pending = hasPendingOperation;
            TaskSuccessErrorHandler(done, successAction, errorAction);
            if (!localMove) {
                hasPendingOperation = pending;
            } else if (pending && !hasPendingOperation) {
                EnableWaitingPopup();
            }
            if (afterwards) {
                afterwards();
            }
        });
}

template <class T>
void RealTimeGamePlayManager::TaskSuccessErrorHandler(
    const Task<T>& resultTask, const std::function<void(const Task<T>&)>& successAction,
    const Action& errorAction) {
    if (!resultTask.IsSucceeded()) {
        if (errorAction) {
            errorAction();
        }
        ActivateErrorPopup(true, true, app::Localised(lang_, texts::ServerErrorTitle),
                           app::Localised(lang_, texts::ServerErrorMessage), true);
        Log().LogError(ErrorText(resultTask.Exception(), "The task was cancelled."));
    } else if (successAction) {
        successAction(resultTask);
    }
    hasPendingOperation = false;
}

}  // namespace valskarn::table
