/*
 * Runs the voice controls of a screen by polling the voice manager and redrawing two buttons and a
 * status line from what it finds. Start fills in the sources that were not passed, binds the
 * elements and schedules InitVoice, which logs in and registers the login handlers; onLoggedIn
 * then joins the room's channel. Update works out the status from the login, audio and channel
 * states, so it corrects whatever the click handlers drew in advance. Voice events can arrive on
 * another thread, so element changes and speaking reports go through OnMainThread. The alive_
 * token, dropped in OnDestroy, tells late callbacks that the controls have ended.
 */
#include "voice/controls/VoiceImplementation.hpp"

#include <array>

#include "app/PrefsStore.hpp"
#include "rooms/RoomOperation.hpp"

namespace valskarn::voice {

namespace {

// One language's texts. VoiceStatusText uses the enum value as the index into Texts, so a new
// VoiceStatus needs a text at the same position in each row.
struct StatusRow {
    std::string_view Code;
    // In VoiceStatus order.
    std::array<std::string_view, 6> Texts;
};

// English must stay the first row, because VoiceStatusText falls back to row 0.
constexpr std::array<StatusRow, 8> kStatusTexts{{
    {"en",
     {"Voice Connecting", "Voice Connected", "Voice Disconnected", "Voice Disconnecting",
      "No microphone", "Microphone blocked"}},
    {"fr",
     {"Connexion vocale", "Voix connectée", "Voix déconnectée", "Déconnexion de la voix",
      "Aucun micro", "Micro bloqué"}},
    {"it",
     {"Connessione vocale", "Voice Connected", "Voce disconnessa", "Disconnessione vocale",
      "Nessun microfono", "Microfono bloccato"}},
    {"es",
     {"Conexión por voz", "Voz conectada", "Voz desconectado", "Desconexión de voz",
      "Sin micrófono", "Micrófono bloqueado"}},
    {"de",
     {"Sprachverbindung", "Sprachverbindung", "Stimme getrennt", "Sprachtrennung", "Kein Mikrofon",
      "Mikrofon blockiert"}},
    {"ko",
     {"음성 연결", "음성 연결됨", "음성 연결 끊김", "음성 연결 해제", "마이크 없음",
      "마이크 차단됨"}},
    {"ru",
     {"Голосовая связь", "Голосовое соединение", "Голос отключен", "Голосовое отключение",
      "Нет микрофона", "Микрофон заблокирован"}},
    {"ar",
     {"توصيل صوتي", "صوت متصل", "الصوت غير متصل", "فصل الصوت", "لا يوجد ميكروفون",
      "الميكروفون محظور"}},
}};

// Opaque, so that each reads at 4.5 : 1 or better on the night-blue band: white, the pass green
// and a red lightened from the fail red.
constexpr engine::Color kConnectingColor{255, 255, 255, 120};
constexpr engine::Color kConnectedColor{120, 196, 120, 255};
constexpr engine::Color kDisconnectedColor{255, 110, 110, 255};
constexpr engine::Color kListeningOnlyColor{196, 201, 214, 255};

}  // namespace

// Finds the row by an exact match of the code, then takes the text at the enum's number: "fr" with
// NoMicrophone (4) gives "Aucun micro". A longer code such as "fr-FR" matches no row and gets
// English. The views point at string literals, so the result stays valid for the whole run.
std::string_view VoiceStatusText(std::string_view lang, VoiceStatus status) {
    const auto index = static_cast<std::size_t>(status);
    for (const auto& row : kStatusTexts) {
        if (row.Code == lang) {
            return row.Texts[index];
        }
    }
    return kStatusTexts[0].Texts[index];
}

engine::Color VoiceStatusColor(VoiceStatus status) {
    // There is no default case, so a compiler can warn when a new status is left out; the return
    // after the switch covers values outside the enum.
    switch (status) {
        case VoiceStatus::Connecting:
            return kConnectingColor;
        case VoiceStatus::Connected:
            return kConnectedColor;
        case VoiceStatus::Disconnected:
        case VoiceStatus::Disconnecting:
            return kDisconnectedColor;
        case VoiceStatus::NoMicrophone:
        case VoiceStatus::MicrophoneBlocked:
            return kListeningOnlyColor;
    }
    return kConnectingColor;
}

VoiceImplementation::VoiceImplementation(engine::Engine& engine, SeatSource roomOperation,
                                         std::shared_ptr<VoiceManager> manager,
                                         LocaleSource selectedLocale, SpeakingSink onSpeaking)
    : engine::Controller(engine),
      roomOperation_(std::move(roomOperation)),
      voiceManager(std::move(manager)),
      selectedLocale_(std::move(selectedLocale)),
      onSpeaking_(std::move(onSpeaking)) {}

VoiceImplementation::~VoiceImplementation() = default;

// Order matters here: the three sources are filled first, because ListenToSpeech and the login
// check below use them, and the elements are bound before anything touches them.
void VoiceImplementation::Start() {
    auto& device = Device();
    if (!roomOperation_) {
        roomOperation_ = [&device] {
            const auto rooms = rooms::RoomOperation::Instance(device);
            return VoiceSeat{rooms->roomId(), rooms->userId(), rooms->playerName()};
        };
    }
    if (!voiceManager) {
        voiceManager = VoiceManager::Instance(device);
    }
    if (!selectedLocale_) {
        selectedLocale_ = [&device] {
            return app::PrefsStore::Instance(device)->GetString(app::PrefKeys::SelectedLocale);
        };
    }
    buttonchatSound = &Get(SpeakerButton);
    buttonchatMic = &Get(MicButton);
    voiceStatus = &Get(StatusText);
    ListenToSpeech();

    // InitVoice also runs when the player is already logged in; it then skips the login and only
    // adds the handlers.
    Invoke([this] { InitVoice(); }, LoginDelaySeconds);
    buttonchatMic->AddOnClick([this] { MicHandler(); });
    buttonchatSound->AddOnClick([this] { ChatSoundHandler(); });
    // Both controls stay off until Update has read the real state.
    buttonchatMic->SetInteractable(false);
    buttonchatSound->SetInteractable(false);
    // An earlier login raises no new event for this screen, so the join that normally follows the
    // event is started directly.
    if (voiceManager->LoginState.load() == LoginState::LoggedIn) {
        onLoggedIn();
    }
    try {
        // lang_ is replaced only by a non-empty code; an empty preference keeps "en", just as a
        // throwing one does.
        const auto code = selectedLocale_();
        if (!code.empty()) {
            lang_ = code;
        }
    } catch (const std::exception&) {
        // An unreadable preference leaves the texts in English.
    }
}

// The token is tested when the action runs, not when it is queued, so an action still waiting when
// OnDestroy drops alive_ does nothing.
void VoiceImplementation::OnMainThread(std::function<void()> action) {
    std::weak_ptr<int> alive = alive_;
    Device().MainThread().EnqueueAction([alive, action = std::move(action)] {
        if (!alive.expired()) {
            action();
        }
    });
}

void VoiceImplementation::SetSpeakerPicture(bool on) {
    const auto picture = std::string(on ? chatSoundOnImage : chatSoundOffImage);
    // A caller already on the device's thread sees the change at once; others queue it with their
    // own copy of the picture name.
    if (DeviceContext::TryCurrent() == &Device()) {
        buttonchatSound->SetPicture(picture);
        return;
    }
    OnMainThread([this, picture] { buttonchatSound->SetPicture(picture); });
}

// Needs roomOperation_ and voiceManager to be set. Without a sink nothing is registered and both
// handler ids stay 0.
void VoiceImplementation::ListenToSpeech() {
    if (!onSpeaking_) {
        return;
    }
    // The room id is read once and kept by the handlers, so speech in channels with another name
    // is ignored.
    const auto room = roomOperation_().roomId;
    std::weak_ptr<int> alive = alive_;
    // Raised on the voice thread; the seats change on the main thread.
    auto tell = [this, alive, room](const std::string& userId, const ChannelId& channel, bool on) {
        if (alive.expired() || channel.Name != room) {
            return;
        }
        OnMainThread([this, userId, on] { onSpeaking_(userId, on); });
    };
    speechHandler_ = voiceManager->OnSpeechDetectedEvent.Add(
        [tell](std::string userId, ChannelId channel, bool speaking) {
            tell(userId, channel, speaking);
        });
    // A player who leaves in mid-sentence may send no "stopped talking", so removal is reported as
    // silence; otherwise the seat could go on showing speech.
    removedHandler_ = voiceManager->OnParticipantRemovedEvent.Add(
        [tell](std::string userId, ChannelId channel, Participant) {
            tell(userId, channel, false);
        });
}

// Called by the timer in Start and again by ChatSoundHandler when the player is logged out. Login
// is requested only from LoggedOut, so a login under way or finished is not repeated.
void VoiceImplementation::InitVoice() {
    if (voiceManager->LoginState.load() == LoginState::LoggedOut) {
        const auto seat = roomOperation_();
        voiceManager->Login(seat.userId, seat.playerName);
    }
    // A non-zero id means the handlers are registered; adding them twice would join the channel
    // twice for one login.
    if (loggedInHandler_ != 0) {
        return;  // pressed again after a logout: the handlers are in place
    }
    std::weak_ptr<int> alive = alive_;
    // The events come from the voice thread; the join itself may start from there.
    loggedInHandler_ = voiceManager->OnUserLoggedInEvent.Add([this, alive] {
        if (!alive.expired()) {
            onLoggedIn();
        }
    });
    loggedOutHandler_ = voiceManager->OnUserLoggedOutEvent.Add([this, alive] {
        if (!alive.expired()) {
            onLoggedOut();
        }
    });
}

// Asks the room source again at each join, so the channel follows the room id of that moment.
// Exceptions pass to the caller, and both callers catch them.
void VoiceImplementation::JoinRoomChannel(std::function<void()> onJoined) {
    voiceManager->JoinChannel(roomOperation_().roomId, ChannelType::NonPositional,
                              ChatCapability::AudioOnly, true, std::nullopt, std::move(onJoined));
}

// Reached from Start on the main thread and from the login event on the voice thread, so it
// touches no element and sets only the atomic flag. Update draws the result once the channel is
// connected.
void VoiceImplementation::onLoggedIn() {
    std::weak_ptr<int> alive = alive_;
    try {
        JoinRoomChannel([this, alive] {
            if (!alive.expired()) {
                isChatSoundOn_ = true;
            }
        });
    } catch (const std::exception& error) {
        Log().LogError(std::string("Could not join the voice channel: ") + error.what());
        isChatSoundOn_ = false;
    }
}

void VoiceImplementation::onLoggedOut() {
    SetSpeakerPicture(false);
}

// Toggles between leaving and joining, with isChatSoundOn_ deciding which. The speaker control is
// switched off first so that a second press cannot overlap the first; Update switches it on again
// when the state allows.
void VoiceImplementation::ChatSoundHandler() {
    buttonchatSound->SetInteractable(false);
    std::shared_ptr<ChannelSession> channel;
    try {
        channel = voiceManager->TransmittingSession();
    } catch (const VoiceNullReference&) {
        // The voice client is gone (quitting): treat as no channel.
    }
    if (isChatSoundOn_) {
        if (channel && channel->ChannelState() == ConnectionState::Connected) {
            std::weak_ptr<int> alive = alive_;
            // Update shows the "on" picture for as long as it finds the channel Connected, so the
            // "off" picture is set once more when the disconnect has finished.
            channel->Disconnect().ContinueWith([this, alive](Task<void>) {
                if (!alive.expired()) {
                    SetSpeakerPicture(false);
                }
            });
        }
        isChatSoundOn_ = false;
        SetSpeakerPicture(false);
        return;
    }
    if (!channel || channel->ChannelState() == ConnectionState::Disconnected) {
        const auto state = voiceManager->LoginState.load();
        // When logged out, only the login is started; the join follows from onLoggedIn. When
        // logged in, no event will come, so the join starts here.
        if (state == LoginState::LoggedOut) {
            InitVoice();
        } else if (state == LoginState::LoggedIn) {
            std::weak_ptr<int> alive = alive_;
            try {
                JoinRoomChannel([this, alive] {
                    if (!alive.expired()) {
                        isChatSoundOn_ = true;
                        SetSpeakerPicture(true);
                    }
                });
            } catch (const std::exception& error) {
                Log().LogError(std::string("Could not join the voice channel: ") + error.what());
                isChatSoundOn_ = false;
                SetSpeakerPicture(false);
                return;
            }
        }
    }
    // Shown ahead of the result, while the login or join is still running. A join that throws has
    // already returned with the "off" picture.
    SetSpeakerPicture(true);
}

// The manager's mute state decides the direction, not a flag kept here, so picture and state
// change together.
void VoiceImplementation::MicHandler() {
    if (voiceManager->InputMuted()) {
        voiceManager->Mute(false);
        buttonchatMic->SetPicture(std::string(chatMicOnImage));
    } else {
        voiceManager->Mute(true);
        buttonchatMic->SetPicture(std::string(chatMicOffImage));
    }
}

void VoiceImplementation::ShowStatus(VoiceStatus status) {
    voiceStatus->SetText(std::string(VoiceStatusText(lang_, status)));
    voiceStatus->SetTextColor(VoiceStatusColor(status));
}

// Update calls this each time it finds audio and channel connected, so a microphone that becomes
// missing or blocked later changes the status too. The speaker stays usable in every case; only
// the microphone control depends on the device.
void VoiceImplementation::ShowConnected() {
    buttonchatSound->SetInteractable(true);
    buttonchatSound->SetPicture(std::string(chatSoundOnImage));
    isChatSoundOn_ = true;
    const auto microphone = voiceManager->MicrophoneState();
    if (microphone == AudioDeviceState::Ready) {
        ShowStatus(VoiceStatus::Connected);
        buttonchatMic->SetInteractable(true);
        return;
    }
    // Whatever is neither Ready nor Missing is shown as blocked.
    ShowStatus(microphone == AudioDeviceState::Missing ? VoiceStatus::NoMicrophone
                                                       : VoiceStatus::MicrophoneBlocked);
    buttonchatMic->SetInteractable(false);
    buttonchatMic->SetPicture(std::string(chatMicOffImage));
}

// Derives everything from the current states, without remembering the previous status. The order
// of the tests settles mixed states: with audio Connected but the channel still Connecting, the
// first test wins and the line says connecting.
void VoiceImplementation::Update() {
    std::shared_ptr<ChannelSession> channel;
    try {
        // When the voice client is gone, channel stays null and is handled like having no channel.
        channel = voiceManager->TransmittingSession();
    } catch (const VoiceNullReference&) {
    }
    const auto login = voiceManager->LoginState.load();
    auto controls = [&](bool speaker, bool mic) {
        buttonchatSound->SetInteractable(speaker);
        buttonchatMic->SetInteractable(mic);
    };
    // With no channel the speaker control is the way back in, so it is enabled unless a login is
    // already running.
    if (!channel) {
        if (login == LoginState::LoggingIn) {
            ShowStatus(VoiceStatus::Connecting);
            controls(false, false);
        } else {
            ShowStatus(VoiceStatus::Disconnected);
            controls(true, false);
        }
        return;
    }
    const auto audio = channel->AudioState();
    const auto state = channel->ChannelState();
    auto either = [&](ConnectionState s) { return audio == s || state == s; };
    if (either(ConnectionState::Connecting) || login == LoginState::LoggingIn) {
        ShowStatus(VoiceStatus::Connecting);
        controls(false, false);
        buttonchatSound->SetPicture(std::string(chatSoundOnImage));
    } else if (audio == ConnectionState::Connected && state == ConnectionState::Connected) {
        ShowConnected();
    } else if (either(ConnectionState::Disconnected)) {
        ShowStatus(VoiceStatus::Disconnected);
        controls(true, false);
        buttonchatSound->SetPicture(std::string(chatSoundOffImage));
        isChatSoundOn_ = false;
    } else if (either(ConnectionState::Disconnecting)) {
        ShowStatus(VoiceStatus::Disconnecting);
        controls(false, false);
    }
}

// Before Start has run there may be no manager, and then nothing was registered.
void VoiceImplementation::OnDestroy() {
    if (!voiceManager) {
        return;
    }
    voiceManager->DisconnectAllChannels();
    voiceManager->OnUserLoggedInEvent.Remove(loggedInHandler_);
    voiceManager->OnUserLoggedOutEvent.Remove(loggedOutHandler_);
    voiceManager->OnSpeechDetectedEvent.Remove(speechHandler_);
    voiceManager->OnParticipantRemovedEvent.Remove(removedHandler_);
    loggedInHandler_ = loggedOutHandler_ = speechHandler_ = removedHandler_ = 0;
    // From here on, queued main-thread actions and join or disconnect callbacks find the token
    // expired and do nothing.
    alive_.reset();
}

MicPermission::MicPermission(engine::Engine& engine,
                             std::shared_ptr<RecordAudioPermission> permission)
    : engine::Controller(engine), permission_(std::move(permission)) {}

void MicPermission::Start() {
    // Asks only when the permission is not yet granted; a null permission object means there is
    // nothing to ask.
    if (permission_ && !permission_->Granted(RecordAudioPermission::Android)) {
        permission_->Request(RecordAudioPermission::Android);
    }
}

}  // namespace valskarn::voice
