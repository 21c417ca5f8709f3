#pragma once
// The game's one door to voice: logs the player in under their user id and name, joins the
// room's channel, tracks the login state, mutes the microphone, disconnects channels, and turns
// the voice client's notifications into a few events. One per device (see DeviceContext).
//
// Notifications arrive on the voice client's thread and the events are raised there; screens
// read LoginState and the channel states each frame instead of acting inside the events.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/DeviceContext.hpp"
#include "voice/Event.hpp"
#include "voice/VoiceClient.hpp"
#include "voice/VoiceTokenSource.hpp"
#include "voice/VoiceTypes.hpp"

namespace valskarn::voice {

struct VoiceSettings {
    // The relay, "host:port" (the server's voice-port); empty leaves voice unconfigured.
    std::string Server;
    std::string Domain = "valskarn";
    std::string TokenIssuer = "valskarn";
};

// Reading TransmittingSession after the client has gone.
class VoiceNullReference : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class VoiceManager {
public:
    // The device's manager, made (and started) on first use from the device's settings and
    // cloud functions unless one was installed. Every call returns the same manager.
    static std::shared_ptr<VoiceManager> Instance(DeviceContext& device);
    static std::shared_ptr<VoiceManager> Instance();
    // Installs a manager made by the app or a test as the device's one; starts it.
    static void Install(DeviceContext& device, std::shared_ptr<VoiceManager> manager);

    VoiceManager(DeviceContext& device, VoiceSettings settings, VoiceTokenSource tokens,
                 std::shared_ptr<VoiceClient> client);
    ~VoiceManager();
    VoiceManager(const VoiceManager&) = delete;
    VoiceManager& operator=(const VoiceManager&) = delete;

    // Checks the settings and (re)initialises the client.
    void Start();
    // Ends the client; called once when the app quits.
    void OnApplicationQuit();

    void Login(std::string uid, std::string displayName);
    void Logout();
    void JoinChannel(std::string channelName, ChannelType channelType,
                     ChatCapability chatCapability, bool switchTransmission,
                     std::optional<ChannelProperties> properties = std::nullopt,
                     std::function<void()> callback = nullptr);
    void DisconnectAllChannels();
    void Mute(bool mute);
    bool InputMuted() const;

    std::shared_ptr<ChannelSession> TransmittingSession() const;
    void SetTransmittingSession(const std::shared_ptr<ChannelSession>& channel);
    std::vector<std::shared_ptr<ChannelSession>> ActiveChannels() const;
    std::vector<std::string> AudioInputDevices() const;
    std::vector<std::string> AudioOutputDevices() const;
    // Whether there is a microphone the system lets voice use.
    AudioDeviceState MicrophoneState() const;
    void SendTextMessage(std::string messageToSend, std::optional<ChannelId> channel,
                         std::string applicationStanzaNamespace = {},
                         std::string applicationStanzaBody = {});

    std::shared_ptr<voice::LoginSession> LoginSession() const;
    std::atomic<voice::LoginState> LoginState{voice::LoginState::LoggedOut};

    Event<> OnUserLoggedInEvent;
    Event<> OnUserLoggedOutEvent;
    Event<std::string, ChannelId, Participant> OnParticipantAddedEvent;
    Event<std::string, ChannelId, Participant> OnParticipantRemovedEvent;
    Event<std::string, ChannelId, bool> OnSpeechDetectedEvent;
    Event<std::string, ChannelId, double> OnAudioEnergyChangedEvent;
    Event<std::string, ChannelTextMessage> OnTextMessageLogReceivedEvent;

    static constexpr std::string_view LogPrefix = "[Voice] ";

private:
    struct ChannelListeners {
        std::weak_ptr<ChannelSession> Channel;
        std::uint64_t Property = 0, Added = 0, Removed = 0, Updated = 0, Message = 0;
    };

    void OnLoginSessionPropertyChanged(const std::string& property);
    void OnChannelPropertyChanged(const std::shared_ptr<ChannelSession>& channel,
                                  const std::string& property);
    void OnParticipantAdded(const std::shared_ptr<ChannelSession>& channel, const std::string& key);
    void OnParticipantRemoved(const std::shared_ptr<ChannelSession>& channel,
                              const std::string& key);
    void OnParticipantValueUpdated(const std::shared_ptr<ChannelSession>& channel,
                                   const std::string& key, const std::string& property);
    void OnMessageLogRecieved(const ChannelTextMessage& message);
    // Logs the session in at `relay`, which hosts a channel to join.
    Task<void> FollowRelay(std::shared_ptr<voice::LoginSession> session, std::string relay);
    void Listen(const std::shared_ptr<ChannelSession>& channel);
    // Stops the listeners on this channel object, if they are the ones registered.
    void StopListening(const std::shared_ptr<ChannelSession>& channel);
    bool IsListening(const std::shared_ptr<ChannelSession>& channel) const;
    void Unsubscribe(const std::shared_ptr<ChannelSession>& channel);
    void StopListeningToLogin();
    // Notifications run on the voice thread: a fault there is logged, never thrown into it.
    void Guard(const std::function<void()>& handler);
    void Info(const std::string& line);
    void Error(const std::string& line);

    DeviceContext& device_;
    const VoiceSettings settings_;
    VoiceTokenSource tokens_;
    mutable std::mutex mutex_;
    std::shared_ptr<VoiceClient> _client;
    AccountId _accountId;
    std::shared_ptr<voice::LoginSession> loginSession_;
    std::uint64_t loginListener_ = 0;
    std::map<std::string, ChannelListeners> channelListeners_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace valskarn::voice
