/*
 * Runs the public room list as a chain of callbacks around one screen object. Start finds the
 * elements, gets the services and begins the first load; results then wait on the action queue
 * until Update drains it. A finished load clones one row per room, a row's button remembers the
 * room id and opens the name popup, and confirming the name sends the join. That either opens the
 * GamePlay scene or puts the popup back for another try. The steps share lang, prefs_ and
 * joiningRoomId.
 */
#include "screens/MatchMakingHandler.hpp"

#include <algorithm>

#include "app/Localisation.hpp"
#include "app/Localised.hpp"
#include "app/screens/ClockText.hpp"
#include "core/ErrorText.hpp"
#include "engine/Engine.hpp"
#include "screens/NameRules.hpp"
#include "screens/Waiting.hpp"

namespace valskarn::screens {

namespace {

using app::LocalisedTexts;
using model::RoomJoinStatus;

constexpr LocalisedTexts NoRooms = {"No public rooms available \n at the moment.",
                                    "Aucune salle publique disponible \n pour le moment.",
                                    "Al momento non sono disponibili \n sale pubbliche.",
                                    "No hay salas públicas disponibles \n en este momento.",
                                    "Derzeit sind keine öffentlichen \n Räume verfügbar.",
                                    "현재 사용 가능한 공개 회의실이 없습니다.",
                                    "На данный момент нет доступных \n общедоступных комнат.",
                                    "لا توجد غرف عامة متاحة في الوقت الحالي."};
constexpr LocalisedTexts ListError = {"Error...", "Erreur...", "Errore...", "Error...",
                                      "Error...", "오류...",   "Ошибка...", "خطأ"};
constexpr LocalisedTexts RowInGame = {"In Game",  "En jeu",  "In gioco", "En juego",
                                      "Im Spiel", "게임 중", "В игре",   "في اللعبة"};
constexpr LocalisedTexts RowFinished = {"Finished", "Terminée", "Finita",   "Terminada",
                                        "Beendet",  "끝남",     "Окончена", "انتهت"};
constexpr LocalisedTexts RowReady = {"Ready",  "Prête",  "Pronta", "Lista",
                                     "Bereit", "준비됨", "Готова", "جاهزة"};
// Shown in the popup's error line, which stays open after a refused join, so the sentence points
// the player to another room.
constexpr LocalisedTexts JoinFull = {"Room full. Please try another one.",
                                     "Salle pleine. Veuillez en essayer une autre.",
                                     "Stanza piena. Per favore, provane un altro.",
                                     "Sala llena. Pruebe con otra.",
                                     "Raum voll. Bitte versuchen Sie einen anderen.",
                                     "방이 꽉 찼습니다. 다른 것을 시도하십시오.",
                                     "Комната заполнена. Попробуйте другую.",
                                     "الغرفة ممتلئة. جرّب غرفة أخرى."};
constexpr LocalisedTexts JoinInGame = {
    "A new game has started. Please try another one.",
    "Un nouveau jeu a commencé. Veuillez en essayer un autre.",
    "È iniziato un nuovo gioco. Per favore, provane un altro.",
    "Ha comenzado un nuevo juego. Intente con otro.",
    "Ein neues Spiel hat begonnen. Bitte versuchen Sie es mit einem anderen.",
    "새로운 게임이 시작되었습니다. 다른 것을 시도하십시오.",
    "Началась новая игра. Пожалуйста, попробуйте другой.",
    "بدأت لعبة جديدة. من فضلك جرب واحدة أخرى."};
// The trailing space matters: the number is appended directly, giving "Players Online: 12".
constexpr LocalisedTexts OnlinePrefix = {
    "Players Online: ", "Joueurs en ligne: ", "Giocatori online: ", "Jugadores en línea: ",
    "Spieler online: ", "온라인 플레이어: ",  "Игроки онлайн: ",    "اللاعبون عبر الإنترنت: "};

constexpr const char* LoadingText = "Loading...";  // English in every language

}  // namespace

// Stores the limit only. The element pointers stay null and the services empty until Start has
// run, so the other methods depend on it having run first.
MatchMakingHandler::MatchMakingHandler(engine::Engine& engine, std::int32_t roomLimit)
    : Controller(engine), roomLimit(roomLimit) {}

void MatchMakingHandler::Start() {
    // The pointers are borrowed from the scene and must not be deleted here; they are good only
    // while its elements live.
    roomContainer = &Get("roomContainer");
    sampleRoomItem = &Get("sampleRoomItem");
    scrollRect = &Get("scrollRect");
    refreshButton = &Get("refreshButton");
    roomLoading = &Get("roomLoading");
    OnlineCountText = &Get("OnlineCountText");
    popUpJoinRoom = &Get("popUpJoinRoom");
    opacityRectangle = &Get("opacityRectangle");
    // Aliases, not separate elements: the popup and the backdrop carry their own animation flags,
    // so SetActive and SetFlag act on the same object.
    animatorJoinPopup = popUpJoinRoom;
    animatorOpacityRectangle = opacityRectangle;
    inputJoinPlayerName = &Get("inputJoinPlayerName");
    nameErrorMsgJoin = &Get("nameErrorMsgJoin");
    buttonJoinDone = &Get("buttonJoinDone");
    loadInOut = &Get("loadInOut");
    loadingTextJoin = &Get("loadingTextJoin");
    buttonOR = &Get("buttonOR");
    buttonExit = &Get("buttonExit");
    prefs_ = app::PrefsStore::Instance(Device());
    // The way back home works even when the services do not.
    buttonExit->AddOnClick([this] { GetEngine().LoadScene("GameCreate"); });
    buttonOR->AddOnClick([this] { roomJoinPopupClose(); });

    matchMakingOperations = rooms::MatchMakingOperations::getOperations(Device());
    roomOperation = rooms::RoomOperation::Instance(Device());
    roomLoading->SetText("");
    // There are no old rows to clear yet. The stored language is read only at the end of Start,
    // but the rows still come out in it, because the result waits on the queue until Update.
    updateRoomList(false);

    refreshButton->AddOnClick([this] {
        // OnRoomsLoaded turns the button on again after success and failure alike. Without this,
        // quick repeated clicks would each start a load and each append its rows.
        refreshButton->SetInteractable(false);
        updateRoomList(true);
    });
    buttonJoinDone->AddOnClick([this] { onJoinDoneClick(); });
    inputJoinPlayerName->AddOnTextSubmitted([this](const std::string&) {
        // Submitting the field counts as pressing the button. onJoinDoneClick hides the button
        // while a join is under way, so a second submit in that time sends nothing.
        if (buttonJoinDone->ActiveInHierarchy()) {
            onJoinDoneClick();
        }
    });

    try {
        inputJoinPlayerName->SetText(prefs_->GetString(app::PrefKeys::PlayerName));
    } catch (const std::exception&) {
        // a name stored with the wrong type is not offered
    }
    // The count is read once signed in: the server lets no one read before.
    CompleteOn(matchMakingOperations->MakeUserOnline(), _actionQueue, [this](Task<void>) {
        _ref_online_players =
            roomOperation->mDatabaseRef().Child(rooms::MatchMakingOperations::OnlinePlaerRefs);
        onlineListener_ = _ref_online_players.AddValueListener(
            [this](const platform::ValueChangedEvent& event) { showOnlineCount(event); });
    });
    try {
        lang = app::ReadLanguageCode(*prefs_);
    } catch (const std::exception&) {
        lang = "en";
    }
}

void MatchMakingHandler::Update() {
    // Service results take effect here. If this call is dropped, loads stay at "Loading..." and
    // joins never finish.
    _actionQueue->RunPending();
}

void MatchMakingHandler::OnDestroy() {
    // The listener's callback captures this, so it is stopped before the screen goes away.
    onlineListener_.Stop();
    _ref_online_players = {};
}

void MatchMakingHandler::OnApplicationQuit() {
    // Null when Start did not get as far as the services; there is nothing to close then.
    if (!roomOperation) {
        return;
    }
    // The continuation captures the device context and not this, since the closing may finish
    // after the screen is gone. It also bypasses the action queue, which nobody may be draining by
    // then.
    DeviceContext* device = &Device();
    roomOperation->CloseOperations().ContinueWith(
        [device](Task<void>) { device->Log().Log("Exit finished"); });
}

void MatchMakingHandler::updateRoomList(bool refresh) {
    if (refresh) {
        // Rows are collected first and destroyed in a second pass, so that the child list is not
        // changed while it is being walked.
        std::vector<engine::Element*> shown;
        for (const auto& row : roomContainer->Children()) {
            // The template sits among the rows and is skipped by identity, even if active:
            // destroying it would leave AddRow nothing to clone.
            if (row->ActiveSelf() && row.get() != sampleRoomItem) {
                shown.push_back(row.get());
            }
        }
        for (engine::Element* row : shown) {
            row->Destroy();
        }
    }
    roomLoading->SetText(LoadingText);
    CompleteOn(
        matchMakingOperations->GetPublicRooms(roomLimit), _actionQueue,
        [this](Task<std::vector<model::PublicRoom>> done) { OnRoomsLoaded(std::move(done)); });
}

// Both outcomes end the same way, with the layout rebuilt and the refresh button enabled, so a
// failed load can be tried again.
void MatchMakingHandler::OnRoomsLoaded(Task<std::vector<model::PublicRoom>> done) {
    if (!done.IsSucceeded()) {
        Log().LogError("Could not load the public rooms: " +
                       ErrorText(done.Exception(), "cancelled"));
        roomLoading->SetText(app::Localised(lang, ListError));
    } else {
        const auto& rooms = done.Result();
        for (const auto& room : rooms) {
            AddRow(room);
        }
        // Replaces "Loading..." in either case: with the no-rooms message for an empty list, with
        // nothing once there are rows.
        roomLoading->SetText(rooms.empty() ? app::Localised(lang, NoRooms) : std::string());
    }
    // The layout comes first, so that the scroll position is applied to the content with its new
    // rows.
    scrollRect->RebuildLayout();
    scrollRect->SetVerticalScroll(0);
    refreshButton->SetInteractable(true);
}

void MatchMakingHandler::AddRow(const model::PublicRoom& room) {
    // The copy lands beside the template. A refresh looks for rows directly under roomContainer,
    // so the template has to be a child of that container.
    engine::Element& row = sampleRoomItem->CloneUnder(*sampleRoomItem->Parent());
    // A copy of the hidden template starts hidden too, and a refresh clears only active children.
    row.SetActive(true);
    row.At("RoomId").SetText(room.RoomId);
    row.At("Owner").SetText(room.OwnerName);
    row.At("Players").SetText(std::to_string(room.OnlineCount) + " / " +
                              std::to_string(room.PlayersCount));
    row.At("Created").SetText(app::LocalClockText(room.CreatedAt, lang));
    engine::Element& inGame = row.At("InGame");
    engine::Element& join = row.At("JoinButton");
    // Finished counts only together with InGame: both true shows the finished text and colour,
    // while InGame false shows "Ready" whatever Finished holds.
    if (room.InGame) {
        inGame.SetTextColor(room.Finished ? FinishedColor : InGameColor);
        inGame.SetText(app::Localised(lang, room.Finished ? RowFinished : RowInGame));
        // A member may go back to a running game; nobody else may join it.
        const auto me = roomOperation->auth()->CurrentUser();
        // With nobody signed in, me is null and member is false, so the button of a running game
        // stays disabled.
        const bool member =
            me && std::any_of(room.Players.begin(), room.Players.end(),
                              [&](const model::Player& p) { return p.UserId == me->UserId; });
        join.SetInteractable(member);
    } else {
        inGame.SetTextColor(ReadyColor);
        inGame.SetText(app::Localised(lang, RowReady));
    }
    // The id is copied into the handler, because room belongs to the load's result and is gone by
    // the time of a click.
    join.AddOnClick([this, id = room.RoomId] { onRoomItemJoinButtonClick(id); });
}

// Sends nothing yet: the id waits in joiningRoomId until onJoinDoneClick uses it, and opening
// another row replaces it.
void MatchMakingHandler::onRoomItemJoinButtonClick(const std::string& roomId) {
    opacityRectangle->SetActive(true);
    popUpJoinRoom->SetActive(true);
    animatorOpacityRectangle->SetFlag("IsFadeOutExit", true);
    animatorJoinPopup->SetFlag("IsJoinRoom", true);
    joiningRoomId = roomId;
}

// Starts the fade but leaves both elements active for PopupFadeSeconds, so the animation can be
// seen before deactivatePopup hides them.
void MatchMakingHandler::roomJoinPopupClose() {
    animatorOpacityRectangle->SetFlag("IsFadeOutExit", false);
    animatorJoinPopup->SetFlag("IsJoinRoom", false);
    nameErrorMsgJoin->SetText("");
    Invoke([this] { deactivatePopup(); }, PopupFadeSeconds);
}

// Runs 0.8 seconds after a close. If the popup is closed at 0 and reopened at 0.5, the flag is
// true again at 0.8 and this call does nothing.
void MatchMakingHandler::deactivatePopup() {
    // A popup opened again while this one faded out stays open.
    if (animatorJoinPopup->Flag("IsJoinRoom")) {
        return;
    }
    opacityRectangle->SetActive(false);
    popUpJoinRoom->SetActive(false);
}

void MatchMakingHandler::onJoinDoneClick() {
    std::string name = inputJoinPlayerName->Text();
    // A refused name returns here with only the message changed: the button stays visible and
    // nothing is saved or sent.
    if (auto problem = CheckDisplayName(name)) {
        nameErrorMsgJoin->SetText(NameMessage(*problem, lang));
        return;
    }
    nameErrorMsgJoin->SetText("");
    buttonJoinDone->SetActive(false);
    loadInOut->SetFlag("IsLoad", true);
    // The dots repeat without end; OnJoined stops them whichever way the join turns out.
    StartRoutine(WaitingDots({loadingTextJoin}));
    try {
        // Saved as typed, while the join gets the upper-case form, so the field offers the
        // player's own spelling next time. A failed save is logged and does not hold up the join.
        prefs_->SetStringAndSave(app::PrefKeys::PlayerName, name);
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not save the player's name: ") + e.what());
    }
    CompleteOn(roomOperation->JoinPlayerToRoom(joiningRoomId, ToUpperText(name)), _actionQueue,
               [this](Task<RoomJoinStatus> done) { OnJoined(std::move(done)); });
}

void MatchMakingHandler::OnJoined(Task<RoomJoinStatus> done) {
    std::string message;
    if (!done.IsSucceeded()) {
        // A lost join leaves the player waiting for ever otherwise: let them try again.
        Log().LogError("Could not join the room: " + ErrorText(done.Exception(), "cancelled"));
        message = app::Localised(lang, ListError);
    } else {
        const RoomJoinStatus status = done.Result();
        Log().Log(JoinStatusName(status));
        switch (status) {
            // A player or owner who is already in the room goes to the table just like a new one.
            case RoomJoinStatus::SUCCESS:
            case RoomJoinStatus::EXISITING_PLAYER:
            case RoomJoinStatus::EXISITING_OWNER:
                StopAllRoutines();
                try {
                    GetEngine().LoadScene("GamePlay");
                } catch (const std::exception& e) {
                    Log().LogError(std::string("Could not open the table: ") + e.what());
                }
                // Skips the popup reset below, which serves only joins that did not succeed.
                return;
            case RoomJoinStatus::FULL:
                message = app::Localised(lang, JoinFull);
                break;
            case RoomJoinStatus::IN_GAME:
                message = app::Localised(lang, JoinInGame);
                break;
            // A status without a message of its own gets the general error text.
            default:
                message = app::Localised(lang, ListError);
                break;
        }
    }
    // From here the steps of onJoinDoneClick are undone: the dots stop, the button returns and the
    // load flag drops.
    nameErrorMsgJoin->SetText(message);
    StopAllRoutines();
    buttonJoinDone->SetActive(true);
    loadInOut->SetFlag("IsLoad", false);
}

void MatchMakingHandler::showOnlineCount(const platform::ValueChangedEvent& event) {
    // On an error the last count shown stays on the screen.
    if (event.Error) {
        Log().LogError(event.Error->Message);
        return;
    }
    // An event without a snapshot counts as nobody online.
    const std::size_t count = event.Snapshot ? event.Snapshot->ChildrenCount() : 0;
    OnlineCountText->SetText(app::Localised(lang, OnlinePrefix) + std::to_string(count));
}

}  // namespace valskarn::screens
