#pragma once
// The public room list ("MatchMaking"): the most recent public rooms, one row each cloned from
// the hidden template, the count of players online, refresh, and joining a listed room after
// typing a display name. Service completions come back through the screen's action queue.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/PrefsStore.hpp"
#include "core/ActionQueue.hpp"
#include "engine/Controller.hpp"
#include "model/Room.hpp"
#include "platform/RealtimeDb.hpp"
#include "rooms/MatchMakingOperations.hpp"
#include "rooms/RoomOperation.hpp"

namespace valskarn::screens {

class MatchMakingHandler : public engine::Controller {
public:
    static constexpr std::int32_t DefaultRoomLimit = 15;
    // The row's status colours, each readable on the row (at least 4.5:1).
    static constexpr engine::Color InGameColor = {240, 170, 80, 255};
    static constexpr engine::Color ReadyColor = {120, 196, 120, 255};
    static constexpr engine::Color FinishedColor = {196, 201, 214, 255};
    // Time between starting the closing animation and deactivating the popup; an animation longer
    // than this would be cut off.
    static constexpr double PopupFadeSeconds = 0.8;

    explicit MatchMakingHandler(engine::Engine& engine, std::int32_t roomLimit = DefaultRoomLimit);

    void Start() override;
    void Update() override;
    void OnDestroy() override;
    void OnApplicationQuit() override;

    // Pass true to remove the rows already shown; with false the loaded rows are added to them.
    void updateRoomList(bool refresh);
    void onRoomItemJoinButtonClick(const std::string& roomId);
    void roomJoinPopupClose();
    void onJoinDoneClick();
    void showOnlineCount(const platform::ValueChangedEvent& event);

    ActionQueue& actionQueue() { return *_actionQueue; }
    const std::string& joiningRoom() const { return joiningRoomId; }

private:
    void OnRoomsLoaded(Task<std::vector<model::PublicRoom>> done);
    void AddRow(const model::PublicRoom& room);
    void OnJoined(Task<model::RoomJoinStatus> done);
    void deactivatePopup();

    // These point to elements of the scene, which this class looks up but does not own.
    engine::Element* roomContainer = nullptr;
    engine::Element* sampleRoomItem = nullptr;
    engine::Element* scrollRect = nullptr;
    engine::Element* refreshButton = nullptr;
    engine::Element* roomLoading = nullptr;
    engine::Element* OnlineCountText = nullptr;
    engine::Element* popUpJoinRoom = nullptr;
    engine::Element* opacityRectangle = nullptr;
    engine::Element* animatorJoinPopup = nullptr;
    engine::Element* animatorOpacityRectangle = nullptr;
    engine::Element* inputJoinPlayerName = nullptr;
    engine::Element* nameErrorMsgJoin = nullptr;
    engine::Element* buttonJoinDone = nullptr;
    engine::Element* loadInOut = nullptr;
    engine::Element* loadingTextJoin = nullptr;
    engine::Element* buttonOR = nullptr;
    engine::Element* buttonExit = nullptr;

    std::shared_ptr<rooms::MatchMakingOperations> matchMakingOperations;
    std::shared_ptr<rooms::RoomOperation> roomOperation;
    std::shared_ptr<app::PrefsStore> prefs_;
    // Created with the object, so it is not null even before Start. Each service call is given
    // this shared pointer for its completion.
    std::shared_ptr<ActionQueue> _actionQueue = std::make_shared<ActionQueue>();
    std::int32_t roomLimit;
    // Empty until a join button is pressed; closing the popup does not clear it.
    std::string joiningRoomId;
    platform::DatabaseReference _ref_online_players;
    // Its callback captures this, so OnDestroy has to stop it before the screen goes away.
    platform::ListenerRegistration onlineListener_;
    // Stays English when the stored language cannot be read.
    std::string lang = "en";
};

// The home screen's button that opens the public room list.
class FindRoom : public engine::Controller {
public:
    explicit FindRoom(engine::Engine& engine) : Controller(engine) {}
    void Start() override;

private:
    // Stays null in a scene without the element, and then no click is bound.
    engine::Element* findRoom = nullptr;
};

}  // namespace valskarn::screens
