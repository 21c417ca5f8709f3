/*
 * Converts between a sound card's sample layout and mono voice frames, in both directions.
 * Captured bytes are decoded to mono, brought to the voice rate and cut into fixed frames by
 * CaptureFramer. For playback, PlaybackMixer converts each speaker's frames to the card's rate,
 * sums them on a shared timeline and encodes them when the card reads. Both constructors check the
 * format before building anything from it, because later steps divide by its rate and frame size.
 * The mixer guards its state with a mutex; CaptureFramer has none, so calls to Push must not
 * overlap.
 */
#include "voice/audio/DeviceAudio.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace valskarn::voice {

namespace {

std::int16_t Clamp16(std::int64_t value) {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
}

// Goes through memcpy because a sample's address in the byte buffer need not be aligned for T.
template <class T>
T Load(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <class T>
void Store(char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// Brings each format to the 16-bit range. Unsigned 8-bit is centred on 128, so 0 becomes -32768,
// 128 becomes 0 and 255 becomes 32512. Floats are clamped first, so anything above 1.0 gives
// 32767.
std::int32_t SampleAt(const char* at, SampleFormat format) {
    switch (format) {
        case SampleFormat::UInt8:
            return (static_cast<std::int32_t>(static_cast<unsigned char>(*at)) - 128) * 256;
        case SampleFormat::Int16:
            return Load<std::int16_t>(at);
        case SampleFormat::Int32:
            return Load<std::int32_t>(at) >> 16;
        case SampleFormat::Float:
            return static_cast<std::int32_t>(
                std::lround(std::clamp(Load<float>(at), -1.0F, 1.0F) * 32767.0F));
    }
    return 0;
}

void PutSample(char* at, std::int16_t sample, SampleFormat format) {
    switch (format) {
        case SampleFormat::UInt8:
            *at = static_cast<char>(static_cast<unsigned char>((sample >> 8) + 128));
            return;
        case SampleFormat::Int16:
            Store(at, sample);
            return;
        case SampleFormat::Int32:
            // The product fits: -32768 * 65536 is exactly the lowest 32-bit value.
            Store(at, static_cast<std::int32_t>(sample) * 65536);
            return;
        case SampleFormat::Float:
            Store(at, static_cast<float>(sample) / 32768.0F);
            return;
    }
}

}  // namespace

std::size_t DeviceFormat::BytesPerSample() const {
    switch (Format) {
        case SampleFormat::UInt8:
            return 1;
        case SampleFormat::Int16:
            return 2;
        case SampleFormat::Int32:
        case SampleFormat::Float:
            return 4;
    }
    return 2;
}

void DeviceFormat::Check() const {
    if (Rate < 8000 || Rate > 384000) {
        throw std::invalid_argument("A sound card rate of " + std::to_string(Rate) +
                                    " Hz cannot be used for voice");
    }
    if (Channels < 1 || Channels > 32) {
        throw std::invalid_argument("A sound card with " + std::to_string(Channels) +
                                    " channels cannot be used for voice");
    }
}

std::vector<std::int16_t> DecodeToMono(std::span<const char> bytes, const DeviceFormat& format) {
    const auto frameBytes = format.BytesPerFrame();
    const auto sampleBytes = format.BytesPerSample();
    const auto frames = bytes.size() / frameBytes;
    std::vector<std::int16_t> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const char* frame = bytes.data() + f * frameBytes;
        std::int64_t sum = 0;
        for (int c = 0; c < format.Channels; ++c) {
            sum += SampleAt(frame + static_cast<std::size_t>(c) * sampleBytes, format.Format);
        }
        // Averaging instead of summing keeps the level independent of the channel count: 1000 on
        // the left and 500 on the right give 750.
        mono[f] = Clamp16(sum / format.Channels);
    }
    return mono;
}

void EncodeFromMono(std::span<const std::int16_t> mono, const DeviceFormat& format,
                    std::span<char> out) {
    const auto frameBytes = format.BytesPerFrame();
    const auto sampleBytes = format.BytesPerSample();
    // The shorter side sets the count; bytes of out beyond it keep their old contents.
    const auto frames = std::min(mono.size(), out.size() / frameBytes);
    for (std::size_t f = 0; f < frames; ++f) {
        char* frame = out.data() + f * frameBytes;
        for (int c = 0; c < format.Channels; ++c) {
            PutSample(frame + static_cast<std::size_t>(c) * sampleBytes, mono[f], format.Format);
        }
    }
}

// ---------------------------------------------------------------- resampler

Resampler::Resampler(int fromRate, int toRate)
    : step_(static_cast<double>(fromRate) / static_cast<double>(toRate)),
      smoothing_(step_ >= 2 ? static_cast<std::size_t>(step_) : 1),
      window_(smoothing_, 0) {
    if (fromRate <= 0 || toRate <= 0) {
        throw std::invalid_argument("Sample rates must be positive");
    }
}

// Appends to out and carries its state into the next call. position_ counts input samples from
// last_ to the next output: from 48 to 16 kHz the step is 3, so after one output the next two
// inputs only bring position_ from 2 down to 0.
void Resampler::Process(std::span<const std::int16_t> in, std::vector<std::int16_t>& out) {
    out.reserve(out.size() + static_cast<std::size_t>(static_cast<double>(in.size()) / step_) + 2);
    for (const auto sample : in) {
        std::int32_t value = sample;
        if (smoothing_ > 1) {
            // A running sum: the oldest value leaves as the new one enters, so the cost per sample
            // does not grow with the window.
            windowSum_ += value - window_[windowAt_];
            window_[windowAt_] = value;
            windowAt_ = (windowAt_ + 1) % smoothing_;
            // Until the window has filled, average what it holds.
            seen_ = std::min(seen_ + 1, smoothing_);
            value = windowSum_ / static_cast<std::int32_t>(seen_);
        }
        // The first input only serves as the left end of the interpolation, so it gives no output
        // by itself.
        if (!haveLast_) {
            last_ = static_cast<std::int16_t>(value);
            haveLast_ = true;
            continue;
        }
        // Outputs that fall between the previous input and this one.
        while (position_ < 1.0) {
            // From 16 to 32 kHz the step is 0.5, so between inputs 100 and 200 this puts out 100,
            // then 150.
            out.push_back(Clamp16(std::lround(last_ + (value - last_) * position_)));
            position_ += step_;
        }
        position_ -= 1.0;
        last_ = static_cast<std::int16_t>(value);
    }
}

// ---------------------------------------------------------------- capture

CaptureFramer::CaptureFramer(DeviceFormat format)
    : format_((format.Check(), format)), resampler_(format.Rate, SampleRate) {}

void CaptureFramer::Push(std::span<const char> bytes, const FrameSink& onFrame) {
    partial_.insert(partial_.end(), bytes.begin(), bytes.end());
    const auto frameBytes = format_.BytesPerFrame();
    // With 16-bit stereo a device frame is 4 bytes, so 10 bytes in hand decode as 8 and leave 2
    // for the next call.
    const auto whole = partial_.size() - partial_.size() % frameBytes;
    const auto mono = DecodeToMono(std::span<const char>(partial_.data(), whole), format_);
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(whole));
    if (format_.Rate == SampleRate) {
        pending_.insert(pending_.end(), mono.begin(), mono.end());
    } else {
        resampler_.Process(mono, pending_);
    }
    std::size_t used = 0;
    while (pending_.size() - used >= static_cast<std::size_t>(FrameSamples)) {
        // The span points into pending_ and is valid only during the call; a sink that needs the
        // samples longer must copy them.
        onFrame(std::span<const std::int16_t>(pending_.data() + used, FrameSamples));
        used += FrameSamples;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

// ---------------------------------------------------------------- playback

namespace {

// Converts milliseconds to device frames: 20 ms at 48000 Hz is 960. Negative times count as 0.
std::uint64_t FramesOf(int ms, int rate) {
    return static_cast<std::uint64_t>(std::max(0, ms)) * static_cast<std::uint64_t>(rate) / 1000;
}

}  // namespace

PlaybackMixer::PlaybackMixer(DeviceFormat format, int leadMs, int maxAheadMs)
    : format_((format.Check(), format)),
      lead_(FramesOf(leadMs, format.Rate)),
      maxAhead_(std::max(FramesOf(maxAheadMs, format.Rate), lead_ + FramesOf(20, format.Rate))) {}

void PlaybackMixer::Add(const std::string& speaker, std::span<const std::int16_t> frame) {
    std::lock_guard lock(mutex_);
    auto& stream = speakers_.try_emplace(speaker, format_.Rate).first->second;
    // The scratch buffer is shared by all speakers under the lock, and Process appends, so old
    // samples must go first.
    converted_.clear();
    if (format_.Rate == SampleRate) {
        converted_.assign(frame.begin(), frame.end());
    } else {
        stream.Converter.Process(frame, converted_);
    }
    if (stream.Cursor <= readAt_) {
        // New, or back after a pause: start a little ahead of the card.
        stream.Cursor = readAt_ + lead_;
    }
    // At 16 kHz with the default limits and no reads, a speaker starts at 320 and five frames
    // reach 1920; the sixth is dropped. The cursor stays put on a drop, so frames fit again once
    // Read has moved on.
    if (stream.Cursor + converted_.size() > readAt_ + maxAhead_) {
        ++dropped_;
        return;
    }
    const auto offset = static_cast<std::size_t>(stream.Cursor - readAt_);
    if (mix_.size() < offset + converted_.size()) {
        mix_.resize(offset + converted_.size(), 0);
    }
    for (std::size_t i = 0; i < converted_.size(); ++i) {
        // The timeline holds 32-bit sums, so overlapping speakers can exceed 16 bits here; Read
        // clamps the total.
        mix_[offset + i] += converted_[i];
    }
    stream.Cursor += converted_.size();
}

std::size_t PlaybackMixer::Read(std::span<char> out) {
    const auto frames = out.size() / format_.BytesPerFrame();
    std::vector<std::int16_t> mono(frames, 0);
    {
        std::lock_guard lock(mutex_);
        const auto take = std::min(frames, mix_.size());
        for (std::size_t i = 0; i < take; ++i) {
            mono[i] = Clamp16(mix_.front());
            mix_.pop_front();
        }
        // Advances by the full request even when mix_ ran short. The timeline thus follows the
        // card, and the front of mix_ still belongs to readAt_, which the offset in Add relies on.
        readAt_ += frames;
    }
    // Encoding needs only the local copy, so it runs unlocked and does not hold up Add.
    EncodeFromMono(mono, format_, out);
    return frames * format_.BytesPerFrame();
}

std::uint64_t PlaybackMixer::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace valskarn::voice
