#pragma once
// Sealing of audio datagrams: AES-128-GCM under the session's key, the clear header as
// additional authenticated data, a 96-bit nonce of direction (4 bytes) and counter (8 bytes).
// A Sealer or an Opener keeps its key schedule between datagrams and is used by one thread at a
// time; its owner serialises access.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "protocol/voice/VoiceWire.hpp"

namespace valskarn::protocol::voice {

class Sealer {
public:
    explicit Sealer(const SessionKey& key);
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    // Writes the whole datagram into `out`, which holds at least SealOverheadBytes +
    // body.size(); returns its size.
    std::size_t Seal(const Header& header, std::span<const std::uint8_t> body,
                     std::span<std::uint8_t> out);
    std::vector<std::uint8_t> Seal(const Header& header, std::span<const std::uint8_t> body);

private:
    struct Cipher;
    std::unique_ptr<Cipher> cipher_;
};

class Opener {
public:
    explicit Opener(const SessionKey& key);
    ~Opener();
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

    // Decrypts the body of `datagram` (whose header is `header`) into `body`, which holds at
    // least datagram.size() - SealOverheadBytes; returns the body's size, or none when the tag
    // does not hold (another key, or any bit of header, body or tag changed).
    std::optional<std::size_t> Open(const Header& header, std::span<const std::uint8_t> datagram,
                                    std::span<std::uint8_t> body);

private:
    struct Cipher;
    std::unique_ptr<Cipher> cipher_;
};

// Which counters a receiver has taken: anything newer than the newest so far, or one of the
// last `Width` not yet seen (datagrams overtake each other a little on the way). Everything
// else is a replay. Feed it only counters of datagrams whose seal held.
class ReplayWindow {
public:
    static constexpr std::uint64_t Width = 64;
    // True, and remembered, for a counter not taken before and inside the window.
    bool Accept(std::uint64_t counter);

private:
    std::uint64_t newest_ = 0;
    std::uint64_t seen_ = 0;  // bit i: newest_ - i was taken
};

}  // namespace valskarn::protocol::voice
