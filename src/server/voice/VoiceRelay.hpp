#pragma once
// The voice relay: one channel per room, joined only by signed-in players of that room. Each
// client holds a TCP control connection (login, join, leave, mute, text; participant, speech,
// energy and text events) and sends its Opus frames by UDP to the same port; the relay
// forwards every frame to the other members of the sender's transmitting channel. Audio never
// queues in the relay: a datagram the socket cannot take at once is dropped and counted, so a
// slow receiver costs nothing but its own frames. See docs/voice.md.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/Functions.hpp"
#include "server/Backend.hpp"
#include "server/voice/VoiceChannels.hpp"
#include "server/voice/VoiceTokens.hpp"

namespace valskarn::server::voice {

struct VoiceRelayOptions {
    std::string ListenAddress = "127.0.0.1";
    // TCP control and UDP audio share this port number; 0 picks a free one.
    std::uint16_t Port = 7351;
    // "host:port" at which clients (and so other nodes' clients) reach this relay; empty: the
    // listen address (the loopback when listening on every address) and the bound port.
    std::string AdvertisedAddress;
    // Audio threads, with two UDP sockets each on the port (one when there is one thread);
    // valskarn-server's default (voice-threads), so that the bench measures what it runs.
    int Threads = 6;
    // Threads of the control connections and the speech and energy timer.
    int ControlThreads = 2;
    // Kernel buffers of each UDP socket (the system may grant less).
    int UdpBufferBytes = 4 << 20;
    // Frames a session may send per second on average (a speaker sends 50) and at once.
    double MaxFramesPerSecond = 100;
    double FrameBurst = 50;
    // Control bytes waiting for a slow reader: past `DropEventsAbove` energy events are
    // skipped, past `MaxControlQueueBytes` the connection is closed.
    std::size_t DropEventsAbove = 64 << 10;
    std::size_t MaxControlQueueBytes = 1 << 20;
    // A speaker is silent again after this long without a voiced frame.
    std::chrono::milliseconds SpeechHangover{300};
    // How often speech ends and energy changes are looked at (and energy reported at most).
    std::chrono::milliseconds EventInterval{100};
    // Frames at or above this level (-dBov) count as silence for speech detection.
    int VoicedBelowLevel = 50;
    // Channel text messages a connection may send per second on average and at once.
    double MaxTextsPerSecond = 5;
    double TextBurst = 10;
    // Malformed control lines in a row before the connection is closed.
    int MaxBadLines = 20;
    // PEM certificate chain and key: with both, control connections speak TLS only (tokens
    // and session keys cross them), as the game connection does with the same files.
    std::string TlsCertificateFile;
    std::string TlsKeyFile;
    // How long a control connection may take over its TLS handshake.
    std::chrono::seconds TlsHandshakeTimeout{10};
    // Control connections open at once: each holds a descriptor, and this cap is kept well
    // below the process's limit so that voice never takes the game port's.
    std::size_t MaxConnections = 2000;
    // Open control connections from one network address; 0: no limit. Addresses in
    // `PerAddressExempt` (a proxy, or the tests' loopback) are not limited.
    std::size_t MaxConnectionsPerAddress = 64;
    std::string PerAddressExempt = "127.0.0.0/8,::1";
    // A connection that has not logged in this long after it opened (TLS handshake included)
    // is closed: a silent one holds a descriptor for nothing.
    std::chrono::seconds LoginTimeout{15};

    // Times every forwarded frame stage by stage, for StageTimes(): a few clock reads a frame.
    bool TimeStages = false;

    bool UsesTls() const { return !TlsCertificateFile.empty(); }
};

// Where one forwarded frame's time went in the relay, in microseconds.
struct VoiceRelayStageTimes {
    float Receive = 0;  // waiting in the socket, from its arrival to a relay thread taking it
    float Open = 0;     // finding the session, opening the seal, checking counter and address
    float Route = 0;    // the sender's channel and its members (waiting for its lock included)
    float Seal = 0;     // a copy sealed under each receiver's key
    float Send = 0;     // handing the copies to the socket, one system call
    float Total() const { return Receive + Open + Route + Seal + Send; }
};

struct VoiceRelayStats {
    std::uint64_t FramesReceived = 0;
    std::uint64_t FramesForwarded = 0;   // datagrams sent, one per receiving member
    std::uint64_t DroppedMalformed = 0;  // not a valid packet
    std::uint64_t DroppedUnknown = 0;    // no such session, or not from the bound address
    std::uint64_t DroppedForged = 0;     // the seal does not hold: another key, or altered
    std::uint64_t DroppedReplayed = 0;   // sealed rightly, but its counter was taken or too old
    std::uint64_t DroppedNotInChannel = 0;
    std::uint64_t DroppedMuted = 0;
    std::uint64_t DroppedFlood = 0;
    std::uint64_t DroppedSendBusy = 0;  // the socket could not take it at once
    std::uint64_t EventsSkipped = 0;    // energy events skipped for a slow control reader
    std::uint64_t ControlQueuePeakBytes = 0;
    std::size_t Sessions = 0;
    std::size_t Channels = 0;
    double CpuSeconds = 0;  // used by the relay's threads since they started
};

class VoiceRelay {
public:
    // `channels`: where the rooms' channels are hosted; none keeps every channel here.
    VoiceRelay(std::shared_ptr<Backend> backend, std::shared_ptr<const VoiceTokens> tokens,
               VoiceRelayOptions options = {},
               std::shared_ptr<VoiceChannelDirectory> channels = nullptr);
    ~VoiceRelay();
    VoiceRelay(const VoiceRelay&) = delete;
    VoiceRelay& operator=(const VoiceRelay&) = delete;

    // Binds the port and starts the relay's threads; throws when the port cannot be bound or the
    // TLS files cannot be loaded.
    void Start();
    // Closes every connection and joins the threads. Idempotent.
    void Stop();
    std::uint16_t Port() const;
    // The address this relay gives clients, once started.
    std::string Address() const;
    VoiceRelayStats Stats() const;
    // Every frame forwarded so far, stage by stage; empty unless the options ask for it.
    std::vector<VoiceRelayStageTimes> StageTimes() const;
    // Members of a channel now, for tests and the health view.
    std::size_t MembersOf(const std::string& channel) const;
    // Everyone in the room's channel, on whichever node's relay it is hosted.
    std::vector<VoiceChannelMember> ChannelMembers(const std::string& channel) const;

    // The protocol::fn::VoiceToken function for the signed-in caller; a channel token only for
    // a player of that room. With channels shared by several nodes, the answer's relay is the
    // one to use the token at: for a channel, the one hosting it.
    Value MintToken(const Object& arguments, const std::string& callerUserId) const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace valskarn::server::voice
