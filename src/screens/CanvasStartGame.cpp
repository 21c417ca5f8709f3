/*
 * Runs the home screen: Start looks up the elements, binds the controls and loads the preferences,
 * and from then on the handlers show and hide popups and start the room requests. A create or join
 * request locks its popup, runs as a task and reports back on the main thread, where success opens
 * the table scene and failure unlocks the controls. Popups close in two steps, first a flag that
 * starts the fade and then a delayed reset that deactivates them; opening a popup cancels resets
 * still waiting. The handlers share `lang`, which Update refreshes, and `sound`, from which the
 * music is restored after a failed request.
 */
#include "screens/CanvasStartGame.hpp"

#include "app/Links.hpp"
#include "app/Localisation.hpp"
#include "app/StoreUrl.hpp"
#include "app/screens/UpdateHandler.hpp"
#include "core/ErrorText.hpp"
#include "engine/Engine.hpp"
#include "screens/HomeTexts.hpp"
#include "screens/NameRules.hpp"
#include "screens/Waiting.hpp"

namespace valskarn::screens {

namespace texts = home_texts;
using model::RoomJoinStatus;

CanvasStartGame::CanvasStartGame(engine::Engine& engine) : Controller(engine) {}

// Fills the raw pointers that the rest of the class dereferences without a null check, so it has
// to run before the music switch is built and before BindHandlers.
void CanvasStartGame::FindElements() {
    popUp = &Get("popUp");
    popUpJoinRoom = &Get("popUpJoinRoom");
    creditsPopup = &Get("creditsPopup");
    helpPopup = &Get("helpPopup");
    eulaPopup = &Get("eulaPopup");
    settingsPopUp = &Get("settingsPopUp");
    ExitPopUp = &Get("ExitPopUp");
    opacityRectangle = &Get("opacityRectangle");
    Page02 = &Get("Page02");
    otherElements = &Get("otherElements");
    optionsElements = &Get("optionsElements");
    background = &Get("background");

    buttonCreateGame = &Get("buttonCreateGame");
    buttonDone = &Get("buttonDone");
    buttonJoin = &Get("buttonJoin");
    buttonJoinDone = &Get("buttonJoinDone");
    eulaDoneButton = &Get("eulaDoneButton");
    buttonSound = &Get("buttonSound");
    buttonCredits = &Get("buttonCredits");
    buttonHelp = &Get("buttonHelp");
    buttonHelpInSettings = &Get("buttonHelpInSettings");
    buttonSettings = &Get("buttonSettings");
    buttonShare = &Get("buttonShare");
    rightArrow = &Get("rightArrow");
    leftArrow = &Get("leftArrow");
    Exit = &Get("Exit");
    VideoNText = &Get("VideoNText");

    inputPlayerName = &Get("inputPlayerName");
    inputRoomId = &Get("inputRoomId");
    inputJoinPlayerName = &Get("inputJoinPlayerName");
    isPublicRoom = &Get("isPublicRoom");
    isEulaChecked = &Get("isEulaChecked");
    isNotificationsOn = &Get("isNotificationsOn");

    nameErrorMsg = &Get("nameErrorMsg");
    nameErrorMsgJoin = &Get("nameErrorMsgJoin");
    roomIdErrorMsg = &Get("roomIdErrorMsg");
    loadingText = &Get("loadingText");
    loadingTextJoin = &Get("loadingTextJoin");
    pageDots = &Get("pageDots");

    // Each popup animates itself; the loaders and help pages are their own animators.
    animator = popUp;
    // These names point at the same elements as the popup pointers above, so a flag set through
    // `animatorJoinPopup` and one set through `popUpJoinRoom` land on one element.
    animatorJoinPopup = popUpJoinRoom;
    animatorCredits = creditsPopup;
    animatorHelp = helpPopup;
    animatorOpacityRectangle = opacityRectangle;
    // The first help page is held only as an animator: it is faded by its flag and never
    // deactivated here, while `Page02` is both faded and switched on and off.
    animatorFade = &Get("Page01");
    animatorFadeP2 = Page02;
    loadInOut = &Get("loadInOut");
    loadInOutJoin = &Get("loadInOutJoin");
    animatorExit = ExitPopUp;
    animatorCreateGame = otherElements;
    animatorSettingsPopUp = settingsPopUp;

    audioSource = &Get("audioSource");
    soundOnImage = &Get("soundOnImage");
    soundOffImage = &Get("soundOffImage");
}

void CanvasStartGame::Start() {
    rooms::RoomOperation::DestroyLocalRoom(Device());
    try {
        // When this throws, `roomOperation` stays null: Rooms() then throws for whoever asks, and
        // OnApplicationQuit has nothing to close.
        roomOperation = rooms::RoomOperation::Instance(Device());
    } catch (const std::exception& e) {
        // Without cloud services the screen still shows and its own controls work.
        Log().LogError(std::string("The home screen has no room service: ") + e.what());
    }
    prefs_ = app::PrefsStore::Instance(Device());
    FindElements();
    // Needs both steps before it: `prefs_` is dereferenced here, and the three elements are passed
    // as the pointers FindElements has just set.
    music_ = std::make_unique<app::MusicSwitch>(*prefs_, audioSource, soundOnImage, soundOffImage);

    animatorCreateGame->SetFlag("IsGameCreateFade", true);
    for (engine::Element* hidden :
         {creditsPopup, settingsPopUp, popUp, ExitPopUp, popUpJoinRoom, opacityRectangle, Page02}) {
        hidden->SetActive(false);
    }
    optionsElements->SetActive(true);
    otherElements->SetActive(true);
    BindHandlers();
    inputField = &otherElements->Child(4);
    // Comes before the music and the agreement check below, which use the `sound` and `newUser`
    // values it reads.
    ReadPreferences();
    music_->Apply(sound);

    // The agreement comes up on platforms other than Android, and on each start until
    // doneEULAHandler has stored its 1.
    if (!Services().IsAndroid() && newUser) {
        Log().Log("EulaHandler");
        eulaPopup->SetActive(true);
    }
}

// Every lambda holds a bare `this`, so the controller has to live as long as the elements can
// still call back.
void CanvasStartGame::BindHandlers() {
    buttonCreateGame->AddOnClick([this] { CreateGame(); });
    buttonDone->AddOnClick([this] { createRoomDoneHandler(); });
    // Ticking the box brings up the button that closes the agreement, and unticking it takes the
    // button away again.
    isEulaChecked->AddOnToggleChanged([this](bool on) { eulaDoneButton->SetActive(on); });
    eulaDoneButton->AddOnClick([this] { doneEULAHandler(); });
    buttonJoin->AddOnClick([this] { JoinRoomHandler(); });
    buttonJoinDone->AddOnClick([this] { EnterRoomHandler(); });
    buttonCredits->AddOnClick([this] { CreditsHandler(); });
    buttonHelp->AddOnClick([this] { HelpHandler(); });
    buttonHelpInSettings->AddOnClick([this] { HelpFromSettings(); });
    buttonSettings->AddOnClick([this] { settingsPopUpOpener(); });
    buttonShare->AddOnClick([this] { ShareButtonHandler(); });
    Exit->AddOnClick([this] { ExitCallHandler(); });
    ExitPopUp->At("ButtonYes").AddOnClick([this] { GameExitHander(); });
    ExitPopUp->At("ButtonNo").AddOnClick([this] { GameExitNoHandler(); });
    rightArrow->AddOnClick([this] { rightHandler(); });
    leftArrow->AddOnClick([this] { leftHandler(); });
    // A tap beside a popup closes it. The room requests make `background` non-interactive while
    // they run, so such a tap cannot close the popup under a pending answer.
    background->AddOnClick([this] { PopUpClose(); });
    for (const char* close :
         {"closeCreate", "closeJoin", "closeCredits", "closeHelp", "closeSettings"}) {
        Get(close).AddOnClick([this] { PopUpClose(); });
    }
    VideoNText->AddOnClick([this] { UrlOpener(); });
    buttonSound->AddOnClick([this] { SoundHandler(); });
    isNotificationsOn->AddOnToggleChanged([this](bool on) { NotificationsHandler(on); });
    // The keyboard's Enter does what the field's button does, while that button is offered.
    inputPlayerName->AddOnTextSubmitted([this](const std::string&) {
        // createRoomDoneHandler hides this button while its request runs, so pressing Enter again
        // in that time does not ask for a second room.
        if (buttonDone->ActiveInHierarchy()) {
            createRoomDoneHandler();
        }
    });
    inputRoomId->AddOnTextSubmitted([this](const std::string&) { JoinRoomHandler(); });
    // The reason stays until the player changes what it was about.
    inputRoomId->AddOnTextChanged([this](const std::string&) { roomIdErrorMsg->SetText(""); });
    inputJoinPlayerName->AddOnTextSubmitted([this](const std::string&) {
        if (buttonJoinDone->ActiveInHierarchy()) {
            EnterRoomHandler();
        }
    });
}

void CanvasStartGame::OpenScene(const char* scene) {
    try {
        GetEngine().LoadScene(scene);
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not open the scene ") + scene + ": " + e.what());
    }
}

// One try block covers all the reads: what was read before a failure is kept, and the rest stays
// at the defaults from the class, with sound on and `newUser` false.
void CanvasStartGame::ReadPreferences() {
    try {
        sound = app::MusicSwitch::ReadSound(*prefs_);
        playerName = prefs_->GetString(app::PrefKeys::PlayerName);
        inputPlayerName->SetText(playerName);
        inputJoinPlayerName->SetText(playerName);
        // Zero stands for a player who has not yet accepted the agreement; doneEULAHandler stores
        // 1.
        newUser = prefs_->GetInt(app::PrefKeys::NewUserWelcome) == 0;
        Log().Log(std::string("newUser") + ToDisplayString(newUser));
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not read the preferences: ") + e.what());
    }
}

void CanvasStartGame::Update() {
    // The key counts for as long as it is held, so this can run on many frames in a row.
    // ExitCallHandler only sets states and flags, so a repeat asks for the same popup again.
    if (Services().IsAndroid() && Services().BackKeyHeld()) {
        ExitCallHandler();
        return;
    }
    try {
        // Read on every frame so that messages built later use the language in force at that
        // moment. When the read throws, `lang` keeps its last good value.
        lang = ReadLanguage();
        // Clearing the mark after a good read lets a later failure be logged anew.
        languageUnreadable_ = false;
    } catch (const std::exception& e) {
        if (!languageUnreadable_) {  // once, not once a frame
            Log().LogError(std::string("Could not read the language: ") + e.what());
        }
        languageUnreadable_ = true;
    }
}

rooms::RoomOperation& CanvasStartGame::Rooms() const {
    if (!roomOperation) {
        throw std::runtime_error("No room service: the app runs without cloud services");
    }
    return *roomOperation;
}

void CanvasStartGame::OnApplicationQuit() {
    StopAllRoutines();
    if (!roomOperation) {
        return;
    }
    // The continuation captures the device rather than `this`, because closing may finish after
    // the controller is gone; the device has to outlive the task.
    DeviceContext* device = &Device();
    roomOperation->CloseOperations().ContinueWith(
        [device](Task<void>) { device->Log().Log("Exit from GameStartCanvas"); });
}

// --- timed pieces ---

void CanvasStartGame::StartDots() {
    // Stopping first keeps a single routine running: a second start would overwrite `dots_` and
    // lose the only handle to the first. The one routine writes both loading labels, so the create
    // and join popups share it.
    StopDots();
    dots_ = StartRoutine(WaitingDots({loadingText, loadingTextJoin}));
}

void CanvasStartGame::StopDots() {
    if (dots_ != 0) {
        StopRoutine(dots_);
        dots_ = 0;
    }
}

// Several resets can wait together, hence a list of ids. After a join refused because the room is
// full, PopUpClose queues one at 0.5 s and one at 1 s, and CloseJoinPopup adds another at 1 s.
void CanvasStartGame::InvokeReset(double seconds) {
    pendingResets_.push_back(Invoke([this] { setActiveFalse(); }, seconds));
}

// A popup opened while an earlier one is still fading out must not be hidden by that one's
// delayed reset.
void CanvasStartGame::CancelPendingResets() {
    for (auto id : pendingResets_) {
        StopRoutine(id);
    }
    pendingResets_.clear();
}

// A request deactivates `audioSource` when it starts. Going through the switch with `sound` brings
// back the player's choice instead of turning the source on regardless.
void CanvasStartGame::RestoreMusic() {
    music_->Apply(sound);
}

// --- create ---

void CanvasStartGame::CreateGame() {
    CancelPendingResets();
    // Hiding `otherElements` is also the mark PopUpClose looks for: finding it inactive, it brings
    // the home controls back.
    otherElements->SetActive(false);
    popUp->SetActive(true);
    opacityRectangle->SetActive(true);
    animator->SetFlag("IsCreateRoom", true);
    animatorOpacityRectangle->SetFlag("IsFadeOutExit", true);
}

void CanvasStartGame::createRoomDoneHandler() {
    std::string name = inputPlayerName->Text();
    // A name that cannot be saved is logged and no more; the room can still be created with the
    // text from the field.
    try {
        prefs_->SetStringAndSave(app::PrefKeys::PlayerName, name);
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not save the player's name: ") + e.what());
    }
    // The check runs before any control is locked, so this early return leaves the popup ready for
    // another try.
    if (auto problem = CheckDisplayName(name)) {
        nameErrorMsg->SetText(NameMessage(*problem, lang));
        return;
    }
    nameErrorMsg->SetText("");
    // From here to the request the popup is locked: no music, no closing by a tap beside it, no
    // second press. ResetAfterCreateFailure undoes each of these steps, so a new lock added here
    // needs its release there.
    audioSource->SetActive(false);
    background->SetInteractable(false);
    buttonDone->SetActive(false);
    loadInOut->SetFlag("IsLoad", true);
    StartDots();
    // Created rooms keep the owner's name as typed.
    ContinueOnMainThread(
        Rooms().CreateRoomAndStartAsync(name, isPublicRoom->IsOn()),
        [this](Task<std::optional<platform::Object>> done) { OnCreated(std::move(done)); });
}

void CanvasStartGame::OnCreated(Task<std::optional<platform::Object>> done) {
    if (!done.IsSucceeded()) {
        // The popup stays open with the home controls active behind it. A later PopUpClose
        // therefore skips its restoring branch and queues just the 1 s reset.
        optionsElements->SetActive(true);
        otherElements->SetActive(true);
        // A cancelled task is also not succeeded but carries no error, so the exception is read
        // only for a faulted one.
        if (done.IsFaulted()) {
            Log().LogError("Could not create a room: " + ErrorText(done.Exception()));
        } else {
            Log().LogError("Creating a room was cancelled");
        }
        ResetAfterCreateFailure();
        return;
    }
    animator->SetFlag("IsCreateRoom", false);
    InvokeReset(1);
    animatorCreateGame->SetFlag("IsGameCreateFade", true);
    // Ends timed work such as the loading dots before the scene changes, so it no longer writes to
    // this screen's elements.
    StopAllRoutines();
    OpenScene(TableScene);
}

// The player may try again: the popup comes back to its ready state with the reason, and a tap
// beside it closes it.
void CanvasStartGame::ResetAfterCreateFailure() {
    StopDots();
    loadInOut->SetFlag("IsLoad", false);
    buttonDone->SetActive(true);
    background->SetInteractable(true);
    // The line under the name serves for this error as well; createRoomDoneHandler empties it on
    // the next attempt with an acceptable name.
    nameErrorMsg->SetText(app::Localised(lang, texts::Error));
    RestoreMusic();
}

// --- join by id ---

// On its own line: a placeholder is hidden while the field has the focus, and the typed id stays
// for the player to mend.
void CanvasStartGame::ShowRoomIdError(const std::string& message) {
    roomIdErrorMsg->SetText(message);
    roomIdErrorMsg->SetTextColor(RoomIdErrorColor);
}

void CanvasStartGame::JoinRoomHandler() {
    const std::string typed = inputRoomId->Text();
    // Text that cannot be a room id is turned down here without asking the service, with one
    // message for an empty field and another for a malformed id.
    if (!IsRoomIdShape(typed)) {
        ShowRoomIdError(
            app::Localised(lang, typed.empty() ? texts::EnterRoomId : texts::InvalidRoomId));
        return;
    }
    // The id goes out in upper case, so "abc123" is looked up as "ABC123". EnterRoomHandler reads
    // the field again and converts it the same way, so both calls name the same room.
    ContinueOnMainThread(Rooms().CheckRoom(ToUpperText(typed)),
                         [this](Task<bool> done) { OnRoomChecked(std::move(done)); });
}

void CanvasStartGame::OnRoomChecked(Task<bool> done) {
    if (!done.IsSucceeded()) {
        Log().LogError("Could not check the room: " + ErrorText(done.Exception(), "cancelled"));
        return;
    }
    if (!done.Result()) {
        ShowRoomIdError(app::Localised(lang, texts::NoSuchRoom));
        return;
    }
    // Only a room that exists gets as far as the name popup. The check reserves no seat: a room
    // that fills up or starts its game in the meantime is reported by the join itself, in
    // OnJoined.
    CancelPendingResets();
    opacityRectangle->SetActive(true);
    popUpJoinRoom->SetActive(true);
    otherElements->SetActive(false);
    animatorOpacityRectangle->SetFlag("IsFadeOutExit", true);
    animatorJoinPopup->SetFlag("IsJoinRoom", true);
}

void CanvasStartGame::EnterRoomHandler() {
    std::string name = inputJoinPlayerName->Text();
    if (auto problem = CheckDisplayName(name)) {
        nameErrorMsgJoin->SetText(NameMessage(*problem, lang));
        return;
    }
    nameErrorMsgJoin->SetText("");
    // Locks the join popup as the create popup is locked; CloseJoinPopup releases it on every
    // outcome that does not open the table.
    audioSource->SetActive(false);
    background->SetInteractable(false);
    try {
        prefs_->SetStringAndSave(app::PrefKeys::PlayerName, name);
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not save the player's name: ") + e.what());
    }
    buttonJoinDone->SetActive(false);
    loadInOutJoin->SetFlag("IsLoad", true);
    StartDots();
    // The join sends the name in upper case while the preferences keep it as typed: "Ann" is
    // stored as "Ann" and joins as "ANN".
    ContinueOnMainThread(
        Rooms().JoinPlayerToRoom(ToUpperText(inputRoomId->Text()), ToUpperText(name)),
        [this](Task<RoomJoinStatus> done) { OnJoined(std::move(done)); });
}

void CanvasStartGame::OnJoined(Task<RoomJoinStatus> done) {
    if (!done.IsSucceeded()) {
        Log().LogError("Could not join the room: " + ErrorText(done.Exception(), "cancelled"));
        optionsElements->SetActive(true);
        otherElements->SetActive(true);
        // The reason goes to the room-id line, since the popup with its own error line is closed
        // by the next call.
        ShowRoomIdError(app::Localised(lang, texts::Error));
        CloseJoinPopup();
        return;
    }
    const RoomJoinStatus status = done.Result();
    Log().Log(JoinStatusName(status));
    switch (status) {
        // A player or owner already in the room counts as joined too, so coming back to a room
        // leads to its table like a first join.
        case RoomJoinStatus::SUCCESS:
        case RoomJoinStatus::EXISITING_PLAYER:
        case RoomJoinStatus::EXISITING_OWNER:
            Log().Log("joined");
            StopAllRoutines();
            OpenScene(TableScene);
            return;
        case RoomJoinStatus::FULL:
            ShowRoomIdError(app::Localised(lang, texts::RoomFull));
            break;
        case RoomJoinStatus::IN_GAME:
            ShowRoomIdError(app::Localised(lang, texts::InGame));
            break;
        default:
            ShowRoomIdError(app::Localised(lang, texts::Error));
            break;
    }
    CloseJoinPopup();
}

void CanvasStartGame::CloseJoinPopup() {
    // The popup opens ready the next time, and a tap beside a popup closes it again.
    StopDots();
    loadInOutJoin->SetFlag("IsLoad", false);
    background->SetInteractable(true);
    RestoreMusic();

    buttonJoinDone->SetActive(true);
    // Has to come before the popup is deactivated: PopUpClose clears flags only on popups that are
    // still active. The next line then hides this one at once instead of waiting for the reset.
    PopUpClose();
    popUpJoinRoom->SetActive(false);
    animatorJoinPopup->SetFlag("IsJoinRoom", false);
    InvokeReset(1);
}

// --- the other popups ---

// The help's page marks, the current page filled. In a right-to-left language the pages run
// from the right, as the mirrored arrows do: a leading right-to-left mark turns the line.
std::string CanvasStartGame::PageDots(int page) const {
    // Any page other than 1 gives the second pattern. The order of the characters is the same in
    // every language: for "ar", page 1 is the mark followed by "●○".
    const std::string dots = page == 1 ? "●○" : "○●";
    return lang == "ar" ? "\u200F" + dots : dots;
}

// Unlike the create and join popups, these open over the home controls and leave `otherElements`
// active, so closing them needs only the 1 s reset.
void CanvasStartGame::ShowPopup(engine::Element* popup, engine::Element* popupAnimator,
                                const char* flag) {
    CancelPendingResets();
    popup->SetActive(true);
    opacityRectangle->SetActive(true);
    animatorOpacityRectangle->SetFlag("IsFadeOutExit", true);
    popupAnimator->SetFlag(flag, true);
}

void CanvasStartGame::CreditsHandler() {
    ShowPopup(creditsPopup, animatorCredits, "IsCredits");
}
void CanvasStartGame::HelpHandler() {
    ShowHelpPageOne();
    ShowPopup(helpPopup, animatorHelp, "IsHelp");
}
// Settings makes way for the help rather than staying open over it.
void CanvasStartGame::HelpFromSettings() {
    // Hidden directly because PopUpClose would not do here: HelpHandler cancels the pending
    // resets, and the one meant to deactivate settings would go with them.
    settingsPopUp->SetFlag("IsFadeSettings", false);
    settingsPopUp->SetActive(false);
    HelpHandler();
}
// Help opens where it starts, whichever page it was left on.
void CanvasStartGame::ShowHelpPageOne() {
    animatorFade->SetFlag("IsFade", false);
    animatorFadeP2->SetFlag("IsFadeP2", false);
    Page02->SetActive(false);
    pageDots->SetText(PageDots(1));
}
void CanvasStartGame::settingsPopUpOpener() {
    // Asked afresh at each opening, so the switch is right before the popup becomes visible.
    ShowNotificationsChoice();
    ShowPopup(settingsPopUp, animatorSettingsPopUp, "IsFadeSettings");
}
void CanvasStartGame::ExitCallHandler() {
    ShowPopup(ExitPopUp, animatorExit, "IsExitGame");
}

void CanvasStartGame::GameExitHander() {
    GetEngine().Quit();
}

void CanvasStartGame::GameExitNoHandler() {
    PopUpClose();
}

void CanvasStartGame::rightHandler() {
    animatorFade->SetFlag("IsFade", true);
    Page02->SetActive(true);
    animatorFadeP2->SetFlag("IsFadeP2", true);
    pageDots->SetText(PageDots(2));
}

void CanvasStartGame::leftHandler() {
    animatorFadeP2->SetFlag("IsFadeP2", false);
    // The page stays active for a second so that its fade-out can be seen; deactivating it at once
    // would cut the fade off.
    Invoke([this] { Page02->SetActive(false); }, 1);  // hideP2
    animatorFade->SetFlag("IsFade", false);
    pageDots->SetText(PageDots(1));
}

// Closes whatever is open without being told which popup it is: the flags start the fades, and the
// delayed resets deactivate the elements afterwards.
void CanvasStartGame::PopUpClose() {
    if (!otherElements->ActiveSelf()) {
        otherElements->SetActive(true);
        optionsElements->SetActive(true);
        animatorCreateGame->SetFlag("IsGameCreateFade", true);
        animator->SetFlag("IsCreateRoom", false);
        // After a create or join popup this reset fires first, at 0.5 s; the one queued at the end
        // of the method then finds the same elements already hidden.
        InvokeReset(0.5);
        background->SetTint(BackgroundColor);
    }
    if (ExitPopUp->ActiveSelf()) {
        animatorExit->SetFlag("IsExitGame", false);
        // The exit popup needs its own timer because setActiveFalse does not include it.
        Invoke([this] { ExitPopUp->SetActive(false); }, 1);  // FadeOutExit
    }
    animatorOpacityRectangle->SetFlag("IsFadeOutExit", false);
    const std::pair<engine::Element*, const char*> popups[] = {
        {creditsPopup, "IsCredits"},   {settingsPopUp, "IsFadeSettings"}, {helpPopup, "IsHelp"},
        {popUpJoinRoom, "IsJoinRoom"}, {popUp, "IsCreateRoom"},
    };
    for (const auto& [popup, flag] : popups) {
        if (popup->ActiveSelf()) {
            popup->SetFlag(flag, false);
        }
    }
    InvokeReset(1);
}

// Leaves out the agreement and the exit popup on purpose of their own closing paths:
// doneEULAHandler hides the first, PopUpClose's timer the second.
void CanvasStartGame::setActiveFalse() {
    for (engine::Element* hidden :
         {creditsPopup, helpPopup, settingsPopUp, opacityRectangle, popUpJoinRoom, popUp, Page02}) {
        hidden->SetActive(false);
    }
    pageDots->SetText(PageDots(1));
}

// --- notifications ---

std::shared_ptr<app::PushNotifications> CanvasStartGame::Push() {
    try {
        return app::PushNotifications::Instance(Device());
    } catch (const std::exception& e) {
        Log().LogError(std::string("The home screen has no push service: ") + e.what());
        return nullptr;
    }
}

void CanvasStartGame::ShowNotificationsChoice() {
    auto push = Push();
    // Set without notifying, since a normal change would call NotificationsHandler and send the
    // choice back to the service. With no push client the switch shows off and is locked.
    isNotificationsOn->SetIsOnWithoutNotify(push && push->NotificationsEnabled());
    isNotificationsOn->SetInteractable(push != nullptr);
}

void CanvasStartGame::NotificationsHandler(bool on) {
    auto push = Push();
    if (!push) {
        // The player's flip has already moved the switch; this puts it back to off, as there is no
        // service to take the choice.
        ShowNotificationsChoice();
        return;
    }
    // Held until the server has the choice: a second flip would race the first.
    isNotificationsOn->SetInteractable(false);
    ContinueOnMainThread(push->SetNotificationsEnabled(on), [this, on](Task<void> done) {
        if (!done.IsSucceeded()) {
            Log().LogError(std::string("Could not turn notifications ") + (on ? "on" : "off") +
                           ": " + ErrorText(done.Exception(), "cancelled"));
        }
        // Runs after success and failure alike: it unlocks the switch and shows what the service
        // holds, so a flip that failed does not stay on display.
        ShowNotificationsChoice();
    });
}

// --- agreement, sound, links, sharing ---

void CanvasStartGame::doneEULAHandler() {
    prefs_->SetIntAndSave(app::PrefKeys::NewUserWelcome, 1);
    eulaPopup->SetActive(false);
    setActiveFalse();
}

void CanvasStartGame::SoundHandler() {
    music_->Flip();
    // The copy has to follow each flip, because RestoreMusic applies `sound` and would otherwise
    // bring back the earlier setting after a failed request.
    sound = music_->sound();
}

void CanvasStartGame::UrlOpener() {
    app::OpenLink(Services(), Log(), app::LinkSettings::Of(Device()).videoPageUrl);
}

// The player's choice, or, when they never chose, the language the app took at start-up (the
// system's): a fresh install stores no choice, and would otherwise share nothing.
std::string CanvasStartGame::ReadLanguage() const {
    std::string code = app::ReadLanguageCode(*prefs_);
    if (code.empty()) {
        try {
            // Only std::logic_error and its subclasses lead to English. Other exceptions pass on
            // to Update and ShareButtonHandler, which log them and keep the previous `lang`.
            code = app::LocalisationPackage::Instance(Device())->SelectedLocale().code;
        } catch (const std::logic_error&) {
            code = "en";  // no package: the screens show English
        }
    }
    return code;
}

void CanvasStartGame::ShareButtonHandler() {
    try {
        lang = ReadLanguage();
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not read the language: ") + e.what());
    }
    StartRoutine(ShareGame());
}

engine::Routine CanvasStartGame::ShareGame() {
    co_await engine::WaitForEndOfFrame();
    const texts::Invitation* invitation = nullptr;
    // Taken by reference because the address is kept past the loop; a copy would be gone by the
    // time the text is built.
    for (const auto& candidate : texts::Invitations) {
        if (candidate.code == lang) {
            invitation = &candidate;
            break;
        }
    }
    // A language without an invitation of its own shares nothing; there is no fallback to English
    // here.
    if (invitation == nullptr) {
        co_return;
    }
    auto links = app::StoreUrl::Instance(Device());
    std::string text = std::string(invitation->body) + links->playStoreUrl() +
                       std::string(texts::AppleStoreLead) + links->appleStoreUrl();
    Task<engine::ShareResult> shared =
        Services().Share(std::string(invitation->subject), std::move(text));
    co_await engine::WaitForTask(shared);
    StopAllRoutines();
}

}  // namespace valskarn::screens
