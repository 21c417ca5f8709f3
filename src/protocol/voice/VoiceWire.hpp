#pragma once
// The voice relay's wire format, shared by the relay and the voice client (docs/voice.md).
// Control travels as newline-delimited JSON over TCP; audio as small binary UDP datagrams on
// the same port number, each sealed with AES-128-GCM under the session's key (VoiceSeal.hpp).
// Integers are big-endian.
//
// Every datagram: a clear header (magic, version, type, session, counter) that the seal
// authenticates, the body encrypted, then the 16-byte tag.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace valskarn::protocol::voice {

inline constexpr std::uint8_t Magic = 0x56;  // 'V'
inline constexpr std::uint8_t Version = 2;
// The longest control line either side accepts, newline excluded.
inline constexpr std::size_t MaxControlLine = 4096;
// Opus at about 24 kbit/s fills 60 bytes per 20 ms; this leaves room for bursts, no more.
inline constexpr std::size_t MaxOpusBytes = 400;
// Audio level of a frame as -dBov, 0 (loudest) to 127 (silence).
inline constexpr std::uint8_t SilentLevel = 127;

enum class PacketType : std::uint8_t {
    Bind = 1,       // client → relay: tie this address to a signed-in session
    BindAck = 2,    // relay → client
    AudioUp = 3,    // client → relay: one Opus frame of the session's transmitting channel
    AudioDown = 4,  // relay → client: one Opus frame of another member
};

// Each direction counts its own datagrams under the session's key; the direction is part of
// the nonce, so the two counters never give the same nonce.
enum class Direction : std::uint8_t { Up = 1, Down = 2 };

inline Direction DirectionOf(PacketType type) {
    return type == PacketType::Bind || type == PacketType::AudioUp ? Direction::Up
                                                                   : Direction::Down;
}

// The AES-128 key of one session, handed out over the control connection only.
using SessionKey = std::array<std::uint8_t, 16>;

struct Header {
    PacketType Type = PacketType::Bind;
    std::uint64_t Session = 0;
    // 1, 2, 3, ... per direction; never repeats under one key.
    std::uint64_t Counter = 0;
};
inline constexpr std::size_t HeaderBytes = 3 + 8 + 8;
inline constexpr std::size_t TagBytes = 16;
inline constexpr std::size_t SealOverheadBytes = HeaderBytes + TagBytes;
// AudioUp body: sequence (4), level (1), Opus. AudioDown body: source (4), then the same.
inline constexpr std::size_t AudioUpBodyBytes = 4 + 1;
inline constexpr std::size_t AudioDownBodyBytes = 4 + 4 + 1;
// Whole datagrams without their Opus payload.
inline constexpr std::size_t AudioUpFixedBytes = SealOverheadBytes + AudioUpBodyBytes;
inline constexpr std::size_t AudioDownFixedBytes = SealOverheadBytes + AudioDownBodyBytes;
inline constexpr std::size_t MaxDatagramBytes = AudioDownFixedBytes + MaxOpusBytes;

struct AudioFrame {
    std::uint32_t Source = 0;  // AudioDown: the speaking participant's number in its channel
    std::uint32_t Sequence = 0;
    std::uint8_t Level = SilentLevel;
    std::span<const std::uint8_t> Opus;
};

namespace detail {
inline void Put(std::uint8_t* out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}
inline std::uint64_t Get(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = (v << 8) | in[at + static_cast<std::size_t>(i)];
    }
    return v;
}
}  // namespace detail

inline void EncodeHeader(const Header& header, std::span<std::uint8_t, HeaderBytes> out) {
    out[0] = Magic;
    out[1] = Version;
    out[2] = static_cast<std::uint8_t>(header.Type);
    detail::Put(out.data() + 3, header.Session, 8);
    detail::Put(out.data() + 11, header.Counter, 8);
}

// The clear header of a datagram of plausible size, or none. Nothing in it is trusted before
// the seal has been checked.
inline std::optional<Header> DecodeHeader(std::span<const std::uint8_t> in) {
    if (in.size() < SealOverheadBytes || in.size() > MaxDatagramBytes || in[0] != Magic ||
        in[1] != Version || in[2] < 1 || in[2] > 4) {
        return std::nullopt;
    }
    Header header;
    header.Type = static_cast<PacketType>(in[2]);
    header.Session = detail::Get(in, 3, 8);
    header.Counter = detail::Get(in, 11, 8);
    return header;
}

inline std::vector<std::uint8_t> EncodeAudioUpBody(const AudioFrame& frame) {
    std::vector<std::uint8_t> out(AudioUpBodyBytes);
    detail::Put(out.data(), frame.Sequence, 4);
    out[4] = frame.Level;
    out.insert(out.end(), frame.Opus.begin(), frame.Opus.end());
    return out;
}

inline std::vector<std::uint8_t> EncodeAudioDownBody(const AudioFrame& frame) {
    std::vector<std::uint8_t> out(AudioDownBodyBytes);
    detail::Put(out.data(), frame.Source, 4);
    detail::Put(out.data() + 4, frame.Sequence, 4);
    out[8] = frame.Level;
    out.insert(out.end(), frame.Opus.begin(), frame.Opus.end());
    return out;
}

namespace detail {
inline std::optional<AudioFrame> DecodeAudioAt(std::span<const std::uint8_t> body, std::size_t at) {
    if (body.size() <= at + AudioUpBodyBytes ||
        body.size() > at + AudioUpBodyBytes + MaxOpusBytes || body[at + 4] > SilentLevel) {
        return std::nullopt;
    }
    AudioFrame frame;
    frame.Sequence = static_cast<std::uint32_t>(Get(body, at, 4));
    frame.Level = body[at + 4];
    frame.Opus = body.subspan(at + AudioUpBodyBytes);
    return frame;
}
}  // namespace detail

// Bodies once opened; `Opus` points into `body`. None when malformed.
inline std::optional<AudioFrame> DecodeAudioUpBody(std::span<const std::uint8_t> body) {
    return detail::DecodeAudioAt(body, 0);
}

inline std::optional<AudioFrame> DecodeAudioDownBody(std::span<const std::uint8_t> body) {
    if (body.size() < 4) {
        return std::nullopt;
    }
    auto frame = detail::DecodeAudioAt(body, 4);
    if (frame) {
        frame->Source = static_cast<std::uint32_t>(detail::Get(body, 0, 4));
    }
    return frame;
}

// Energy on 0 (silence) to 1 (full scale) for an audio level.
inline double EnergyOfLevel(std::uint8_t level) {
    return level >= SilentLevel ? 0.0 : 1.0 - static_cast<double>(level) / SilentLevel;
}

}  // namespace valskarn::protocol::voice
