#pragma once
// The sound card through Qt Multimedia, behind the voice client's AudioInput and AudioOutput.
// Both adapters keep their Qt objects on the thread that made them, which must run a Qt event
// loop (the app's main thread); Start, Stop and Play may be called from any thread. The card
// works in its own format: CaptureFramer and PlaybackMixer convert to and from voice frames.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "voice/audio/Audio.hpp"
#include "voice/audio/DeviceAudio.hpp"

class QObject;

namespace valskarn::voice {

class QtAudioInput : public AudioInput {
public:
    // The system's default microphone; none there leaves the input Missing.
    QtAudioInput();
    ~QtAudioInput() override;
    QtAudioInput(const QtAudioInput&) = delete;
    QtAudioInput& operator=(const QtAudioInput&) = delete;

    std::string Name() const override;
    AudioDeviceState State() const override { return state_->load(); }
    void Start(std::function<void(std::span<const std::int16_t>)> onFrame) override;
    void Stop() override;

    struct Qt;

private:
    // Shared with the Qt side, which learns of a refusal only once it opens the device.
    std::shared_ptr<std::atomic<AudioDeviceState>> state_ =
        std::make_shared<std::atomic<AudioDeviceState>>(AudioDeviceState::Missing);
    std::unique_ptr<Qt> qt_;
    std::string name_;
};

class QtAudioOutput : public AudioOutput {
public:
    // The system's default speaker; none there plays nothing.
    QtAudioOutput();
    ~QtAudioOutput() override;
    QtAudioOutput(const QtAudioOutput&) = delete;
    QtAudioOutput& operator=(const QtAudioOutput&) = delete;

    std::string Name() const override;
    AudioDeviceState State() const { return state_.load(); }
    // Opens the card on the first frame, so that a player who never hears anyone holds no device.
    void Play(const std::string& channel, const std::string& userId,
              std::span<const std::int16_t> frame) override;

    struct Qt;

private:
    std::unique_ptr<Qt> qt_;
    std::string name_;
    std::atomic<AudioDeviceState> state_{AudioDeviceState::Missing};
    std::atomic<bool> opened_{false};
};

}  // namespace valskarn::voice
