#pragma once
// The chat panel of a screen: a panel that slides in from the screen's edge with the last
// messages of one channel, an input to send one, and a report control per message that sends the
// operators a report of it and hides the sender's later messages for as long as the panel lives.
// The channel is chosen once, when the screen opens: the room's when the room service holds a
// current room, the public one otherwise.
//
// The panel's elements come from the "ChatPanel" fragment (and "ChatButton" for the optional
// open control). Received text passes through the profanity filter before it is shown and is
// always shown as plain text. Send completions come back through the panel's action queue.
// Names take the sender's side colour only where the screen under the panel shows that side.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/ChatOperations.hpp"
#include "chat/filter/ProfanityFilter.hpp"
#include "chat/panel/SenderSide.hpp"
#include "core/ActionQueue.hpp"
#include "engine/Controller.hpp"
#include "engine/Engine.hpp"
#include "platform/RealtimeDb.hpp"
#include "rooms/RoomOperation.hpp"

namespace valskarn::chat {

struct ChatPanelSettings {
    // The size of the listening window and the bound of the list.
    std::int32_t chatLimit = 100;
};

class ChatHandler : public engine::Controller {
public:
    static constexpr std::int32_t DefaultChatLimit = 100;
    // Longest message, in UTF-16 code units.
    static constexpr std::size_t MaxMessageLength = 160;
    static constexpr double CloseDelaySeconds = 1.0;
    static constexpr const char* SlideInFlag = "IsSlideIn";
    static constexpr const char* ReportedText = "User reported !";
    // The entries' bubble colours: the player's own messages are set apart from the others'.
    // Dark enough that the sides' fixed name colours read on them (4.5 : 1).
    static constexpr engine::Color OwnBubble = {21, 17, 9, 255};
    static constexpr engine::Color OtherBubble = {13, 16, 24, 255};
    // Where an entry's name starts, without and after its side's mark.
    static constexpr double PlainNameX = 14;
    static constexpr double SideMarkedNameX = 44;

    explicit ChatHandler(engine::Engine& engine, ChatPanelSettings settings = {});

    void Start() override;
    void Update() override;
    void OnDestroy() override;

    void EnqueueAction(ActionQueue::Action action);

    void onSendButtonClick();
    void onChatButtonClick();
    void chatCloseClick();
    void closeClick();
    void onMessageRecieved(const platform::ChildAddedEvent& args);
    void addMessageToContainer(const std::string& name, const std::string& message,
                               std::int64_t sentAt, const std::string& userId);
    void clearOldChats();
    void clearChat();
    void switchChannelTo(ChatChannelType type);
    // Colours the names of the shown entries and of every later one by `sideOf`; an empty
    // lookup leaves them plain. The table gives one as it opens and after each snapshot it
    // draws, so that names follow the reveal (all sides at the end of a game, none in the lobby).
    void showSides(SideOfUser sideOf);

    ChatChannelType channelType() const { return channelType_; }
    const std::vector<std::string>& reportedUsers() const { return reportedUsers_; }
    bool newChatAvailable() const { return newChatAvailable_; }
    const std::string& tempName() const { return tempName_; }
    std::int32_t chatLimit() const { return chatLimit_; }

private:
    bool isSlideIn() const { return animatorSlideIn->Flag(SlideInFlag); }
    void startListening(ChatChannelType type);
    void stopListening();
    void onSent(Task<void> done);
    // `shown` is what the entry displays, `sent` the text as its sender wrote it.
    void addEntry(const std::string& name, const std::string& shown, const std::string& sent,
                  std::int64_t sentAt, const std::string& userId);
    void confirmReport();
    void dismissReport();
    void showReportDialog(bool shown);
    void paintName(engine::Element& entry, const std::string& userId);
    // The time of an entry, in the device's local time and the current language.
    std::string clockText(std::int64_t sentAt) const;

    engine::Element* chatContainer = nullptr;
    engine::Element* chatParent = nullptr;
    engine::Element* sendButton = nullptr;
    engine::Element* sampleText = nullptr;
    engine::Element* reportConfirmPopUp = nullptr;
    engine::Element* scrollRect = nullptr;
    engine::Element* animatorSlideIn = nullptr;
    engine::Element* chatInput = nullptr;
    engine::Element* chatButton = nullptr;
    engine::Element* chatClose = nullptr;
    engine::Element* newChatIcon = nullptr;
    engine::Element* sendStatus = nullptr;
    engine::Element* reportDimmer = nullptr;

    ChatChannelType channelType_ = ChatChannelType::PUBLIC;
    std::shared_ptr<ChatOperations> chatOperations;
    std::shared_ptr<rooms::RoomOperation> roomOperation;
    std::shared_ptr<const ProfanityFilter> filter_;
    std::shared_ptr<ActionQueue> _actionQueue = std::make_shared<ActionQueue>();
    std::int32_t chatLimit_;
    std::string tempName_;
    std::vector<std::string> reportedUsers_;
    bool newChatAvailable_ = false;
    std::string lang_ = "en";
    SideOfUser sideOf_;
    engine::Color plainName_;
    // The sender of each shown entry, for painting its name again when the sides change.
    std::map<engine::Element::Id, std::string> senders_;

    // The entry whose report control opened the dialog, by id since entries come and go, and
    // its sender's name, user id and text as sent.
    std::optional<engine::Element::Id> reportingEntry_;
    std::string reportingName_;
    std::string reportingUserId_;
    std::string reportingText_;
    std::optional<engine::RoutineScheduler::Id> pendingClose_;
    platform::ListenerRegistration publicListener_;
    platform::ListenerRegistration roomListener_;
};

// Puts a chat panel on `scene`, whose layout must carry the "ChatPanel" fragment.
void RegisterChatPanel(engine::ControllerRegistry& registry, const std::string& scene,
                       ChatPanelSettings settings = {});

}  // namespace valskarn::chat
