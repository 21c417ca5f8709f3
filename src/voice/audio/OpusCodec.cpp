/*
 * Wraps one Opus encoder and one Opus decoder, each owning its library state from constructor to
 * destructor. Opus carries state from frame to frame, so each stream needs its own object, fed in
 * order. Encoding reports failure by throwing, while decoding always yields a full frame.
 */
#include "voice/audio/OpusCodec.hpp"

#include <opus/opus.h>

#include <stdexcept>
#include <string>

#include "protocol/voice/VoiceWire.hpp"

namespace valskarn::voice {

namespace wire = protocol::voice;

namespace {

std::runtime_error OpusFailure(const char* what, int code) {
    return std::runtime_error(std::string(what) + ": " + opus_strerror(code));
}

}  // namespace

VoiceEncoder::VoiceEncoder() {
    int error = OPUS_OK;
    encoder_ = opus_encoder_create(SampleRate, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || encoder_ == nullptr) {
        throw OpusFailure("The Opus encoder cannot start", error);
    }
    // At 24000 bit/s a 20 ms frame averages 480 bits, or 60 bytes.
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(VoiceBitrate));
    opus_encoder_ctl(encoder_, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
    opus_encoder_ctl(encoder_, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    // Loss is expected on the way: let the decoder recover from the next frame.
    opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(5));
}

VoiceEncoder::~VoiceEncoder() {
    opus_encoder_destroy(encoder_);
}

std::vector<std::uint8_t> VoiceEncoder::Encode(std::span<const std::int16_t> frame) {
    if (frame.size() != static_cast<std::size_t>(FrameSamples)) {
        throw std::invalid_argument("A voice frame holds " + std::to_string(FrameSamples) +
                                    " samples, not " + std::to_string(frame.size()));
    }
    // The buffer size is also the limit given to Opus, so no packet exceeds what
    // RelayConnection::SendAudio accepts.
    std::vector<std::uint8_t> out(wire::MaxOpusBytes);
    const auto size = opus_encode(encoder_, frame.data(), FrameSamples, out.data(),
                                  static_cast<opus_int32>(out.size()));
    if (size < 0) {
        throw OpusFailure("Opus could not encode a frame", size);
    }
    out.resize(static_cast<std::size_t>(size));
    return out;
}

VoiceDecoder::VoiceDecoder() {
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(SampleRate, 1, &error);
    if (error != OPUS_OK || decoder_ == nullptr) {
        throw OpusFailure("The Opus decoder cannot start", error);
    }
}

VoiceDecoder::~VoiceDecoder() {
    opus_decoder_destroy(decoder_);
}

PcmFrame VoiceDecoder::Decode(std::span<const std::uint8_t> opus) {
    PcmFrame frame(FrameSamples);
    // A null packet asks Opus to conceal 20 ms from what it decoded before. A packet holding only
    // 10 ms fills 160 samples and leaves the other 160 at zero.
    int samples = opus_decode(decoder_, opus.empty() ? nullptr : opus.data(),
                              static_cast<opus_int32>(opus.size()), frame.data(), FrameSamples, 0);
    // A damaged packet gets a second pass as a lost one. A packet longer than 20 ms ends up here
    // too, because it does not fit the frame.
    if (samples < 0 && !opus.empty()) {
        samples = opus_decode(decoder_, nullptr, 0, frame.data(), FrameSamples, 0);
    }
    // If concealment fails as well, the listener gets silence instead of a half-written frame.
    if (samples < 0) {
        std::fill(frame.begin(), frame.end(), 0);
    }
    return frame;
}

}  // namespace valskarn::voice
