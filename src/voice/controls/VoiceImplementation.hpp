#pragma once
// The voice controls of the table screen: a speaker control that joins and leaves the room's
// voice channel, a microphone control that mutes and unmutes, and a status line in the player's
// language. Logs in one second after the screen opens and joins the channel named after the
// room id. The elements it drives (by name) are listed below; the table's scene carries them.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/Color.hpp"
#include "engine/Controller.hpp"
#include "voice/VoiceManager.hpp"

namespace valskarn::voice {

// What the controls need of the room service.
struct VoiceSeat {
    std::string roomId;
    std::string userId;
    std::string playerName;
};

// The last two replace "connected" while the player hears the others but cannot be heard.
enum class VoiceStatus {
    Connecting,
    Connected,
    Disconnected,
    Disconnecting,
    NoMicrophone,
    MicrophoneBlocked
};

// The status line's text for a language code; English for any code not in the table.
std::string_view VoiceStatusText(std::string_view lang, VoiceStatus status);
// The status line's colour.
engine::Color VoiceStatusColor(VoiceStatus status);

class VoiceImplementation : public engine::Controller {
public:
    // Element names in the scene.
    static constexpr std::string_view SpeakerButton = "buttonchatSound";
    static constexpr std::string_view MicButton = "buttonchatMic";
    static constexpr std::string_view StatusText = "voiceStatus";
    // Pictures (assets/pictures) of the two controls.
    static constexpr std::string_view chatSoundOnImage = "voice-speaker-on";
    static constexpr std::string_view chatSoundOffImage = "voice-speaker-off";
    static constexpr std::string_view chatMicOnImage = "voice-mic-on";
    static constexpr std::string_view chatMicOffImage = "voice-mic-off";
    static constexpr double LoginDelaySeconds = 1.0;

    using SeatSource = std::function<VoiceSeat()>;
    using LocaleSource = std::function<std::string()>;  // may throw: "en" is kept then
    // Told on the main thread when a player of the room's channel starts or stops talking.
    using SpeakingSink = std::function<void(const std::string& userId, bool speaking)>;

    // Defaults: the device's RoomOperation, VoiceManager and stored "selected-locale".
    VoiceImplementation(engine::Engine& engine, SeatSource roomOperation = nullptr,
                        std::shared_ptr<VoiceManager> voiceManager = nullptr,
                        LocaleSource selectedLocale = nullptr, SpeakingSink onSpeaking = nullptr);
    ~VoiceImplementation() override;

    void Start() override;
    void Update() override;
    void OnDestroy() override;

    void InitVoice();
    void onLoggedIn();
    void onLoggedOut();
    void ChatSoundHandler();
    void MicHandler();

    bool isChatSoundOn() const { return isChatSoundOn_.load(); }
    const std::string& lang() const { return lang_; }

private:
    void JoinRoomChannel(std::function<void()> onJoined);
    void ShowStatus(VoiceStatus status);
    // Sets the speaker picture now on the main thread, or from the next frame elsewhere.
    void SetSpeakerPicture(bool on);
    void OnMainThread(std::function<void()> action);
    void ListenToSpeech();
    // The microphone control and status line when connected: a missing or refused microphone
    // leaves the player listening only.
    void ShowConnected();

    SeatSource roomOperation_;
    std::shared_ptr<VoiceManager> voiceManager;
    LocaleSource selectedLocale_;
    SpeakingSink onSpeaking_;
    std::string lang_ = "en";
    std::atomic<bool> isChatSoundOn_{false};
    engine::Element* buttonchatSound = nullptr;
    engine::Element* buttonchatMic = nullptr;
    engine::Element* voiceStatus = nullptr;
    std::uint64_t loggedInHandler_ = 0;
    std::uint64_t loggedOutHandler_ = 0;
    std::uint64_t speechHandler_ = 0;
    std::uint64_t removedHandler_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Whether the record-audio permission is granted, and a way to ask for it.
class RecordAudioPermission {
public:
    static constexpr std::string_view Android = "android.permission.RECORD_AUDIO";
    virtual ~RecordAudioPermission() = default;
    virtual bool Granted(std::string_view permission) const = 0;
    virtual void Request(std::string_view permission) = 0;
};

// Desktop systems let any program open the microphone.
class NoRecordAudioPermissionNeeded : public RecordAudioPermission {
public:
    bool Granted(std::string_view) const override { return true; }
    void Request(std::string_view) override {}
};

// Asks for the microphone permission when its screen opens; nothing waits for the answer.
class MicPermission : public engine::Controller {
public:
    MicPermission(engine::Engine& engine, std::shared_ptr<RecordAudioPermission> permission);
    void Start() override;

private:
    std::shared_ptr<RecordAudioPermission> permission_;
};

}  // namespace valskarn::voice
