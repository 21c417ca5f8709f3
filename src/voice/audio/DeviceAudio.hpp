#pragma once
// Between a sound card and the voice path: sound cards capture and play in their own format
// (rate, channels, sample type), the voice path works in 20 ms mono frames at SampleRate. These
// pieces convert both ways and know nothing of any audio library, so the device adapters stay
// thin.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "voice/audio/Audio.hpp"

namespace valskarn::voice {

enum class SampleFormat { UInt8, Int16, Int32, Float };

// Interleaved samples in native byte order.
struct DeviceFormat {
    int Rate = SampleRate;
    int Channels = 1;
    SampleFormat Format = SampleFormat::Int16;

    std::size_t BytesPerSample() const;
    std::size_t BytesPerFrame() const {
        return BytesPerSample() * static_cast<std::size_t>(Channels);
    }
    // Throws std::invalid_argument for a rate or channel count no sound card has.
    void Check() const;
};

// Whole device frames of `bytes` as mono 16-bit samples (channels averaged); a trailing partial
// frame is ignored.
std::vector<std::int16_t> DecodeToMono(std::span<const char> bytes, const DeviceFormat& format);
// Mono samples written out as device frames (the sample copied to every channel).
void EncodeFromMono(std::span<const std::int16_t> mono, const DeviceFormat& format,
                    std::span<char> out);

// A streaming rate converter for speech: linear interpolation, with a short moving average in
// front when lowering the rate so that what cannot be kept does not fold back as noise. Keeps
// its phase from one call to the next, so chunks of any size join without clicks.
class Resampler {
public:
    Resampler(int fromRate, int toRate);
    void Process(std::span<const std::int16_t> in, std::vector<std::int16_t>& out);

private:
    double step_;  // input samples per output sample
    std::size_t smoothing_;
    std::vector<std::int32_t> window_;  // the last `smoothing_` inputs, for the moving average
    std::size_t windowAt_ = 0;
    std::int32_t windowSum_ = 0;
    std::size_t seen_ = 0;
    double position_ = 0;  // of the next output, counted from `last_`
    std::int16_t last_ = 0;
    bool haveLast_ = false;
};

// Captured device bytes in, 20 ms voice frames out. A chunk may end anywhere, even inside a
// sample: the rest waits for the next chunk.
class CaptureFramer {
public:
    using FrameSink = std::function<void(std::span<const std::int16_t>)>;
    explicit CaptureFramer(DeviceFormat format);
    void Push(std::span<const char> bytes, const FrameSink& onFrame);

private:
    DeviceFormat format_;
    Resampler resampler_;
    std::vector<char> partial_;
    std::vector<std::int16_t> pending_;
};

// Decoded frames of every speaker in, device bytes out. Each speaker's frames follow one
// another on a shared timeline that the sound card reads at its own pace; speakers who talk at
// the same time are summed. A speaker starts `leadMs` ahead of the card, so that frames arriving
// a little late still find their place; one who runs further than `maxAheadMs` ahead (the card's
// clock is slower, or it stopped reading) loses frames rather than adding delay. Add and Read
// may run on different threads.
class PlaybackMixer {
public:
    explicit PlaybackMixer(DeviceFormat format, int leadMs = 20, int maxAheadMs = 120);
    void Add(const std::string& speaker, std::span<const std::int16_t> frame);
    // Fills `out` with whole device frames, silence where nobody speaks; returns the bytes
    // written (all of `out` but a trailing partial frame).
    std::size_t Read(std::span<char> out);
    std::uint64_t Dropped() const;
    const DeviceFormat& Format() const { return format_; }

private:
    struct Speaker {
        explicit Speaker(int toRate) : Converter(SampleRate, toRate) {}
        Resampler Converter;
        std::uint64_t Cursor = 0;  // where its next sample goes on the timeline
    };
    const DeviceFormat format_;
    const std::uint64_t lead_;      // in device frames
    const std::uint64_t maxAhead_;  // in device frames
    mutable std::mutex mutex_;
    std::map<std::string, Speaker> speakers_;
    std::deque<std::int32_t> mix_;  // the timeline from `readAt_` on
    std::uint64_t readAt_ = 0;
    std::uint64_t dropped_ = 0;
    std::vector<std::int16_t> converted_;
};

}  // namespace valskarn::voice
