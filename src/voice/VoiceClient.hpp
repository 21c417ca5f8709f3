#pragma once
// Our voice service client: login sessions at the relay, their channels with participants and
// text, and the audio path (capture → Opus → relay → jitter buffer → Opus → playback). The
// notifications (property changes, participants, messages) arrive on the client's voice
// thread. The client never holds a signing key: every token comes from the server.

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Task.hpp"
#include "voice/Event.hpp"
#include "voice/VoiceTypes.hpp"
#include "voice/audio/Audio.hpp"
#include "voice/client/RelayConnection.hpp"

namespace valskarn::voice {

class LoginSession;
class ChannelSession;

struct VoiceClientOptions {
    std::shared_ptr<AudioInput> Input;    // none: nothing is captured
    std::shared_ptr<AudioOutput> Output;  // none: nothing is played
    RelayTls Tls;                         // of the control connection
};

class VoiceClient {
public:
    explicit VoiceClient(VoiceClientOptions options = {});
    ~VoiceClient();
    VoiceClient(const VoiceClient&) = delete;
    VoiceClient& operator=(const VoiceClient&) = delete;

    // Starts the voice thread; Uninitialize logs every session out and joins it.
    void Initialize();
    void Uninitialize();
    bool IsInitialized() const;

    // The one login session of `account` (made on first use). Throws when not initialised.
    std::shared_ptr<LoginSession> GetLoginSession(const AccountId& account);
    std::vector<std::shared_ptr<LoginSession>> LoginSessions() const;

    // The mute flag of the input devices: a muted microphone sends nothing, and the relay is
    // told to drop whatever might still come.
    void SetInputMuted(bool muted);
    bool InputMuted() const;
    std::vector<std::string> AudioInputDevices() const;
    // Missing when the client was made without a microphone.
    AudioDeviceState InputState() const;
    std::vector<std::string> AudioOutputDevices() const;

private:
    friend class LoginSession;
    VoiceClientOptions options_;
    mutable std::mutex mutex_;
    std::unique_ptr<VoiceIo> io_;
    std::vector<std::shared_ptr<LoginSession>> logins_;
    bool muted_ = false;
};

class LoginSession : public std::enable_shared_from_this<LoginSession> {
public:
    LoginSession(VoiceClient& client, VoiceIo& io, AccountId account);
    ~LoginSession();

    const AccountId& Account() const { return account_; }
    LoginState State() const;
    // Raised with the property's name ("State") on the voice thread.
    Event<std::string> PropertyChanged;

    // Connects to the relay at `server` ("host:port") and logs in with a login token.
    Task<void> BeginLogin(std::string server, std::string token);
    // Logs in at the relay `server` instead, staying logged in: the channel to join is hosted
    // there. The channels joined at the old relay end. Nothing happens when already there;
    // when the new relay cannot be reached the login ends, as when a relay is lost.
    Task<void> MoveTo(std::string server, std::string token);
    // The relay logged in at (or being logged in at).
    std::string Server() const;
    Task<void> Logout();

    std::shared_ptr<ChannelSession> GetChannelSession(const ChannelId& channel);
    std::vector<std::shared_ptr<ChannelSession>> ChannelSessions() const;
    // Forgets this channel object (a newer one of the same name stays).
    void DeleteChannelSession(const std::shared_ptr<ChannelSession>& channel);
    // Only `channel` carries this login's microphone from now on.
    void SetTransmissionToSingleChannel(const std::shared_ptr<ChannelSession>& channel);

private:
    friend class ChannelSession;
    friend class VoiceClient;
    struct Audio;

    void SetState(LoginState state);
    void OnEvent(const boost::json::object& event);
    void OnRelayClosed();
    void OnCaptured(std::span<const std::int16_t> frame);
    // A fresh connection that replaces the current one; what older ones deliver is ignored.
    std::shared_ptr<RelayConnection> NewRelay(std::string server);
    bool IsCurrent(std::uint64_t generation) const;
    Task<void> LogInAt(std::shared_ptr<RelayConnection> relay, std::string server,
                       std::string token);
    void StartCapture();
    void SchedulePlayout();
    void PlayoutStep();
    void SendMute(bool muted);
    std::shared_ptr<ChannelSession> FindChannel(const std::string& name) const;
    std::shared_ptr<RelayConnection> Relay() const;

    VoiceClient& client_;
    VoiceIo& io_;
    const AccountId account_;
    mutable std::mutex mutex_;
    LoginState state_ = LoginState::LoggedOut;
    std::shared_ptr<RelayConnection> relay_;
    std::string server_;
    std::uint64_t generation_ = 0;  // of relay_
    std::chrono::steady_clock::time_point playoutAt_{};  // the next playout step's
    std::map<std::string, std::shared_ptr<ChannelSession>> channels_;
    std::unique_ptr<Audio> audio_;
};

class ChannelSession : public std::enable_shared_from_this<ChannelSession> {
public:
    ChannelSession(std::weak_ptr<LoginSession> login, ChannelId channel);

    const ChannelId& Channel() const { return channel_; }
    ConnectionState AudioState() const;
    ConnectionState TextState() const;
    ConnectionState ChannelState() const;
    bool IsTransmitting() const;
    std::map<std::string, Participant> Participants() const;
    std::optional<Participant> FindParticipant(const std::string& key) const;

    // Raised on the voice thread.
    Event<std::string> PropertyChanged;                  // "AudioState", "TextState", ...
    Event<std::string> ParticipantAdded;                 // key
    Event<std::string> ParticipantBeforeRemoved;         // key, still in Participants()
    Event<std::string, std::string> ParticipantUpdated;  // key, property
    Event<ChannelTextMessage> MessageLogAdded;

    // Joins the relay's channel with a channel token.
    Task<void> Connect(bool audio, bool text, bool switchTransmission, std::string token);
    Task<void> Disconnect();
    Task<void> SendTextMessage(std::string message);

private:
    friend class LoginSession;
    void SetStates(ConnectionState audio, ConnectionState text);
    // The relay ended the membership (left, kicked, connection gone).
    void Ended();
    void AddParticipant(const Participant& participant, std::uint32_t source);
    void RemoveParticipant(const std::string& key);
    void UpdateParticipant(const std::string& key, bool speaking, std::optional<double> energy);
    std::optional<std::string> KeyOfSource(std::uint32_t source) const;

    std::weak_ptr<LoginSession> login_;
    const ChannelId channel_;
    mutable std::mutex mutex_;
    ConnectionState audio_ = ConnectionState::Disconnected;
    ConnectionState text_ = ConnectionState::Disconnected;
    bool wantAudio_ = false;
    bool wantText_ = false;
    bool transmitting_ = false;
    std::map<std::string, Participant> participants_;
    std::map<std::uint32_t, std::string> sources_;
};

}  // namespace valskarn::voice
