/*
 * Logs accounts in to a voice relay, joins channels there and carries sound both ways. Captured
 * frames pass OnCaptured, are encoded once and go to the login's current relay; received frames go
 * by source number into a jitter buffer and decoder per speaker, and a timer chain plays them out.
 * Relay events update the participants of the channel they name. Initialize must come before the
 * first login session, and a login before a channel is joined. The client, logins and channels
 * each have a mutex, and events are raised with these released, so that handlers may call back in.
 */
#include "voice/VoiceClient.hpp"

#include <algorithm>

#include "voice/audio/JitterBuffer.hpp"
#include "voice/audio/OpusCodec.hpp"
#include "voice/client/RelayConnection.hpp"

namespace valskarn::voice {

namespace json = boost::json;

namespace {

constexpr std::chrono::milliseconds kFrameTime{20};
// How often the playout looks for frames due: each speaker keeps its own 20 ms pace, started
// when its talk spurt is in hand, and is played at most this much after its time.
constexpr std::chrono::milliseconds kPlayoutTick{5};
using SteadyClock = std::chrono::steady_clock;

// The first state in the list that either side has wins, so a change under way hides a finished
// one: audio Connected with text still Connecting gives Connecting. Disconnected remains when both
// sides are.
ConnectionState Combined(ConnectionState a, ConnectionState b) {
    for (auto state : {ConnectionState::Connecting, ConnectionState::Disconnecting,
                       ConnectionState::Connected}) {
        if (a == state || b == state) {
            return state;
        }
    }
    return ConnectionState::Disconnected;
}

}  // namespace

// ---------------------------------------------------------------- client

VoiceClient::VoiceClient(VoiceClientOptions options) : options_(std::move(options)) {}

VoiceClient::~VoiceClient() {
    Uninitialize();
}

void VoiceClient::Initialize() {
    std::lock_guard lock(mutex_);
    if (!io_) {
        io_ = std::make_unique<VoiceIo>();
    }
}

void VoiceClient::Uninitialize() {
    std::vector<std::shared_ptr<LoginSession>> logins;
    std::unique_ptr<VoiceIo> io;
    {
        // Takes the sessions and the io out under the lock and ends them outside it. Logging out
        // raises events and closes relays, and handlers of either may need this mutex.
        std::lock_guard lock(mutex_);
        logins.swap(logins_);
        io = std::move(io_);
    }
    for (const auto& login : logins) {
        login->Logout();
    }
    if (options_.Input) {
        options_.Input->Stop();
    }
    // Connections end before their thread does.
    for (const auto& login : logins) {
        // Declared outside the locked block, so that a last reference is dropped after
        // login->mutex_ is free again; the relay's handlers take that mutex.
        std::shared_ptr<RelayConnection> relay;
        {
            std::lock_guard lock(login->mutex_);
            relay.swap(login->relay_);
        }
    }
    logins.clear();
    io.reset();
}

bool VoiceClient::IsInitialized() const {
    std::lock_guard lock(mutex_);
    return io_ != nullptr;
}

std::shared_ptr<LoginSession> VoiceClient::GetLoginSession(const AccountId& account) {
    std::lock_guard lock(mutex_);
    if (!io_) {
        throw std::logic_error("Initialise the voice client before logging in");
    }
    // There is one session per account: asking again returns the same object, in whatever state it
    // is.
    for (const auto& login : logins_) {
        if (login->Account() == account) {
            return login;
        }
    }
    logins_.push_back(std::make_shared<LoginSession>(*this, *io_, account));
    return logins_.back();
}

std::vector<std::shared_ptr<LoginSession>> VoiceClient::LoginSessions() const {
    std::lock_guard lock(mutex_);
    return logins_;
}

void VoiceClient::SetInputMuted(bool muted) {
    std::vector<std::shared_ptr<LoginSession>> logins;
    {
        std::lock_guard lock(mutex_);
        // Stored before the logins are told. A login still under way is passed over by SendMute
        // and reads the flag itself in LogInAt.
        muted_ = muted;
        logins = logins_;
    }
    for (const auto& login : logins) {
        login->SendMute(muted);
    }
}

bool VoiceClient::InputMuted() const {
    std::lock_guard lock(mutex_);
    return muted_;
}

std::vector<std::string> VoiceClient::AudioInputDevices() const {
    return options_.Input ? std::vector<std::string>{options_.Input->Name()}
                          : std::vector<std::string>{};
}

AudioDeviceState VoiceClient::InputState() const {
    return options_.Input ? options_.Input->State() : AudioDeviceState::Missing;
}

std::vector<std::string> VoiceClient::AudioOutputDevices() const {
    return options_.Output ? std::vector<std::string>{options_.Output->Name()}
                           : std::vector<std::string>{};
}

// ---------------------------------------------------------------- login

struct LoginSession::Audio {
    // One speaker as heard from the current relay, under its source number. Buffer and decoder
    // both carry state from frame to frame, so speakers cannot share them.
    struct Stream {
        std::string Channel;
        std::string UserId;
        JitterBuffer Buffer;
        VoiceDecoder Decoder;
        SteadyClock::time_point NextPop{};  // while the buffer is playing
    };

    // Plays the stream's next frame, or conceals a lost one; nothing while it fills.
    static void PlayNext(Stream& stream, AudioOutput* output) {
        auto next = stream.Buffer.Pop();
        if (next.What == JitterBuffer::Kind::Idle) {
            return;
        }
        // Decodes even when there is no output, so that the decoder's state moves on with the
        // buffer either way.
        const auto pcm = stream.Decoder.Decode(next.Opus);
        if (output != nullptr) {
            output->Play(stream.Channel, stream.UserId, pcm);
        }
    }
    // A talk spurt starts as soon as enough of it is in hand, not at the next step of a shared
    // clock: whatever it waited there would stay in its delay for as long as the speaker talks.
    static void StartIfReady(Stream& stream, AudioOutput* output) {
        // While the buffer is still filling, PlayNext gets Idle and plays nothing. NextPop is set
        // all the same, but PlayoutStep reads it only for a buffer that is playing.
        if (!stream.Buffer.Playing()) {
            PlayNext(stream, output);
            stream.NextPop = SteadyClock::now() + kFrameTime;
        }
    }

    std::mutex EncodeMutex;
    VoiceEncoder Encoder;
    std::uint32_t Sequence = 0;
    std::map<std::uint32_t, Stream> Streams;  // voice thread only
    std::uint64_t Generation = 0;             // the relay the streams came from; voice thread
};

LoginSession::LoginSession(VoiceClient& client, VoiceIo& io, AccountId account)
    : client_(client), io_(io), account_(std::move(account)), audio_(std::make_unique<Audio>()) {}

LoginSession::~LoginSession() = default;

LoginState LoginSession::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Raises the event after the lock is released, so a handler can call State(), and not at all when
// nothing changes. This lets Logout and OnRelayClosed both end in LoggedOut with one notice.
void LoginSession::SetState(LoginState state) {
    {
        std::lock_guard lock(mutex_);
        if (state_ == state) {
            return;
        }
        state_ = state;
    }
    PropertyChanged.Raise("State");
}

std::shared_ptr<RelayConnection> LoginSession::Relay() const {
    std::lock_guard lock(mutex_);
    return relay_;
}

// Replaces the login's relay by a new one that is not connected yet; LogInAt does that. The
// handlers hold the login weakly, since the login owns the relay and strong references would keep
// both alive for ever. They also carry the generation they were made for, so whatever an older
// relay still delivers is dropped.
std::shared_ptr<RelayConnection> LoginSession::NewRelay(std::string server) {
    std::shared_ptr<RelayConnection> relay;
    std::shared_ptr<RelayConnection> previous;  // ended outside the lock: it waits for the thread
    {
        std::lock_guard lock(mutex_);
        std::weak_ptr<LoginSession> weak = shared_from_this();
        // What a relay this login has left still delivers is not this login's any more.
        const auto generation = ++generation_;
        RelayConnection::Handlers handlers;
        handlers.OnEvent = [weak, generation](const json::object& event) {
            auto login = weak.lock();
            if (login && login->IsCurrent(generation)) {
                login->OnEvent(event);
            }
        };
        handlers.OnAudio = [weak, generation](const wire::AudioFrame& frame) {
            auto login = weak.lock();
            if (!login || !login->IsCurrent(generation)) {
                return;
            }
            // Source numbers belong to one relay: a new one starts the streams afresh.
            if (login->audio_->Generation != generation) {
                login->audio_->Streams.clear();
                login->audio_->Generation = generation;
            }
            auto* output = login->client_.options_.Output.get();
            const auto found = login->audio_->Streams.find(frame.Source);
            if (found != login->audio_->Streams.end()) {
                found->second.Buffer.Push(frame.Sequence, {frame.Opus.begin(), frame.Opus.end()});
                Audio::StartIfReady(found->second, output);
                return;
            }
            // The first frame of a source: the channel that knows the number gives the speaker's
            // name, and later frames find the stream directly. A frame whose source is in no
            // channel is dropped.
            for (const auto& channel : login->ChannelSessions()) {
                if (const auto key = channel->KeyOfSource(frame.Source)) {
                    auto& stream = login->audio_->Streams[frame.Source];
                    stream.Channel = channel->Channel().Name;
                    stream.UserId = *key;
                    stream.Buffer.Push(frame.Sequence, {frame.Opus.begin(), frame.Opus.end()});
                    Audio::StartIfReady(stream, output);
                    return;
                }
            }
        };
        handlers.OnClosed = [weak, generation](const std::string&) {
            auto login = weak.lock();
            if (login && login->IsCurrent(generation)) {
                login->OnRelayClosed();
            }
        };
        previous = std::move(relay_);
        relay_ = std::make_shared<RelayConnection>(io_, std::move(handlers), client_.options_.Tls);
        server_ = std::move(server);
        relay = relay_;
    }
    // Close waits for the voice thread, which may be in a handler that is itself waiting for
    // mutex_ in IsCurrent. Closing under the lock would block both.
    if (previous) {
        previous->Close();
    }
    return relay;
}

bool LoginSession::IsCurrent(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return generation_ == generation;
}

std::string LoginSession::Server() const {
    std::lock_guard lock(mutex_);
    return server_;
}

// The steps a fresh relay needs, in this order, for a first login and for a move alike. The mute
// flag goes last because SendMute skips a login that is not done yet, so a change made meanwhile
// would otherwise not reach the relay.
Task<void> LoginSession::LogInAt(std::shared_ptr<RelayConnection> relay, std::string server,
                                 std::string token) {
    co_await relay->Connect(RelayAddress::Parse(server));
    // Arguments in named variables: GCC 12 cannot keep brace-initialised temporaries across a
    // suspension.
    control::Login::Arguments login;
    login.Token = std::move(token);
    const auto session = co_await relay->Call<control::Login>(std::move(login));
    co_await relay->Bind(session);
    if (client_.InputMuted()) {
        control::Mute::Arguments mute;
        mute.Muted = true;
        co_await relay->Call<control::Mute>(mute);
    }
}

Task<void> LoginSession::BeginLogin(std::string server, std::string token) {
    // Keeps the session alive across the suspensions below, even if the caller lets go of it.
    auto self = shared_from_this();
    if (State() != LoginState::LoggedOut) {
        throw std::logic_error("A login is already under way or done");
    }
    auto relay = NewRelay(server);
    SetState(LoginState::LoggingIn);
    try {
        co_await LogInAt(relay, server, token);
    } catch (...) {
        relay->Close();
        SetState(LoginState::LoggedOut);
        throw;
    }
    // Logout may have run while the login was suspended. Its outcome stands: the relay is closed
    // again and the caller gets an error, where setting LoggedIn would undo the logout.
    if (State() != LoginState::LoggingIn) {
        relay->Close();
        throw protocol::ServiceError(protocol::ErrorCode::Unavailable,
                                     "The voice login was ended while it was under way");
    }
    SetState(LoginState::LoggedIn);
    // Both come after LoggedIn is set: OnCaptured drops frames in any other state, and a
    // PlayoutStep that finds one ends its chain.
    StartCapture();
    SchedulePlayout();
}

// Changes the relay of a login that stays LoggedIn throughout, so capture goes on and is not
// started again. The channels are ended and not joined anew here; that is left to the caller. A
// move to the present server does nothing.
Task<void> LoginSession::MoveTo(std::string server, std::string token) {
    auto self = shared_from_this();
    if (State() != LoginState::LoggedIn) {
        throw protocol::ServiceError(protocol::ErrorCode::FailedPrecondition,
                                     "Log in to voice before moving to another relay");
    }
    if (Server() == server) {
        co_return;
    }
    // The memberships at the old relay end with it, as when a relay is lost.
    for (const auto& channel : ChannelSessions()) {
        channel->Ended();
    }
    auto relay = NewRelay(server);
    try {
        co_await LogInAt(relay, server, token);
    } catch (...) {
        relay->Close();
        // The old relay is already closed, so a failed move leaves the login with none and ends it
        // like a lost connection.
        OnRelayClosed();
        throw;
    }
    SchedulePlayout();
}

void LoginSession::StartCapture() {
    const auto& input = client_.options_.Input;
    if (input) {
        std::weak_ptr<LoginSession> weak = shared_from_this();
        input->Start([weak](std::span<const std::int16_t> frame) {
            if (auto login = weak.lock()) {
                login->OnCaptured(frame);
            }
        });
    }
}

// Runs on the relay's timers, so a closed relay stops it; each relay starts its own. Steps
// keep to a fixed grid: timed from the last step instead, each came a little late, the jitter
// buffer filled to its limit (20 ms more delay) and then dropped a frame now and then.
void LoginSession::SchedulePlayout() {
    const auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<RelayConnection> relay;
    {
        std::lock_guard lock(mutex_);
        relay = relay_;
        // Counts from the planned time and not from now: a step due at 100 ms that runs at 102
        // plans the next for 105, not 107. If it runs at 140 instead, 105 lies more than 20 ms
        // back and the grid starts again at 145.
        playoutAt_ += kPlayoutTick;
        // The first step, or the thread was held up: start the grid afresh.
        if (playoutAt_ < now - kFrameTime || playoutAt_ > now + kFrameTime) {
            playoutAt_ = now + kPlayoutTick;
        }
        at = playoutAt_;
    }
    if (relay) {
        std::weak_ptr<LoginSession> weak = shared_from_this();
        relay->PostAt(at, [weak] {
            if (auto login = weak.lock()) {
                login->PlayoutStep();
            }
        });
    }
}

void LoginSession::PlayoutStep() {
    if (State() != LoginState::LoggedIn) {
        return;
    }
    auto* output = client_.options_.Output.get();
    const auto now = SteadyClock::now();
    for (auto& [source, stream] : audio_->Streams) {
        // A stream that is filling starts on its frames' arrival.
        for (int due = 0; stream.Buffer.Playing() && stream.NextPop <= now; ++due) {
            // At most three frames are played for a stream in one step. With now at 100 ms and
            // NextPop at 35, the frames of 35, 55 and 75 are played; 95 would be due as well, but
            // the stream goes on at 120 instead.
            if (due == 3) {
                // Held up for long: what is older than the buffer holds is gone anyway.
                stream.NextPop = now + kFrameTime;
                break;
            }
            Audio::PlayNext(stream, output);
            stream.NextPop += kFrameTime;
        }
    }
    SchedulePlayout();
}

void LoginSession::OnCaptured(std::span<const std::int16_t> frame) {
    if (State() != LoginState::LoggedIn || client_.InputMuted()) {
        return;
    }
    // A frame is encoded and sent once, however many channels there are; it is enough that one of
    // them transmits and has its audio connected. While a join is under way the flag is set
    // already, but the microphone stays back until Connected.
    const auto transmitting = std::ranges::any_of(ChannelSessions(), [](const auto& channel) {
        return channel->IsTransmitting() && channel->AudioState() == ConnectionState::Connected;
    });
    auto relay = Relay();
    if (!transmitting || !relay) {
        return;
    }
    // Held until the frame is handed over, so that frames leave in the order of their sequence
    // numbers and the encoder sees one at a time. The first number sent is 1.
    std::lock_guard lock(audio_->EncodeMutex);
    const auto opus = audio_->Encoder.Encode(frame);
    relay->SendAudio(++audio_->Sequence, LevelOf(frame), opus);
}

void LoginSession::SendMute(bool muted) {
    if (State() != LoginState::LoggedIn) {
        return;  // a later login sends the flag itself
    }
    if (auto relay = Relay()) {
        relay->Call<control::Mute>({.Muted = muted});
    }
}

// Not a coroutine: the work is done when it returns, and the task it gives back is already
// complete. Calling it when logged out yields an error through the task and throws nothing, so
// Uninitialize can call it on sessions in any state. A login under way can be ended too;
// BeginLogin notices that by the state.
Task<void> LoginSession::Logout() {
    const auto state = State();
    if (state == LoginState::LoggedOut || state == LoginState::LoggingOut) {
        return Task<void>::FromError(protocol::ServiceError(protocol::ErrorCode::FailedPrecondition,
                                                            "The voice login is not logged in"));
    }
    SetState(LoginState::LoggingOut);
    for (const auto& channel : ChannelSessions()) {
        channel->Ended();
    }
    if (auto relay = Relay()) {
        relay->Close();
    }
    SetState(LoginState::LoggedOut);
    TaskCompletionSource<void> done;
    done.TrySetResult();
    return done.GetTask();
}

void LoginSession::OnRelayClosed() {
    for (const auto& channel : ChannelSessions()) {
        channel->Ended();
    }
    SetState(LoginState::LoggedOut);
}

std::shared_ptr<ChannelSession> LoginSession::GetChannelSession(const ChannelId& channel) {
    std::lock_guard lock(mutex_);
    auto& slot = channels_[channel.Name];
    if (!slot) {
        // The channel gets a weak reference to the login, because the login owns its channels
        // through channels_.
        slot = std::make_shared<ChannelSession>(weak_from_this(), channel);
    }
    return slot;
}

std::vector<std::shared_ptr<ChannelSession>> LoginSession::ChannelSessions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ChannelSession>> all;
    for (const auto& [name, channel] : channels_) {
        all.push_back(channel);
    }
    return all;
}

std::shared_ptr<ChannelSession> LoginSession::FindChannel(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto found = channels_.find(name);
    return found == channels_.end() ? nullptr : found->second;
}

void LoginSession::DeleteChannelSession(const std::shared_ptr<ChannelSession>& channel) {
    std::lock_guard lock(mutex_);
    const auto found = channels_.find(channel->Channel().Name);
    // Compares the object as well as the name, so an old session cannot remove a newer one under
    // the same name. The entry is only forgotten; leaving the channel is done by Disconnect.
    if (found != channels_.end() && found->second == channel) {
        channels_.erase(found);
    }
}

// Sets the flag of the given channel and clears the others; null clears them all, after which
// OnCaptured sends nothing. The relay is told only when the channel is connected, since a join
// carries its own Transmit flag.
void LoginSession::SetTransmissionToSingleChannel(const std::shared_ptr<ChannelSession>& channel) {
    for (const auto& each : ChannelSessions()) {
        std::lock_guard lock(each->mutex_);
        each->transmitting_ = each == channel;
    }
    auto relay = Relay();
    if (channel && relay && channel->ChannelState() == ConnectionState::Connected) {
        relay->Call<control::Transmit>({.Channel = channel->Channel().Name});
    }
}

void LoginSession::OnEvent(const json::object& frame) {
    const auto event = control::DecodeEvent(frame);
    if (!event) {
        return;
    }
    const auto channel = FindChannel(std::visit([](const auto& e) { return e.Channel; }, *event));
    if (!channel) {
        return;
    }
    if (const auto* added = std::get_if<control::event::ParticipantAdded>(&*event)) {
        Participant participant;
        participant.Key = participant.AccountName = added->UserId;
        participant.DisplayName = added->DisplayName;
        participant.IsSelf = false;
        participant.ChannelName = channel->Channel().Name;
        channel->AddParticipant(participant, added->Source);
    } else if (const auto* removed = std::get_if<control::event::ParticipantRemoved>(&*event)) {
        // Drops the buffer and decoder with the speaker, so that a later one under the same source
        // number does not start with leftovers.
        audio_->Streams.erase(removed->Source);
        channel->RemoveParticipant(removed->UserId);
    } else if (const auto* speech = std::get_if<control::event::Speech>(&*event)) {
        channel->UpdateParticipant(speech->UserId, speech->Speaking, std::nullopt);
    } else if (const auto* energy = std::get_if<control::event::Energy>(&*event)) {
        // An energy event says nothing about speech, yet UpdateParticipant always sets that flag,
        // so the present value is read and handed back unchanged.
        const auto participant = channel->FindParticipant(energy->UserId);
        channel->UpdateParticipant(energy->UserId, participant && participant->SpeechDetected,
                                   energy->Level);
    } else if (const auto* text = std::get_if<control::event::Text>(&*event)) {
        channel->MessageLogAdded.Raise(ChannelTextMessage{channel->Channel().Name, text->UserId,
                                                          text->DisplayName, text->Message});
    } else if (std::holds_alternative<control::event::ChannelClosed>(*event)) {
        channel->Ended();
    }
}

// ---------------------------------------------------------------- channel

ChannelSession::ChannelSession(std::weak_ptr<LoginSession> login, ChannelId channel)
    : login_(std::move(login)), channel_(std::move(channel)) {}

ConnectionState ChannelSession::AudioState() const {
    std::lock_guard lock(mutex_);
    return audio_;
}
ConnectionState ChannelSession::TextState() const {
    std::lock_guard lock(mutex_);
    return text_;
}
ConnectionState ChannelSession::ChannelState() const {
    std::lock_guard lock(mutex_);
    return Combined(audio_, text_);
}
bool ChannelSession::IsTransmitting() const {
    std::lock_guard lock(mutex_);
    return transmitting_;
}
std::map<std::string, Participant> ChannelSession::Participants() const {
    std::lock_guard lock(mutex_);
    return participants_;
}
std::optional<Participant> ChannelSession::FindParticipant(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = participants_.find(key);
    if (found == participants_.end()) {
        return std::nullopt;
    }
    return found->second;
}
std::optional<std::string> ChannelSession::KeyOfSource(std::uint32_t source) const {
    std::lock_guard lock(mutex_);
    const auto found = sources_.find(source);
    if (found == sources_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Sets both states under one lock, so nobody sees a mix of old and new, and then raises an event
// for those that changed: from Connecting and Disconnected to Connected and Disconnected, only
// AudioState is raised.
void ChannelSession::SetStates(ConnectionState audio, ConnectionState text) {
    bool audioChanged = false;
    bool textChanged = false;
    {
        std::lock_guard lock(mutex_);
        audioChanged = audio_ != audio;
        textChanged = text_ != text;
        audio_ = audio;
        text_ = text;
    }
    if (audioChanged) {
        PropertyChanged.Raise("AudioState");
    }
    if (textChanged) {
        PropertyChanged.Raise("TextState");
    }
}

void ChannelSession::AddParticipant(const Participant& participant, std::uint32_t source) {
    {
        std::lock_guard lock(mutex_);
        // Someone already present is left as they are, with no second event: a person may be named
        // both by an event and in the reply to the join. A source of 0 gets no entry in sources_,
        // so KeyOfSource never finds it.
        if (!participants_.emplace(participant.Key, participant).second) {
            return;
        }
        if (source != 0) {
            sources_[source] = participant.Key;
        }
    }
    ParticipantAdded.Raise(participant.Key);
}

void ChannelSession::RemoveParticipant(const std::string& key) {
    if (!FindParticipant(key)) {
        return;
    }
    // Raised while the participant is still in the map, so that handlers can look up who is
    // leaving, and without the lock, which that lookup takes.
    ParticipantBeforeRemoved.Raise(key);
    std::lock_guard lock(mutex_);
    participants_.erase(key);
    std::erase_if(sources_, [&](const auto& entry) { return entry.second == key; });
}

void ChannelSession::UpdateParticipant(const std::string& key, bool speaking,
                                       std::optional<double> energy) {
    bool speechChanged = false;
    bool energyChanged = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = participants_.find(key);
        if (found == participants_.end()) {
            return;
        }
        speechChanged = found->second.SpeechDetected != speaking;
        found->second.SpeechDetected = speaking;
        if (energy) {
            energyChanged = found->second.AudioEnergy != *energy;
            found->second.AudioEnergy = *energy;
        }
    }
    if (speechChanged) {
        ParticipantUpdated.Raise(key, "SpeechDetected");
    }
    if (energyChanged) {
        ParticipantUpdated.Raise(key, "AudioEnergy");
    }
}

// Takes the channel down on this side without telling the relay. The keys are collected first,
// since RemoveParticipant takes the lock and changes the map. The others leave before the own
// participant, and the states change after that. A second call finds nobody left and raises
// nothing.
void ChannelSession::Ended() {
    std::vector<std::string> others;
    std::optional<std::string> self;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, participant] : participants_) {
            if (participant.IsSelf) {
                self = key;
            } else {
                others.push_back(key);
            }
        }
    }
    for (const auto& key : others) {
        RemoveParticipant(key);
    }
    if (self) {
        RemoveParticipant(*self);
    }
    SetStates(ConnectionState::Disconnected, ConnectionState::Disconnected);
    // Last, so that nobody sees the channel gone while it is still being taken down.
    std::lock_guard lock(mutex_);
    transmitting_ = false;
}

Task<void> ChannelSession::Connect(bool audio, bool text, bool switchTransmission,
                                   std::string token) {
    auto self = shared_from_this();
    auto login = login_.lock();
    auto relay = login ? login->Relay() : nullptr;
    if (!login || !relay || login->State() != LoginState::LoggedIn) {
        throw protocol::ServiceError(protocol::ErrorCode::FailedPrecondition,
                                     "Log in to voice before joining a channel");
    }
    if (!audio && !text) {
        throw protocol::ServiceError(protocol::ErrorCode::BadRequest,
                                     "A channel is joined for audio, text or both");
    }
    if (ChannelState() != ConnectionState::Disconnected) {
        throw protocol::ServiceError(protocol::ErrorCode::FailedPrecondition,
                                     "Channel " + channel_.Name + " is connected or on its way");
    }
    {
        std::lock_guard lock(mutex_);
        // Remembered for Disconnect, which shows Disconnecting only for the parts that were
        // joined.
        wantAudio_ = audio;
        wantText_ = text;
    }
    // The microphone switches over as the join begins, so the channel shows as the one
    // being joined; it carries audio once connected.
    if (switchTransmission && audio) {
        for (const auto& each : login->ChannelSessions()) {
            std::lock_guard lock(each->mutex_);
            each->transmitting_ = each == self;
        }
    }
    const auto connecting = ConnectionState::Connecting;
    SetStates(audio ? connecting : ConnectionState::Disconnected,
              text ? connecting : ConnectionState::Disconnected);
    control::Join::Result joined;
    try {
        control::Join::Arguments join;
        join.Channel = channel_.Name;
        join.Token = std::move(token);
        join.Transmit = switchTransmission && audio;
        joined = co_await relay->Call<control::Join>(std::move(join));
    } catch (...) {
        {
            // Takes back the flag set before the join, so that a channel that was never entered
            // does not show as the transmitting one.
            std::lock_guard lock(mutex_);
            transmitting_ = false;
        }
        SetStates(ConnectionState::Disconnected, ConnectionState::Disconnected);
        throw;
    }
    for (const auto& each : joined.Participants) {
        Participant participant;
        participant.Key = participant.AccountName = each.UserId;
        participant.DisplayName = each.Name;
        // The reply lists everyone in the channel, this client included, and names the source
        // number it was given; the entry with that number is the own one. They are added before
        // the state becomes Connected, so a handler of that change finds the list filled.
        participant.IsSelf = each.Source == joined.Source;
        participant.ChannelName = channel_.Name;
        AddParticipant(participant, each.Source);
    }
    const auto connected = ConnectionState::Connected;
    SetStates(audio ? connected : ConnectionState::Disconnected,
              text ? connected : ConnectionState::Disconnected);
}

Task<void> ChannelSession::Disconnect() {
    auto self = shared_from_this();
    auto login = login_.lock();
    auto relay = login ? login->Relay() : nullptr;
    // Nothing to leave, so calling it twice does no harm. Otherwise Ended runs once the relay has
    // answered or the call has failed with a ServiceError.
    if (ChannelState() == ConnectionState::Disconnected) {
        co_return;
    }
    bool audio = false;
    bool text = false;
    {
        std::lock_guard lock(mutex_);
        audio = wantAudio_;
        text = wantText_;
    }
    SetStates(audio ? ConnectionState::Disconnecting : ConnectionState::Disconnected,
              text ? ConnectionState::Disconnecting : ConnectionState::Disconnected);
    if (relay) {
        try {
            control::Leave::Arguments leave;
            leave.Channel = channel_.Name;
            co_await relay->Call<control::Leave>(std::move(leave));
        } catch (const protocol::ServiceError&) {
            // The connection is gone: the relay has dropped the membership with it.
        }
    }
    Ended();
}

Task<void> ChannelSession::SendTextMessage(std::string message) {
    auto login = login_.lock();
    auto relay = login ? login->Relay() : nullptr;
    // The relay is null when the login is gone or never had one. A channel joined for audio alone
    // is refused here, as its text state stays Disconnected.
    if (!relay || TextState() != ConnectionState::Connected) {
        throw protocol::ServiceError(protocol::ErrorCode::FailedPrecondition,
                                     "Channel " + channel_.Name + " has no text");
    }
    control::Text::Arguments text;
    text.Channel = channel_.Name;
    text.Text = std::move(message);
    co_await relay->Call<control::Text>(std::move(text));
}

}  // namespace valskarn::voice
