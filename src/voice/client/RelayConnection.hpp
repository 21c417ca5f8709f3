#pragma once
// One client's link to the voice relay: the TCP control connection (requests, answers, events;
// TLS when asked) and the UDP socket for audio, served by the client's voice thread (VoiceIo).
// Events and received audio are handed to the callbacks on that thread. See docs/voice.md.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "core/Task.hpp"
#include "protocol/ServiceError.hpp"
#include "protocol/voice/VoiceControl.hpp"
#include "protocol/voice/VoiceWire.hpp"

namespace valskarn::voice {

namespace wire = protocol::voice;
namespace control = protocol::voice::control;

// "host:port" (a bracketed IPv6 host is allowed); throws a BadRequest ServiceError
// otherwise.
struct RelayAddress {
    std::string Host;
    std::uint16_t Port = 0;
    static RelayAddress Parse(const std::string& text);
};

// TLS on the control connection, switched on and off with the game connection's (wss://): the
// relay's certificate is checked against the system's certificate authorities, or against
// `CaFile`, and must name the host. Tokens are bearer secrets: without TLS they cross the network
// in the clear.
struct RelayTls {
    bool Enabled = false;
    std::string CaFile;
};

// The thread the voice connections of one client run on; its owner starts and joins it.
// Connections must go before their VoiceIo does.
class VoiceIo {
public:
    VoiceIo();
    ~VoiceIo();
    VoiceIo(const VoiceIo&) = delete;
    VoiceIo& operator=(const VoiceIo&) = delete;
    bool IsCurrent() const;

    struct Impl;
    Impl& Internals() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

class RelayConnection {
public:
    struct Handlers {
        std::function<void(const boost::json::object& event)> OnEvent;
        std::function<void(const wire::AudioFrame& frame)> OnAudio;
        // The control connection ended without Close (relay gone, refused us).
        std::function<void(const std::string& reason)> OnClosed;
    };

    RelayConnection(VoiceIo& io, Handlers handlers, RelayTls tls = {});
    // Returns once no callback runs any more; never call it from a callback's own thread
    // while that thread waits for something the caller holds.
    ~RelayConnection();
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    Task<void> Connect(RelayAddress address);
    // One of the relay's requests (control::Login, control::Join, ...): its result, or the
    // relay's refusal as a ServiceError (Unavailable when the relay cannot be reached).
    template <class Op>
    Task<typename Op::Result> Call(typename Op::Arguments args) {
        const auto result = co_await Request(std::string(Op::Name), args.Encode());
        co_return Op::Result::Decode(result);
    }
    // The same with the request spelled out, for tests that send what no client would.
    Task<boost::json::object> Request(std::string op, boost::json::object args = {});
    // Ties the UDP socket to the logged-in session; retried until the relay acknowledges.
    Task<void> Bind(const control::Login::Result& login);
    // One Opus frame up; never blocks: a frame the socket cannot take now is dropped.
    void SendAudio(std::uint32_t sequence, std::uint8_t level, std::span<const std::uint8_t> opus);
    // Sends a raw datagram to the relay's audio port (tests of bad input).
    void SendDatagram(std::span<const std::uint8_t> data);
    // Runs `action` on the connection's thread after `delay`, unless it closed by then.
    void PostAfter(std::chrono::milliseconds delay, std::function<void()> action);
    // The same at a set time, for steps that must keep a steady pace.
    void PostAt(std::chrono::steady_clock::time_point when, std::function<void()> action);
    void Post(std::function<void()> action);
    // Ends both sockets on the connection's thread; pending requests fail with "unavailable".
    // Idempotent, never blocks; no callback runs once the close has taken place.
    void Close();
    bool IsOpen() const;
    // Audio datagrams from the relay dropped unopened: sealed under another key, altered,
    // replayed, or malformed.
    std::uint64_t DroppedDatagrams() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace valskarn::voice
