/*
 * Measures the loudness of PCM frames, generates test sound, and provides the hand-fed input and
 * the recording output. The generators return frames of FrameSamples samples. Both device classes
 * guard their state with a mutex but run callbacks after releasing it.
 */
#include "voice/audio/Audio.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "protocol/voice/VoiceWire.hpp"

namespace valskarn::voice {

namespace wire = protocol::voice;

std::uint8_t LevelOf(std::span<const std::int16_t> frame) {
    if (frame.empty()) {
        return wire::SilentLevel;
    }
    double sum = 0;
    for (const auto sample : frame) {
        const double x = sample / 32768.0;
        sum += x * x;
    }
    // Root mean square on a scale where 1 is full scale. A frame filled with 3277 gives about 0.1,
    // and -20 * log10(0.1) makes that level 20.
    const double rms = std::sqrt(sum / static_cast<double>(frame.size()));
    // An all-zero frame must leave here, as the logarithm of 0 is not finite.
    if (rms <= 0) {
        return wire::SilentLevel;
    }
    const double dbov = -20.0 * std::log10(rms);
    return static_cast<std::uint8_t>(std::clamp(std::lround(dbov), 0L, 127L));
}

PcmFrame ToneFrame(double hertz, double amplitude, std::int64_t firstSample) {
    PcmFrame frame(FrameSamples);
    for (int i = 0; i < FrameSamples; ++i) {
        // Time counts from firstSample, so passing 0, then 320, then 640 gives frames that join
        // without a phase jump. An amplitude above 1 can push the product outside the 16-bit
        // range.
        const double t = static_cast<double>(firstSample + i) / SampleRate;
        frame[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
            std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * hertz * t)));
    }
    return frame;
}

PcmFrame SilentFrame() {
    return PcmFrame(FrameSamples, 0);
}

PcmFrame ImpulseFrame(int at) {
    auto frame = SilentFrame();
    // Positions outside the frame move to its nearest end: -5 becomes 0 and 500 becomes 319.
    frame[static_cast<std::size_t>(std::clamp(at, 0, FrameSamples - 1))] = 32767;
    return frame;
}

void GeneratedAudioInput::Start(std::function<void(std::span<const std::int16_t>)> onFrame) {
    std::lock_guard lock(mutex_);
    onFrame_ = std::move(onFrame);
}

void GeneratedAudioInput::Stop() {
    std::lock_guard lock(mutex_);
    onFrame_ = nullptr;
}

bool GeneratedAudioInput::Running() const {
    std::lock_guard lock(mutex_);
    return onFrame_ != nullptr;
}

void GeneratedAudioInput::Emit(std::span<const std::int16_t> frame) {
    std::function<void(std::span<const std::int16_t>)> deliver;
    {
        std::lock_guard lock(mutex_);
        // The copy lets the callback itself call Stop or Start, which would deadlock if mutex_
        // were still held.
        deliver = onFrame_;
    }
    if (deliver) {
        deliver(frame);
    }
}

void RecordingAudioOutput::Play(const std::string& channel, const std::string& userId,
                                std::span<const std::int16_t> frame) {
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        played_.push_back({channel, userId, PcmFrame(frame.begin(), frame.end())});
        // The frame is stored before the observer runs, so an observer that calls Frames or
        // CountFrom finds it there.
        observer = observer_;
    }
    if (observer) {
        observer();
    }
}

std::vector<RecordingAudioOutput::Played> RecordingAudioOutput::Frames() const {
    std::lock_guard lock(mutex_);
    return played_;
}

std::size_t RecordingAudioOutput::CountFrom(const std::string& userId) const {
    std::lock_guard lock(mutex_);
    // Counts the speaker's frames over all channels together.
    return static_cast<std::size_t>(std::count_if(
        played_.begin(), played_.end(), [&](const Played& p) { return p.UserId == userId; }));
}

void RecordingAudioOutput::OnPlayed(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

}  // namespace valskarn::voice
