#pragma once
// Voice audio: 20 ms frames of 16-bit mono PCM at 16 kHz (wideband), and the device sides that
// capture and play them. Real devices (Qt Multimedia) and generated sound for tests and the
// bench implement the same two interfaces.

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace valskarn::voice {

inline constexpr int SampleRate = 16000;
inline constexpr int FrameSamples = SampleRate / 50;  // 20 ms
using PcmFrame = std::vector<std::int16_t>;

// Whether a device can be used: a microphone may be absent, or the system may refuse it (no
// permission, or another program holds it).
enum class AudioDeviceState { Ready, Missing, Blocked };

// Where captured frames come from. Start hands each 20 ms frame to `onFrame`, on whatever
// thread the device captures on, until Stop returns.
class AudioInput {
public:
    virtual ~AudioInput() = default;
    virtual std::string Name() const = 0;
    virtual AudioDeviceState State() const { return AudioDeviceState::Ready; }
    virtual void Start(std::function<void(std::span<const std::int16_t>)> onFrame) = 0;
    virtual void Stop() = 0;
};

// Where decoded frames of other participants go, one stream per speaker.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    virtual std::string Name() const = 0;
    virtual void Play(const std::string& channel, const std::string& userId,
                      std::span<const std::int16_t> frame) = 0;
};

// The frame's level as -dBov, 0 (full scale) to 127 (silence), as the relay expects it.
std::uint8_t LevelOf(std::span<const std::int16_t> frame);

// Generated sound.
PcmFrame ToneFrame(double hertz, double amplitude, std::int64_t firstSample);
PcmFrame SilentFrame();
// Silence with one full-scale sample at `at`.
PcmFrame ImpulseFrame(int at = 0);

// An input the test or bench feeds by hand with Emit; Emit before Start is dropped.
class GeneratedAudioInput : public AudioInput {
public:
    std::string Name() const override { return "generated"; }
    void Start(std::function<void(std::span<const std::int16_t>)> onFrame) override;
    void Stop() override;
    void Emit(std::span<const std::int16_t> frame);
    bool Running() const;

private:
    mutable std::mutex mutex_;
    std::function<void(std::span<const std::int16_t>)> onFrame_;
};

// Keeps what was played, per speaker; safe to read from any thread.
class RecordingAudioOutput : public AudioOutput {
public:
    struct Played {
        std::string Channel;
        std::string UserId;
        PcmFrame Frame;
    };
    std::string Name() const override { return "recording"; }
    void Play(const std::string& channel, const std::string& userId,
              std::span<const std::int16_t> frame) override;
    std::vector<Played> Frames() const;
    std::size_t CountFrom(const std::string& userId) const;
    // Calls `observer` after every played frame (e.g. to wake a waiting test).
    void OnPlayed(std::function<void()> observer);

private:
    mutable std::mutex mutex_;
    std::vector<Played> played_;
    std::function<void()> observer_;
};

}  // namespace valskarn::voice
