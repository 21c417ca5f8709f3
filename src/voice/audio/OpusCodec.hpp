#pragma once
// Opus at the voice settings: wideband mono, 20 ms frames, about 24 kbit/s, tuned for speech.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "voice/audio/Audio.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace valskarn::voice {

inline constexpr int VoiceBitrate = 24000;

class VoiceEncoder {
public:
    VoiceEncoder();
    ~VoiceEncoder();
    VoiceEncoder(const VoiceEncoder&) = delete;
    VoiceEncoder& operator=(const VoiceEncoder&) = delete;
    // One frame of FrameSamples samples; throws on a frame of another size.
    std::vector<std::uint8_t> Encode(std::span<const std::int16_t> frame);

private:
    OpusEncoder* encoder_ = nullptr;
};

class VoiceDecoder {
public:
    VoiceDecoder();
    ~VoiceDecoder();
    VoiceDecoder(const VoiceDecoder&) = delete;
    VoiceDecoder& operator=(const VoiceDecoder&) = delete;
    // A received frame, or an empty span for a lost one (the decoder conceals it). A frame
    // that does not decode is concealed too.
    PcmFrame Decode(std::span<const std::uint8_t> opus);

private:
    OpusDecoder* decoder_ = nullptr;
};

}  // namespace valskarn::voice
