/*
 * Runs the chat panel from opening to teardown: finds its elements, picks a channel, listens to it
 * and sends what the player types. A received record is checked, filtered, cloned from the
 * template row into the list, and the list is then trimmed and scrolled. Results of sends and
 * reports travel through the action queue and run in Update, so they arrive only while Update is
 * being called. Start has to come first, since the handlers use the element pointers, filter and
 * services it sets. Reports, side colours and trimming find a row by its element id or by its
 * position after the template.
 */
#include "chat/panel/ChatHandler.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/json.hpp>

#include "app/Localisation.hpp"
#include "app/Localised.hpp"
#include "app/PrefsStore.hpp"
#include "app/screens/ClockText.hpp"
#include "chat/filter/RandomName.hpp"
#include "chat/filter/WordList.hpp"
#include "core/ErrorText.hpp"
#include "model/Rules.hpp"

namespace valskarn::chat {

namespace {

using app::LocalisedTexts;

// The texts stand in the order English, French, Italian, Spanish, German, Korean, Russian, Arabic.
// The three tables here share that order, and a text put in another place would show in the wrong
// language.
constexpr LocalisedTexts NotSent = {"Not sent",      "Non envoyé",     "Non inviato",
                                    "No enviado",    "Nicht gesendet", "전송되지 않음",
                                    "Не отправлено", "لم يتم الإرسال"};
constexpr LocalisedTexts InputHint = {
    "Write a message",     "Écrire un message",   "Scrivi un messaggio", "Escribe un mensaje",
    "Nachricht schreiben", "메시지를 입력하세요", "Напишите сообщение",  "اكتب رسالة"};

// After one's own name, in the reader's language.
constexpr LocalisedTexts MeSuffix = {" (Me)",  " (moi)", " (io)", " (yo)",
                                     " (ich)", " (나)",  " (я)",  " (أنا)"};

// A received record as the panel shows it. Throws naming what is wrong, so that a broken record
// is logged and skipped rather than shown broken; a missing user id is left for the entry to
// refuse, as that record still counts as news.
Chat ShownChat(const platform::DataSnapshot& snapshot) {
    const auto value = boost::json::parse(snapshot.GetRawJsonValue());
    Chat chat = ChatFromJson(value);
    const auto& record = value.as_object();
    // Presence is tested on the raw record, so a missing field is reported by its key rather than
    // by whatever the parsed chat holds for it.
    for (const auto key : {Chat::CreatedAtKey, Chat::NameKey, Chat::MessageKey}) {
        if (!record.contains(key)) {
            throw std::invalid_argument("it has no " + std::string(key));
        }
    }
    // Length is counted in UTF-16 units, so a character outside the basic plane counts twice: 80
    // such emoji fill the 160. A text without a length is refused too.
    const auto length = model::Utf16Length(chat.Message);
    if (!length || *length == 0 || *length > model::MaxChatMessageLength) {
        throw std::invalid_argument("its text is not 1 to 160 characters of UTF-8");
    }
    const auto nameLength = model::Utf16Length(chat.Name);
    if (!nameLength || *nameLength == 0 || *nameLength > model::MaxDisplayNameLength) {
        throw std::invalid_argument("its name is not 1 to 8 characters of UTF-8");
    }
    return chat;
}

// Built once per device: reading every list is the slow part.
std::shared_ptr<const ProfanityFilter> DeviceFilter(DeviceContext& device,
                                                    const std::filesystem::path& assets) {
    return device.GetOrCreate<ProfanityFilter>([&assets] {
        return std::make_shared<ProfanityFilter>(
            ProfanityFilter::FromFolder(WordListsFolder(assets)));
    });
}

}  // namespace

// A limit of zero or less falls back to DefaultChatLimit, so the listening window and the trimming
// always work with a positive number.
ChatHandler::ChatHandler(engine::Engine& engine, ChatPanelSettings settings)
    : Controller(engine),
      chatLimit_(settings.chatLimit > 0 ? settings.chatLimit : DefaultChatLimit) {}

// Order matters here: the elements are resolved first, then the language, services and filter,
// then the clicks, and the channel last, because listening can bring in messages that need all of
// these.
void ChatHandler::Start() {
    chatParent = &Get("chatParent");
    auto part = [this](std::string_view name) -> engine::Element& {
        // The listed parts are required, and a missing one stops the start with its name.
        // chatButton and newChatIcon are looked up with Find instead and may be null, which is why
        // their uses are guarded.
        if (auto* found = chatParent->FindDescendant(name)) {
            return *found;
        }
        throw std::runtime_error("The chat panel has no element \"" + std::string(name) + "\"");
    };
    animatorSlideIn = chatParent;
    chatContainer = &part("chatContainer");
    scrollRect = &part("scrollRect");
    sendButton = &part("sendButton");
    sampleText = &part("sampleText");
    reportConfirmPopUp = &part("reportConfirmPopUp");
    reportDimmer = &part("reportDimmer");
    chatInput = &part("chatInput");
    chatClose = &part("chatClose");
    sendStatus = &part("sendStatus");
    chatButton = Find("chatButton");
    newChatIcon = Find("newChatIcon");
    // Other methods rely on the template being child 0: trimming removes child 1, clearing stops
    // at one child, and repainting starts at index 1.
    if (chatContainer->ChildCount() == 0 || &chatContainer->Child(0) != sampleText) {
        throw std::runtime_error("The chat panel's template must be its list's first child");
    }
    sampleText->SetActive(false);
    // Taken from the template before a row is painted, this is the colour names return to when a
    // sender has no side.
    plainName_ = sampleText->At("Name").TextColor();
    showReportDialog(false);
    sendStatus->SetText("");

    // An unreadable language preference must not keep the chat from opening, so English is used
    // instead.
    try {
        lang_ = app::ReadLanguageCode(*app::PrefsStore::Instance(Device()));
    } catch (const std::exception&) {
        lang_ = "en";
    }
    chatInput->SetPlaceholder(app::Localised(lang_, InputHint));

    chatOperations = ChatOperations::GetChatOperations(Device());
    roomOperation = rooms::RoomOperation::Instance(Device());
    filter_ = DeviceFilter(Device(), GetEngine().Assets());

    sendButton->AddOnClick([this] { onSendButtonClick(); });
    chatInput->AddOnTextSubmitted([this](const std::string&) {
        // Submitting from the input skips the button, so its state is checked here; otherwise a
        // second send could start while one is under way.
        if (sendButton->Interactable()) {
            onSendButtonClick();
        }
    });
    chatClose->AddOnClick([this] { chatCloseClick(); });
    if (chatButton != nullptr) {
        chatButton->AddOnClick([this] { onChatButtonClick(); });
    }
    reportConfirmPopUp->At("ButtonYes").AddOnClick([this] { confirmReport(); });
    reportConfirmPopUp->At("ButtonNo").AddOnClick([this] { dismissReport(); });
    // Like the other popups' dimmers, a tap beside the question answers no.
    reportDimmer->AddOnClick([this] { dismissReport(); });

    tempName_ = roomOperation->playerName();
    if (tempName_.empty()) {
        tempName_ = RandomNameGenerator(*filter_).Next();
    }

    const auto room = roomOperation->room();
    // The presence of a boolean "Public" option marks a current room; its value is not looked at,
    // so true and false both choose the room channel.
    const auto* isPublic = room.Options.if_contains("Public");
    switchChannelTo(isPublic != nullptr && isPublic->is_bool() ? ChatChannelType::ROOM
                                                               : ChatChannelType::PUBLIC);
}

void ChatHandler::Update() {
    // Completions of sends and reports wait in the queue until this call, which lets them touch
    // the elements from the update loop.
    _actionQueue->RunPending();
    if (newChatIcon != nullptr) {
        newChatIcon->SetActive(newChatAvailable_ && !isSlideIn());
    }
}

// The listeners call back into this object through a plain pointer, so they are stopped before it
// goes away.
void ChatHandler::OnDestroy() {
    stopListening();
    Log().Log("Chat Destroy called");
}

void ChatHandler::EnqueueAction(ActionQueue::Action action) {
    _actionQueue->EnqueueAction(std::move(action));
}

void ChatHandler::switchChannelTo(ChatChannelType type) {
    clearChat();
    channelType_ = type;
    // addEntry drops messages while the own user id is empty, so listening begins only once there
    // is one, after signing in if need be. If signing in fails, the list stays empty.
    if (!chatOperations->UserId().empty()) {
        startListening(type);
        return;
    }
    ContinueOnMainThread(chatOperations->SignIn(), [this, type](Task<void> done) {
        if (!done.IsSucceeded()) {
            Log().LogError("Chat: signing in before listening failed: " +
                           ErrorText(done.Exception(), "cancelled"));
            return;
        }
        startListening(type);
    });
}

void ChatHandler::startListening(ChatChannelType type) {
    const std::string roomId = roomOperation->roomId();
    auto listen = [this](const platform::DatabaseReference& location) {
        try {
            return location.LimitToLast(chatLimit_)
                .AddChildAddedListener(
                    [this](const platform::ChildAddedEvent& event) { onMessageRecieved(event); });
        } catch (const std::exception& e) {
            // The panel then stays empty; nothing else depends on it.
            Log().LogError(std::string("Chat: could not listen on ") + location.Path() + ": " +
                           e.what());
            return platform::ListenerRegistration();
        }
    };
    // Moving to the room stops the public listener even when there is no room id, in which case
    // nothing is listened to.
    if (type == ChatChannelType::ROOM) {
        publicListener_.Stop();
        if (!roomId.empty()) {
            roomListener_ = listen(chatOperations->GetRoomChatRef(roomId));
        }
    } else {
        publicListener_ = listen(chatOperations->GetPublicChatRef());
        if (!roomId.empty()) {
            roomListener_.Stop();
        }
    }
}

void ChatHandler::stopListening() {
    publicListener_.Stop();
    roomListener_.Stop();
}

// Turns one database event into a row. An exception from a broken record ends here with a log
// line, so the records after it are still handled.
void ChatHandler::onMessageRecieved(const platform::ChildAddedEvent& args) {
    if (args.Error) {
        Log().LogError(args.Error->Message);
        return;
    }
    if (!args.Snapshot) {
        return;
    }
    try {
        const Chat chat = ShownChat(*args.Snapshot);
        const std::string text = filter_->ReplaceAll(chat.Message);
        // Hiding goes by the name shown, not the user id, and lasts as long as this object. A
        // hidden sender's message still raises the new-chat flag below.
        if (std::find(reportedUsers_.begin(), reportedUsers_.end(), chat.Name) ==
            reportedUsers_.end()) {
            // Both texts are passed on: the filtered one for display, and the original so that a
            // report quotes what was really written.
            addEntry(chat.Name, text, chat.Message, chat.CreatedAt, chat.UserId);
        }
        newChatAvailable_ = !isSlideIn();
        clearOldChats();
        // The layout is rebuilt before scrolling so that the scroll position is worked out with
        // the new row in place.
        scrollRect->RebuildLayout();
        scrollRect->SetVerticalScroll(0);
        scrollRect->RebuildLayout();
    } catch (const std::exception& e) {
        Log().LogError("Chat: skipped the message " + args.Snapshot->Key() + ": " + e.what());
    }
}

// Adds a row directly, using the same text for display and for a report. Filtering, the reported
// names and trimming belong to onMessageRecieved and do not happen here.
void ChatHandler::addMessageToContainer(const std::string& name, const std::string& message,
                                        std::int64_t sentAt, const std::string& userId) {
    addEntry(name, message, message, sentAt, userId);
}

void ChatHandler::addEntry(const std::string& name, const std::string& message,
                           const std::string& sent, std::int64_t sentAt,
                           const std::string& userId) {
    const std::string time = clockText(sentAt);
    const std::string me = chatOperations->UserId();
    // Without both ids a row could not be told as one's own or another's, so it is refused before
    // anything is cloned.
    if (userId.empty() || me.empty()) {
        return;
    }
    engine::Element& entry = sampleText->CloneUnder(*chatContainer);
    // The template is kept inactive, so its copy has to be switched on.
    entry.SetActive(true);
    sampleText->SetActive(false);
    const bool mine = userId == me;
    entry.SetTint(mine ? OwnBubble : OtherBubble);

    // Nobody reports themselves, whatever name they wrote under.
    engine::Element& report = entry.At("Report");
    report.SetActive(name != tempName_ && !mine);
    entry.At("Message").SetText(message);
    entry.At("Time").SetText(time);
    // The row's id and strings are captured by value because the click comes long after this call,
    // when the row may already have been trimmed away.
    report.AddOnClick([this, id = entry.GetId(), name, userId, sent] {
        reportingEntry_ = id;
        reportingName_ = name;
        reportingUserId_ = userId;
        reportingText_ = sent;
        showReportDialog(true);
    });
    entry.At("Name").SetText(mine ? name + app::Localised(lang_, MeSuffix) : name);
    // Remembered before painting so that showSides can colour this row again later; clearOldChats
    // and clearChat remove it along with the row.
    senders_[entry.GetId()] = userId;
    paintName(entry, userId);
}

void ChatHandler::showSides(SideOfUser sideOf) {
    // Stored before the early return, so a lookup given ahead of Start still applies to the rows
    // added later.
    sideOf_ = std::move(sideOf);
    if (chatContainer == nullptr) {
        return;  // the table may draw its first snapshot before the panel has started
    }
    const auto& entries = chatContainer->Children();
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (const auto sender = senders_.find(entries[i]->GetId()); sender != senders_.end()) {
            paintName(*entries[i], sender->second);
        }
    }
}

// Paints one name, both for a new row and when the sides change. With no lookup, or no side for
// this user, the name turns plain and the mark is hidden.
void ChatHandler::paintName(engine::Element& entry, const std::string& userId) {
    const auto side = sideOf_ ? sideOf_(userId) : std::nullopt;
    engine::Element& name = entry.At("Name");
    name.SetTextColor(!side ? plainName_ : *side == Side::Good ? GoodSideName : EvilSideName);
    // The side's shape before the name, so that the side does not rest on colour alone.
    engine::Element& mark = entry.At("SideMark");
    mark.SetActive(side.has_value());
    if (side) {
        mark.SetPicture(*side == Side::Good ? GoodSideMark : EvilSideMark);
    }
    // Only the left edge moves; the right edge stays put. A frame at 14 with width 200 ends at
    // 214, so with a mark it becomes 44 with width 170, and without one it returns to 14 and 200.
    // Repeated painting therefore does not shrink it.
    engine::Rect frame = name.Frame();
    const double right = frame.x + frame.width;
    frame.x = side ? SideMarkedNameX : PlainNameX;
    frame.width = right - frame.x;
    name.SetFrame(frame);
}

void ChatHandler::clearOldChats() {
    // The template counts as a child: with a limit of 100, the 100th message makes 101 children
    // and the oldest, child 1, goes. One removal per call keeps pace because it runs after each
    // received message.
    if (chatContainer->ChildCount() > static_cast<std::size_t>(chatLimit_)) {
        // The id is read from the row, so the sender has to be forgotten before the row is
        // destroyed.
        senders_.erase(chatContainer->Child(1).GetId());
        chatContainer->Child(1).Destroy();
    }
}

void ChatHandler::clearChat() {
    // Removes from the end and leaves the template. The loop ends only because Destroy takes the
    // child out of the count at once.
    while (chatContainer->ChildCount() > 1) {
        chatContainer->Child(chatContainer->ChildCount() - 1).Destroy();
    }
    senders_.clear();
}

void ChatHandler::confirmReport() {
    if (reportingEntry_) {
        // The row is searched by id because it may have been trimmed while the question was open.
        // Then no text changes, but the sender is still hidden and the report still sent from the
        // stored values.
        for (const auto& entry : chatContainer->Children()) {
            if (entry->GetId() == *reportingEntry_) {
                entry->At("Message").SetText(ReportedText);
            }
        }
        if (std::find(reportedUsers_.begin(), reportedUsers_.end(), reportingName_) ==
            reportedUsers_.end()) {
            reportedUsers_.push_back(reportingName_);
        }
        // The operators hear of it; hiding the sender here does not wait for them.
        const std::string roomId =
            channelType_ == ChatChannelType::ROOM ? roomOperation->roomId() : std::string();
        CompleteOn(chatOperations->SendReport(reportingUserId_, reportingText_, roomId),
                   _actionQueue, [this](Task<void> done) {
                       if (!done.IsSucceeded()) {
                           Log().LogError("Chat: the report was not sent: " +
                                          ErrorText(done.Exception(), "cancelled"));
                       }
                   });
    }
    dismissReport();
}

void ChatHandler::dismissReport() {
    // With the entry reset, a further yes reports nothing until another report control is pressed.
    reportingEntry_.reset();
    reportingName_.clear();
    reportingUserId_.clear();
    reportingText_.clear();
    showReportDialog(false);
}

void ChatHandler::showReportDialog(bool shown) {
    reportDimmer->SetActive(shown);
    reportConfirmPopUp->SetActive(shown);
}

void ChatHandler::onSendButtonClick() {
    const std::string text = chatInput->Text();
    const auto length = model::Utf16Length(text);
    // The same bounds are applied to received records, so a text refused here would not have been
    // shown by the readers either.
    if (!length || *length == 0 || *length > MaxMessageLength) {
        return;
    }
    const std::string roomId = roomOperation->roomId();
    if (channelType_ == ChatChannelType::ROOM && roomId.empty()) {
        return;
    }
    // Stays off until onSent, which keeps sends one at a time.
    sendButton->SetInteractable(false);
    sendStatus->SetText("");
    // The room channel writes under the player's current name, the public one under tempName_,
    // which may be a generated name.
    auto sending = channelType_ == ChatChannelType::ROOM
                       ? chatOperations->SendMessage(ChatChannelType::ROOM,
                                                     roomOperation->playerName(), text, roomId)
                       : chatOperations->SendMessage(ChatChannelType::PUBLIC, tempName_, text);
    CompleteOn(std::move(sending), _actionQueue,
               [this](Task<void> done) { onSent(std::move(done)); });
}

void ChatHandler::onSent(Task<void> done) {
    if (done.IsSucceeded()) {
        // The input is emptied only on success; after a failure the text stays there to be sent
        // again.
        chatInput->SetText("");
    } else {
        Log().LogError("Chat: the message was not sent: " +
                       ErrorText(done.Exception(), "cancelled"));
        sendStatus->SetText(app::Localised(lang_, NotSent));
    }
    // Done for both outcomes, as otherwise one failed send would lock the input for good.
    sendButton->SetInteractable(true);
}

// Works as a toggle: a panel already in view slides out but stays active, while a hidden one is
// activated before its slide-in flag is set.
void ChatHandler::onChatButtonClick() {
    chatParent->SetActive(true);
    if (isSlideIn()) {
        animatorSlideIn->SetFlag(SlideInFlag, false);
        return;
    }
    // Closing clears the flag at once but hides the panel a second later. Reopening within that
    // second has to cancel the pending hide, or the panel would vanish while in use.
    if (pendingClose_) {
        StopRoutine(*pendingClose_);
        pendingClose_.reset();
    }
    animatorSlideIn->SetFlag(SlideInFlag, true);
    if (newChatIcon != nullptr) {
        newChatIcon->SetActive(false);
    }
    newChatAvailable_ = false;
    // Messages that came while the panel was away are below the fold.
    scrollRect->SetVerticalScroll(0);
}

void ChatHandler::chatCloseClick() {
    if (!chatParent->ActiveSelf()) {
        return;
    }
    animatorSlideIn->SetFlag(SlideInFlag, false);
    // A second close replaces the pending one, so the delay counts from the latest click and only
    // one hide is waiting.
    if (pendingClose_) {
        StopRoutine(*pendingClose_);
    }
    pendingClose_ = Invoke(
        [this] {
            // Forgotten first, since this routine is now running and its id must not be stopped
            // later.
            pendingClose_.reset();
            closeClick();
        },
        CloseDelaySeconds);
}

void ChatHandler::closeClick() {
    chatParent->SetActive(false);
}

std::string ChatHandler::clockText(std::int64_t sentAt) const {
    return app::LocalClockText(sentAt, lang_);
}

void RegisterChatPanel(engine::ControllerRegistry& registry, const std::string& scene,
                       ChatPanelSettings settings) {
    // The settings are captured by value because the factory runs after this function has
    // returned, possibly once per opening of the scene.
    registry.Register(scene, [settings](engine::Engine& engine) {
        return std::make_unique<ChatHandler>(engine, settings);
    });
}

}  // namespace valskarn::chat
