#pragma once
// The home screen ("GameCreate"): create a room (private or public) under a display name, join a
// room by its 6-character id, and reach the public list, settings, help, credits, sharing, the
// end-user agreement, the music switch and exit. On a created or joined room the table screen
// ("GamePlay") opens.

#include <memory>
#include <string>
#include <vector>

#include "app/PrefsStore.hpp"
#include "app/PushNotifications.hpp"
#include "app/screens/MusicSwitch.hpp"
#include "engine/Controller.hpp"
#include "model/Room.hpp"
#include "rooms/RoomOperation.hpp"

namespace valskarn::screens {

class CanvasStartGame : public engine::Controller {
public:
    explicit CanvasStartGame(engine::Engine& engine);

    void Start() override;
    void Update() override;
    void OnApplicationQuit() override;

    // Handlers, as the controls are bound to them.
    void CreateGame();
    void createRoomDoneHandler();
    void JoinRoomHandler();
    void EnterRoomHandler();
    void CreditsHandler();
    void HelpHandler();
    void HelpFromSettings();
    void settingsPopUpOpener();
    void ExitCallHandler();
    void GameExitHander();
    void GameExitNoHandler();
    void rightHandler();
    void leftHandler();
    void PopUpClose();
    void setActiveFalse();
    void doneEULAHandler();
    void SoundHandler();
    void UrlOpener();
    void ShareButtonHandler();
    void NotificationsHandler(bool on);

    static constexpr const char* TableScene = "GamePlay";
    static constexpr const char* ListScene = "MatchMaking";
    // The room-id error's colour, on the ground under the field.
    static constexpr engine::Color RoomIdErrorColor = {255, 150, 150, 255};
    static constexpr engine::Color BackgroundColor = {99, 97, 97, 255};

private:
    // The room service; throws when the app runs without cloud services.
    rooms::RoomOperation& Rooms() const;
    // Loads a scene; a scene that cannot be loaded is logged and this one stays.
    void OpenScene(const char* scene);
    void FindElements();
    void BindHandlers();
    void ReadPreferences();
    void ShowPopup(engine::Element* popup, engine::Element* animator, const char* flag);
    void ShowRoomIdError(const std::string& message);
    void ShowHelpPageOne();
    std::string ReadLanguage() const;
    std::string PageDots(int page) const;
    void CloseJoinPopup();
    void StartDots();
    void StopDots();
    void ResetAfterCreateFailure();
    void RestoreMusic();
    void InvokeReset(double seconds);
    void CancelPendingResets();
    void OnCreated(Task<std::optional<platform::Object>> done);
    void OnRoomChecked(Task<bool> done);
    void OnJoined(Task<model::RoomJoinStatus> done);
    engine::Routine ShareGame();
    // The device's push client, or null when the app runs without cloud services.
    std::shared_ptr<app::PushNotifications> Push();
    // The switch shows the choice the service holds for this installation.
    void ShowNotificationsChoice();

    // Popups and panels.
    engine::Element* popUp = nullptr;
    engine::Element* popUpJoinRoom = nullptr;
    engine::Element* creditsPopup = nullptr;
    engine::Element* helpPopup = nullptr;
    engine::Element* eulaPopup = nullptr;
    engine::Element* settingsPopUp = nullptr;
    engine::Element* ExitPopUp = nullptr;
    engine::Element* opacityRectangle = nullptr;
    engine::Element* Page02 = nullptr;
    engine::Element* otherElements = nullptr;
    engine::Element* optionsElements = nullptr;
    engine::Element* background = nullptr;
    // Buttons.
    engine::Element* buttonCreateGame = nullptr;
    engine::Element* buttonDone = nullptr;
    engine::Element* buttonJoin = nullptr;
    engine::Element* buttonJoinDone = nullptr;
    engine::Element* eulaDoneButton = nullptr;
    engine::Element* buttonSound = nullptr;
    engine::Element* buttonCredits = nullptr;
    engine::Element* buttonHelp = nullptr;
    engine::Element* buttonHelpInSettings = nullptr;
    engine::Element* buttonSettings = nullptr;
    engine::Element* buttonShare = nullptr;
    engine::Element* rightArrow = nullptr;
    engine::Element* leftArrow = nullptr;
    engine::Element* Exit = nullptr;
    engine::Element* VideoNText = nullptr;
    // Inputs.
    engine::Element* inputPlayerName = nullptr;
    engine::Element* inputRoomId = nullptr;
    engine::Element* inputJoinPlayerName = nullptr;
    engine::Element* isPublicRoom = nullptr;
    engine::Element* isEulaChecked = nullptr;
    engine::Element* isNotificationsOn = nullptr;
    // Texts.
    engine::Element* nameErrorMsg = nullptr;
    engine::Element* nameErrorMsgJoin = nullptr;
    engine::Element* roomIdErrorMsg = nullptr;
    engine::Element* loadingText = nullptr;
    engine::Element* loadingTextJoin = nullptr;
    engine::Element* pageDots = nullptr;
    // Animators.
    engine::Element* animator = nullptr;
    engine::Element* animatorJoinPopup = nullptr;
    engine::Element* animatorCredits = nullptr;
    engine::Element* animatorHelp = nullptr;
    engine::Element* animatorOpacityRectangle = nullptr;
    engine::Element* animatorFade = nullptr;
    engine::Element* animatorFadeP2 = nullptr;
    engine::Element* loadInOut = nullptr;
    engine::Element* loadInOutJoin = nullptr;
    engine::Element* animatorExit = nullptr;
    engine::Element* animatorCreateGame = nullptr;
    engine::Element* animatorSettingsPopUp = nullptr;
    // Sound.
    engine::Element* audioSource = nullptr;
    engine::Element* soundOnImage = nullptr;
    engine::Element* soundOffImage = nullptr;
    // State.
    std::shared_ptr<rooms::RoomOperation> roomOperation;
    std::shared_ptr<app::PrefsStore> prefs_;
    std::unique_ptr<app::MusicSwitch> music_;
    bool sound = true;
    std::string playerName;
    engine::Element* inputField = nullptr;
    bool newUser = false;
    std::string lang = "en";
    bool languageUnreadable_ = false;
    engine::RoutineScheduler::Id dots_ = 0;
    std::vector<engine::RoutineScheduler::Id> pendingResets_;
};

}  // namespace valskarn::screens
