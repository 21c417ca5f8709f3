#pragma once
// The voice relay's wire format, shared by the relay and the voice client (docs/voice.md).
// Control travels as newline-delimited JSON over TCP; audio as small binary UDP datagrams on
// the same port number. Integers are big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace valskarn::voice::wire {

inline constexpr std::uint8_t Magic = 0x56;  // 'V'
inline constexpr std::uint8_t Version = 1;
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

using SessionKey = std::array<std::uint8_t, 8>;

// Bind, BindAck and AudioUp name the session by its id and the secret handed out at login.
struct UpHeader {
    PacketType Type = PacketType::Bind;
    std::uint64_t Session = 0;
    SessionKey Key{};
};
inline constexpr std::size_t UpHeaderBytes = 3 + 8 + 8;
// AudioUp: header, sequence (4), level (1), Opus payload.
inline constexpr std::size_t AudioUpFixedBytes = UpHeaderBytes + 5;
// AudioDown: magic, version, type, source (4), sequence (4), level (1), Opus payload.
inline constexpr std::size_t AudioDownFixedBytes = 3 + 4 + 4 + 1;

struct AudioFrame {
    std::uint32_t Source = 0;  // AudioDown: the speaking participant's number in its channel
    std::uint32_t Sequence = 0;
    std::uint8_t Level = SilentLevel;
    std::span<const std::uint8_t> Opus;
};

namespace detail {
inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}
inline void Put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}
inline std::uint64_t Get(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = (v << 8) | in[at + static_cast<std::size_t>(i)];
    }
    return v;
}
inline void PutStart(std::vector<std::uint8_t>& out, PacketType type) {
    out.push_back(Magic);
    out.push_back(Version);
    out.push_back(static_cast<std::uint8_t>(type));
}
}  // namespace detail

inline std::vector<std::uint8_t> EncodeUp(const UpHeader& header,
                                          const AudioFrame* audio = nullptr) {
    std::vector<std::uint8_t> out;
    out.reserve(AudioUpFixedBytes + (audio ? audio->Opus.size() : 0));
    detail::PutStart(out, header.Type);
    detail::Put64(out, header.Session);
    out.insert(out.end(), header.Key.begin(), header.Key.end());
    if (audio != nullptr) {
        detail::Put32(out, audio->Sequence);
        out.push_back(audio->Level);
        out.insert(out.end(), audio->Opus.begin(), audio->Opus.end());
    }
    return out;
}

// The type of a datagram with a valid start, or none.
inline std::optional<PacketType> PeekType(std::span<const std::uint8_t> in) {
    if (in.size() < 3 || in[0] != Magic || in[1] != Version) {
        return std::nullopt;
    }
    const auto type = in[2];
    if (type < 1 || type > 4) {
        return std::nullopt;
    }
    return static_cast<PacketType>(type);
}

// An up packet (Bind, BindAck or AudioUp); `audio` is filled for AudioUp. None when malformed.
inline std::optional<UpHeader> DecodeUp(std::span<const std::uint8_t> in,
                                        AudioFrame* audio = nullptr) {
    const auto type = PeekType(in);
    if (!type || *type == PacketType::AudioDown || in.size() < UpHeaderBytes) {
        return std::nullopt;
    }
    UpHeader header;
    header.Type = *type;
    header.Session = detail::Get(in, 3, 8);
    for (std::size_t i = 0; i < header.Key.size(); ++i) {
        header.Key[i] = in[11 + i];
    }
    if (header.Type == PacketType::AudioUp) {
        if (in.size() <= AudioUpFixedBytes || in.size() > AudioUpFixedBytes + MaxOpusBytes ||
            in[UpHeaderBytes + 4] > SilentLevel) {
            return std::nullopt;
        }
        if (audio != nullptr) {
            audio->Sequence = static_cast<std::uint32_t>(detail::Get(in, UpHeaderBytes, 4));
            audio->Level = in[UpHeaderBytes + 4];
            audio->Opus = in.subspan(AudioUpFixedBytes);
        }
    } else if (in.size() != UpHeaderBytes) {
        return std::nullopt;
    }
    return header;
}

inline std::vector<std::uint8_t> EncodeDown(const AudioFrame& frame) {
    std::vector<std::uint8_t> out;
    out.reserve(AudioDownFixedBytes + frame.Opus.size());
    detail::PutStart(out, PacketType::AudioDown);
    detail::Put32(out, frame.Source);
    detail::Put32(out, frame.Sequence);
    out.push_back(frame.Level);
    out.insert(out.end(), frame.Opus.begin(), frame.Opus.end());
    return out;
}

inline std::optional<AudioFrame> DecodeDown(std::span<const std::uint8_t> in) {
    const auto type = PeekType(in);
    if (!type || *type != PacketType::AudioDown || in.size() <= AudioDownFixedBytes ||
        in.size() > AudioDownFixedBytes + MaxOpusBytes) {
        return std::nullopt;
    }
    AudioFrame frame;
    frame.Source = static_cast<std::uint32_t>(detail::Get(in, 3, 4));
    frame.Sequence = static_cast<std::uint32_t>(detail::Get(in, 7, 4));
    frame.Level = in[11];
    frame.Opus = in.subspan(AudioDownFixedBytes);
    return frame;
}

// Energy on 0 (silence) to 1 (full scale) for an audio level.
inline double EnergyOfLevel(std::uint8_t level) {
    return level >= SilentLevel ? 0.0 : 1.0 - static_cast<double>(level) / SilentLevel;
}

}  // namespace valskarn::voice::wire
