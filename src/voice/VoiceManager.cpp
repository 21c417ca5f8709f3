/*
 * Keeps one voice client, login session and set of channel listeners per manager, and turns the
 * client's notifications into log lines and events for the rest of the program. A login or join
 * first asks the token source for a token, then connects with it; success and loss come back later
 * as property changes. Login has to reach the logged-in state before JoinChannel does any work.
 * The mutex covers the client, the session and the listener table, while handlers and
 * continuations hold a weak reference to alive_ and check it before they touch the manager.
 */
#include "voice/VoiceManager.hpp"

#include "core/ErrorText.hpp"
#include "platform/CloudApp.hpp"

namespace valskarn::voice {

namespace {

const char* const kMissingArgument = "Specify a non-null/non-empty argument.";

// Within the handlers that run under Guard, a throw from here ends as one error line in the log,
// so a bad notification is dropped and the next one is still handled.
void RequireArgument(bool present) {
    if (!present) {
        throw std::invalid_argument(kMissingArgument);
    }
}

}  // namespace

std::shared_ptr<VoiceManager> VoiceManager::Instance(DeviceContext& device) {
    bool created = false;
    auto manager = device.GetOrCreate<VoiceManager>([&] {
        created = true;
        auto functions = platform::CloudApp::DefaultInstance(device)->Functions();
        return std::make_shared<VoiceManager>(device, VoiceSettings{},
                                              ServerTokenSource(std::move(functions)),
                                              std::make_shared<VoiceClient>());
    });
    // The factory sets created, so a call that finds an existing manager does not restart its
    // client. The second test skips a manager made here when the context holds a different one by
    // now.
    if (created && device.Get<VoiceManager>() == manager) {
        manager->Start();
    }
    return manager;
}

std::shared_ptr<VoiceManager> VoiceManager::Instance() {
    return Instance(DeviceContext::Current());
}

// Starts the given manager on each call, whether or not its client was running before. A null
// manager is handed to the context as it is and nothing is started.
void VoiceManager::Install(DeviceContext& device, std::shared_ptr<VoiceManager> manager) {
    device.Set<VoiceManager>(manager);
    if (manager) {
        manager->Start();
    }
}

VoiceManager::VoiceManager(DeviceContext& device, VoiceSettings settings, VoiceTokenSource tokens,
                           std::shared_ptr<VoiceClient> client)
    : device_(device),
      settings_(std::move(settings)),
      tokens_(std::move(tokens)),
      _client(std::move(client)) {}

VoiceManager::~VoiceManager() {
    // Runs before the members are destroyed: stopping the client joins the voice thread, whose
    // handlers still use them. After an earlier explicit quit the client is already null and this
    // does nothing.
    OnApplicationQuit();
}

void VoiceManager::Info(const std::string& line) {
    device_.Log().Log(std::string(LogPrefix) + line);
}

void VoiceManager::Error(const std::string& line) {
    device_.Log().LogError(std::string(LogPrefix) + line);
}

// Keeps exceptions derived from std::exception from escaping into the code that raised an event or
// runs a continuation; they become an error line instead.
void VoiceManager::Guard(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        Error(error.what());
    }
}

void VoiceManager::Start() {
    // One empty value of the three is enough for the message. It is a report, not a stop: the
    // client is still started below.
    if (settings_.Server.empty() || settings_.Domain.empty() || settings_.TokenIssuer.empty()) {
        Error(
            "The voice settings are not filled in: set the relay address (host:port), the "
            "domain and the token issuer of this installation");
    }
    std::shared_ptr<VoiceClient> client;
    {
        std::lock_guard lock(mutex_);
        client = _client;
    }
    if (client) {
        // Stopping first lets Start be called on a client that is already running; it then begins
        // again with its sessions logged out.
        client->Uninitialize();
        client->Initialize();
    }
}

void VoiceManager::OnApplicationQuit() {
    std::shared_ptr<VoiceClient> client;
    {
        std::lock_guard lock(mutex_);
        // The swap leaves _client null, which the other methods read as shut down, and makes a
        // second call find nothing to do.
        client.swap(_client);
        loginSession_.reset();
        channelListeners_.clear();
    }
    if (client) {
        Info("Uninitializing client.");
        // Must stay outside the lock: this joins the voice thread, and a handler running there may
        // be waiting for mutex_ in LoginSession() or StopListening. Joining with the mutex held
        // could then wait forever.
        client->Uninitialize();
    }
}

std::shared_ptr<LoginSession> VoiceManager::LoginSession() const {
    std::lock_guard lock(mutex_);
    return loginSession_;
}

void VoiceManager::Login(std::string uid, std::string displayName) {
    // The type needs its namespace here, because inside the class the plain name means the
    // LoginSession() method.
    std::shared_ptr<voice::LoginSession> session;
    {
        std::lock_guard lock(mutex_);
        if (!_client) {
            Error("Cannot log in: the voice client has been shut down.");
            return;
        }
        _accountId = AccountId{settings_.TokenIssuer, uid, settings_.Domain, displayName};
        session = _client->GetLoginSession(_accountId);
        // A second login with the same account gets the same session object back. Without this
        // removal each state change would then be handled twice, and the logged-in event raised
        // twice.
        if (loginSession_ && loginListener_ != 0) {
            loginSession_->PropertyChanged.Remove(loginListener_);
        }
        loginSession_ = session;
        std::weak_ptr<int> alive = alive_;
        // Added before BeginLogin is called, so the states of this login attempt are heard from
        // the first one on.
        loginListener_ = session->PropertyChanged.Add([this, alive](std::string property) {
            if (!alive.expired()) {
                Guard([&] { OnLoginSessionPropertyChanged(property); });
            }
        });
    }
    const auto server = settings_.Server;
    std::weak_ptr<int> alive = alive_;
    // The token answer may name a relay; an empty one means the address from the settings. This
    // step captures the session and the address by value, not the manager, and so needs no alive
    // check.
    tokens_({VoiceTokenRequest::Kind::Login, {}})
        .ContinueWith([session, server](Task<VoiceToken> token) {
            const auto answer = token.Get();
            return session->BeginLogin(answer.Relay.empty() ? server : answer.Relay, answer.Token);
        })
        .ContinueWith([this, alive](Task<void> login) {
            // Success needs nothing here, since the state change to LoggedIn raises the event.
            // After a failure the listener goes, and the next Login adds a new one.
            if (alive.expired() || !login.IsFaulted()) {
                return;
            }
            Error("Could not log in to voice: " + ErrorText(login.Exception()));
            StopListeningToLogin();
        });
}

// Zero stands for no listener, so repeated calls do nothing. It takes mutex_ itself and is called
// with the mutex free; Login, which already holds it, does the removal inline.
void VoiceManager::StopListeningToLogin() {
    std::lock_guard lock(mutex_);
    if (loginSession_ && loginListener_ != 0) {
        loginSession_->PropertyChanged.Remove(loginListener_);
        loginListener_ = 0;
    }
}

void VoiceManager::OnLoginSessionPropertyChanged(const std::string& property) {
    if (property != "State") {
        return;
    }
    auto session = LoginSession();
    // The session is null once OnApplicationQuit has dropped it, while the voice thread may still
    // deliver a change. The throw then ends in Guard instead of a null dereference.
    RequireArgument(session != nullptr);
    // Stored before the event below is raised, so a handler of OnUserLoggedInEvent can call
    // JoinChannel at once and pass its state check.
    LoginState = session->State();
    Info("Detecting login session change");
    switch (LoginState.load()) {
        case voice::LoginState::LoggedOut:
            Info("Logged out");
            StopListeningToLogin();
            break;
        case voice::LoginState::LoggedIn:
            Info("Connected to voice server and logged in.");
            OnUserLoggedInEvent.Raise();
            break;
        case voice::LoginState::LoggingIn:
            Info("Logging in");
            break;
        case voice::LoginState::LoggingOut:
            Info("Logging out");
            break;
    }
}

// Does nothing unless the session is logged in or logging in. The event is raised before the
// session starts to log out, so its handlers still find the session and its channels. A login that
// ends by itself takes the LoggedOut case of the property handler instead, which raises no event.
void VoiceManager::Logout() {
    auto session = LoginSession();
    if (!session) {
        return;
    }
    const auto state = session->State();
    if (state == voice::LoginState::LoggedOut || state == voice::LoginState::LoggingOut) {
        return;
    }
    OnUserLoggedOutEvent.Raise();
    StopListeningToLogin();
    session->Logout();
    // With the listener gone the state is read here, so a later join sees the logout.
    LoginState = session->State();
}

// Returns before the channel is joined. The callback runs after a successful connect and not after
// a failure, which is logged. The work is a chain: channel token, a move to another relay if the
// answer names one, then Connect.
void VoiceManager::JoinChannel(std::string channelName, ChannelType channelType,
                               ChatCapability chatCapability, bool switchTransmission,
                               std::optional<ChannelProperties> properties,
                               std::function<void()> callback) {
    (void)properties;
    if (LoginState.load() != voice::LoginState::LoggedIn) {
        Error("Cannot join a channel when not logged in.");
        return;
    }
    auto session = LoginSession();
    if (!session) {
        Error("Cannot join a channel when not logged in.");
        return;
    }
    const ChannelId id{settings_.TokenIssuer, channelName, settings_.Domain, channelType};
    // A table opened again on the same room while its channel is still being left: join once
    // the leave is over, on a fresh channel object.
    for (const auto& leaving : session->ChannelSessions()) {
        if (leaving->Channel().Name != channelName ||
            leaving->ChannelState() != ConnectionState::Disconnecting) {
            continue;
        }
        // Shared by the copies of the lambda, one stored in the event and one called directly
        // below, which may run on different threads. Since the handler stays on the old channel
        // object, the flag also stops a later disconnect of that object from joining again.
        auto fired = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<ChannelSession> weak = leaving;
        std::weak_ptr<int> alive = alive_;
        auto rejoinWhenLeft = [this, alive, weak, fired, channelName, channelType, chatCapability,
                               switchTransmission, properties, callback] {
            // A channel object that no longer exists counts as left, so an expired pointer goes on
            // to the join. One that exists must have reached Disconnected; a change of another
            // property just returns.
            const auto channel = weak.lock();
            if (alive.expired() ||
                (channel && channel->ChannelState() != ConnectionState::Disconnected)) {
                return;
            }
            // Once, whether the leave's end or the check below sees it first.
            if (!fired->exchange(true)) {
                JoinChannel(channelName, channelType, chatCapability, switchTransmission,
                            properties, callback);
            }
        };
        leaving->PropertyChanged.Add([rejoinWhenLeft](const std::string&) { rejoinWhenLeft(); });
        rejoinWhenLeft();  // the leave may have ended before the handler was in place
        return;
    }
    auto channel = session->GetChannelSession(id);
    // Listeners go on before the token is requested, so the participants and state changes that
    // Connect brings about are not missed.
    Listen(channel);
    // Each flag is ruled out by the opposite capability: TextOnly gives audio false and text true,
    // AudioOnly the reverse, and any other value turns both on.
    const bool audio = chatCapability != ChatCapability::TextOnly;
    const bool text = chatCapability != ChatCapability::AudioOnly;
    std::weak_ptr<int> alive = alive_;
    tokens_({VoiceTokenRequest::Kind::Channel, channelName})
        .ContinueWith([this, alive, session, channel, audio, text,
                       switchTransmission](Task<VoiceToken> token) {
            auto answer = token.Get();
            // The alive test comes first because the move below uses the manager, while a direct
            // Connect needs just the captured objects. If the session is at host-a:1 and the
            // answer says host-b:1, the move is made; with an empty answer or host-a:1 it is
            // skipped.
            if (alive.expired() || answer.Relay.empty() || answer.Relay == session->Server()) {
                return channel->Connect(audio, text, switchTransmission, answer.Token);
            }
            // The room's channel is hosted by another node's relay: log in there first.
            Info("Moving to the voice relay at " + answer.Relay);
            return FollowRelay(session, answer.Relay)
                .ContinueWith([channel, audio, text, switchTransmission,
                               token = std::move(answer.Token)](Task<void> moved) {
                    // A void task has no value to fetch; Get is called so that a failed move ends
                    // the chain here and Connect is not tried. The failure reaches the last
                    // continuation, which logs it.
                    moved.Get();
                    return channel->Connect(audio, text, switchTransmission, token);
                });
        })
        .ContinueWith([this, alive, callback](Task<void> connect) {
            if (alive.expired()) {
                return;
            }
            if (connect.IsFaulted()) {
                Error("Could not connect to voice channel: " + ErrorText(connect.Exception()));
                return;
            }
            if (callback) {
                Guard(callback);
            }
        });
}

// Logging in at the other relay takes a login token of its own; the channel token already fetched
// is kept by JoinChannel for the Connect that follows. The returned task ends when the move has
// ended.
Task<void> VoiceManager::FollowRelay(std::shared_ptr<voice::LoginSession> session,
                                     std::string relay) {
    return tokens_({VoiceTokenRequest::Kind::Login, {}})
        .ContinueWith([session, relay = std::move(relay)](Task<VoiceToken> token) {
            return session->MoveTo(relay, token.Get().Token);
        });
}

void VoiceManager::Listen(const std::shared_ptr<ChannelSession>& channel) {
    std::weak_ptr<int> alive = alive_;
    // The handlers are stored in the channel's own events, so a shared pointer in them would keep
    // the channel alive through itself.
    std::weak_ptr<ChannelSession> weak = channel;
    // Wraps a handler with what all five need: the alive check, the locked channel as first
    // argument, and Guard around the call.
    auto guarded = [this, alive, weak](auto handler) {
        return [this, alive, weak, handler](auto&&... args) {
            auto channel = weak.lock();
            if (alive.expired()) {
                return;
            }
            Guard([&] {
                RequireArgument(channel != nullptr);
                handler(channel, args...);
            });
        };
    };
    ChannelListeners listeners;
    listeners.Channel = channel;
    listeners.Property = channel->PropertyChanged.Add(
        guarded([this](const auto& channel, const std::string& property) {
            OnChannelPropertyChanged(channel, property);
        }));
    listeners.Added = channel->ParticipantAdded.Add(guarded(
        [this](const auto& channel, const std::string& key) { OnParticipantAdded(channel, key); }));
    listeners.Removed = channel->ParticipantBeforeRemoved.Add(
        guarded([this](const auto& channel, const std::string& key) {
            OnParticipantRemoved(channel, key);
        }));
    listeners.Updated = channel->ParticipantUpdated.Add(
        guarded([this](const auto& channel, const std::string& key, const std::string& property) {
            OnParticipantValueUpdated(channel, key, property);
        }));
    listeners.Message = channel->MessageLogAdded.Add(guarded(
        [this](const auto&, const ChannelTextMessage& message) { OnMessageLogRecieved(message); }));
    // Declared outside the locked block so that, if this turns out to be the last reference, the
    // old channel object is destroyed after the mutex is released.
    std::shared_ptr<ChannelSession> previous;
    {
        std::lock_guard lock(mutex_);
        auto& slot = channelListeners_[channel->Channel().Name];
        previous = slot.Channel.lock();
        // A new slot has no channel, so nothing is removed for a first join. If the slot belonged
        // to a different object of the same name, it is overwritten; from then on IsListening is
        // false for the old object and StopListening leaves the new entry alone.
        if (previous == channel) {
            // Joined again on the same object: drop the older set of listeners.
            channel->PropertyChanged.Remove(slot.Property);
            channel->ParticipantAdded.Remove(slot.Added);
            channel->ParticipantBeforeRemoved.Remove(slot.Removed);
            channel->ParticipantUpdated.Remove(slot.Updated);
            channel->MessageLogAdded.Remove(slot.Message);
        }
        slot = listeners;
    }
}

// Finding and erasing the entry happen in one locked step, so of two callers one gets the handles
// and the other returns early. An entry that now belongs to a newer channel of the same name is
// left in place.
void VoiceManager::StopListening(const std::shared_ptr<ChannelSession>& channel) {
    ChannelListeners listeners;
    {
        std::lock_guard lock(mutex_);
        const auto found = channelListeners_.find(channel->Channel().Name);
        if (found == channelListeners_.end() || found->second.Channel.lock() != channel) {
            return;
        }
        listeners = found->second;
        channelListeners_.erase(found);
    }
    channel->PropertyChanged.Remove(listeners.Property);
    channel->ParticipantAdded.Remove(listeners.Added);
    channel->ParticipantBeforeRemoved.Remove(listeners.Removed);
    channel->ParticipantUpdated.Remove(listeners.Updated);
    channel->MessageLogAdded.Remove(listeners.Message);
}

bool VoiceManager::IsListening(const std::shared_ptr<ChannelSession>& channel) const {
    std::lock_guard lock(mutex_);
    const auto found = channelListeners_.find(channel->Channel().Name);
    return found != channelListeners_.end() && found->second.Channel.lock() == channel;
}

// Reached when the own participant leaves or when both audio and text are down. The session
// forgets the object as well, so ActiveChannels no longer lists it.
void VoiceManager::Unsubscribe(const std::shared_ptr<ChannelSession>& channel) {
    Info("Unsubscribing from: " + channel->Channel().Name);
    StopListening(channel);
    if (auto session = LoginSession()) {
        session->DeleteChannelSession(channel);
    }
}

void VoiceManager::OnParticipantAdded(const std::shared_ptr<ChannelSession>& channel,
                                      const std::string& key) {
    RequireArgument(!key.empty());
    const auto participant = channel->FindParticipant(key);
    RequireArgument(participant.has_value());
    OnParticipantAddedEvent.Raise(participant->AccountName, channel->Channel(), *participant);
}

void VoiceManager::OnParticipantRemoved(const std::shared_ptr<ChannelSession>& channel,
                                        const std::string& key) {
    RequireArgument(!key.empty());
    // A copy, taken while the participant is still listed, so the event below can be raised with
    // its data after the channel has been unsubscribed.
    const auto participant = channel->FindParticipant(key);
    RequireArgument(participant.has_value());
    if (participant->IsSelf) {
        Unsubscribe(channel);
    }
    OnParticipantRemovedEvent.Raise(participant->AccountName, channel->Channel(), *participant);
}

void VoiceManager::OnParticipantValueUpdated(const std::shared_ptr<ChannelSession>& channel,
                                             const std::string& key, const std::string& property) {
    RequireArgument(!key.empty() && !property.empty());
    const auto participant = channel->FindParticipant(key);
    RequireArgument(participant.has_value());
    // Properties other than these two are accepted and ignored.
    if (property == "SpeechDetected") {
        device_.Log().LogFormat(std::string(LogPrefix) + "OnSpeechDetectedEvent: {0} in {1}.",
                                participant->AccountName, channel->Channel().Name);
        OnSpeechDetectedEvent.Raise(participant->AccountName, channel->Channel(),
                                    participant->SpeechDetected);
    } else if (property == "AudioEnergy") {
        OnAudioEnergyChangedEvent.Raise(participant->AccountName, channel->Channel(),
                                        participant->AudioEnergy);
    }
}

void VoiceManager::OnChannelPropertyChanged(const std::shared_ptr<ChannelSession>& channel,
                                            const std::string& property) {
    RequireArgument(!property.empty());
    if (property == "AudioState" && channel->AudioState() == ConnectionState::Disconnected) {
        Info("Audio disconnected from: " + channel->Channel().Name);
        // Nobody can be heard once audio is gone, so speech is reported as ended for each
        // participant; listeners would otherwise keep showing the last speaker. The loop walks a
        // copy of the map, which handlers cannot disturb.
        for (const auto& [key, participant] : channel->Participants()) {
            OnSpeechDetectedEvent.Raise(participant.AccountName, channel->Channel(), false);
        }
    }
    // Both parts must be down. If audio drops while text is still up, the first event ends speech
    // and keeps the listeners; the later TextState event then unsubscribes.
    if ((property == "AudioState" || property == "TextState") &&
        channel->AudioState() == ConnectionState::Disconnected &&
        channel->TextState() == ConnectionState::Disconnected) {
        // The self-removal in OnParticipantRemoved may already have unsubscribed this object, or a
        // newer one may have taken its slot; in both cases there is nothing left to do.
        if (IsListening(channel)) {
            Unsubscribe(channel);
        }
    }
}

void VoiceManager::OnMessageLogRecieved(const ChannelTextMessage& message) {
    RequireArgument(!message.Message.empty());
    Info(message.Message);
    OnTextMessageLogReceivedEvent.Raise(message.SenderDisplayName, message);
}

void VoiceManager::DisconnectAllChannels() {
    // Walks a copy of the list, so channels that drop out of the session during the loop do not
    // affect it. The leaves are started here and not waited for; their end arrives through the
    // channel listeners.
    for (const auto& channel : ActiveChannels()) {
        channel->Disconnect();
    }
}

void VoiceManager::Mute(bool mute) {
    std::shared_ptr<VoiceClient> client;
    {
        std::lock_guard lock(mutex_);
        client = _client;
    }
    // The call is made on a copied pointer with the mutex free. After shutdown there is no client
    // and the request is dropped.
    if (client) {
        client->SetInputMuted(mute);
    }
}

bool VoiceManager::InputMuted() const {
    std::lock_guard lock(mutex_);
    return _client && _client->InputMuted();
}

// Null means not logged in or no channel transmitting. A client that has been shut down is an
// exception here, unlike in the device queries below, which return an empty or Missing result.
std::shared_ptr<ChannelSession> VoiceManager::TransmittingSession() const {
    std::lock_guard lock(mutex_);
    if (!_client) {
        throw VoiceNullReference("client");
    }
    if (!loginSession_) {
        return nullptr;
    }
    for (const auto& channel : loginSession_->ChannelSessions()) {
        if (channel->IsTransmitting()) {
            return channel;
        }
    }
    return nullptr;
}

void VoiceManager::SetTransmittingSession(const std::shared_ptr<ChannelSession>& channel) {
    if (auto session = LoginSession()) {
        session->SetTransmissionToSingleChannel(channel);
    }
}

std::vector<std::shared_ptr<ChannelSession>> VoiceManager::ActiveChannels() const {
    auto session = LoginSession();
    return session ? session->ChannelSessions() : std::vector<std::shared_ptr<ChannelSession>>{};
}

std::vector<std::string> VoiceManager::AudioInputDevices() const {
    std::lock_guard lock(mutex_);
    return _client ? _client->AudioInputDevices() : std::vector<std::string>{};
}

AudioDeviceState VoiceManager::MicrophoneState() const {
    std::lock_guard lock(mutex_);
    // After shutdown the answer is the same as for a client made without a microphone.
    return _client ? _client->InputState() : AudioDeviceState::Missing;
}

std::vector<std::string> VoiceManager::AudioOutputDevices() const {
    std::lock_guard lock(mutex_);
    return _client ? _client->AudioOutputDevices() : std::vector<std::string>{};
}

// Bad arguments throw to the caller at once, whereas a channel that is not joined or a failed send
// is just logged, the latter once the send has ended.
void VoiceManager::SendTextMessage(std::string messageToSend, std::optional<ChannelId> channel,
                                   std::string applicationStanzaNamespace,
                                   std::string applicationStanzaBody) {
    (void)applicationStanzaNamespace;
    (void)applicationStanzaBody;
    if (!channel || channel->Name.empty()) {
        throw std::invalid_argument("Must provide a valid ChannelId");
    }
    if (messageToSend.empty()) {
        throw std::invalid_argument("Must provide a message to send");
    }
    auto session = LoginSession();
    std::shared_ptr<ChannelSession> target;
    for (const auto& each : ActiveChannels()) {
        // Channels are matched by name alone; the other fields of the given id play no part.
        if (each->Channel().Name == channel->Name) {
            target = each;
        }
    }
    if (!target) {
        Error("SendTextMessage failed with exception Channel " + channel->Name + " is not joined");
        return;
    }
    std::weak_ptr<int> alive = alive_;
    target->SendTextMessage(std::move(messageToSend)).ContinueWith([this, alive](Task<void> sent) {
        if (!alive.expired() && sent.IsFaulted()) {
            Error("SendTextMessage failed with exception " + ErrorText(sent.Exception()));
        }
    });
}

}  // namespace valskarn::voice
