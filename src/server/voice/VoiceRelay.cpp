/*
 * Hosts the voice channels of rooms: clients send requests as lines over a TCP connection, with or
 * without TLS, and sealed audio over UDP to the same port number. A login token opens a session
 * with its own key, channel tokens then let it join channels, and it speaks in one of them at a
 * time. Audio threads open each frame, find the sender's channel and send the other members copies
 * sealed for them. Control threads run requests, the periodic tick and roster changes. A
 * connection's Mutex and a channel's Mutex are never held together; the locks of the session and
 * channel tables come before them.
 */
#include "server/voice/VoiceRelay.hpp"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/Mutex.hpp"
#include "model/FieldPaths.hpp"
#include "protocol/Functions.hpp"
#include "protocol/ServiceError.hpp"
#include "protocol/voice/VoiceControl.hpp"
#include "protocol/voice/VoiceSeal.hpp"
#include "protocol/voice/VoiceWire.hpp"
#include "server/SecureRandom.hpp"
#include "server/net/ConnectionAdmission.hpp"
#include "server/net/Metrics.hpp"
#include "server/net/ServerTls.hpp"
#include "server/net/TokenBucket.hpp"
#include "server/voice/RoomMembers.hpp"

namespace valskarn::server::voice {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;
namespace wire = valskarn::protocol::voice;
namespace control = wire::control;
using protocol::BadRequest;
using protocol::ErrorCode;
using protocol::ServiceError;

namespace {

// A thread takes this many datagrams from a socket at once, and then lets it go, so that the
// rest of a burst goes to whichever threads are free.
constexpr int kDatagramsPerWake = 16;
// More sockets than threads: a thread that the system holds up (the machine being busy) holds
// up only its socket's share of the senders. One thread keeps one socket, so that all its
// datagrams are taken in the order they came.
constexpr int kSocketsPerThread = 2;
// Size of one receive buffer. The kernel cuts a longer datagram to this length, and what is left
// goes through the same checks as any other.
constexpr std::size_t kMaxDatagramIn = 1500;
// Marks the stop event in the epoll set. Audio sockets are marked with their index in
// audioSockets_, which stays far below this value, so one field tells the two apart.
constexpr std::uint32_t kStopAudio = UINT32_MAX;
// A room seats at most 10 players; a channel never has more listeners than this.
constexpr std::size_t kMaxRecipients = 32;

// The server's certificate and key for control connections; none without TLS.
std::unique_ptr<ssl::context> ServerTls(const VoiceRelayOptions& options) {
    // True when exactly one of the two paths is given. A lone certificate or a lone key ends the
    // start with an exception instead of leaving the choice between TLS and plain TCP to chance.
    if (options.TlsCertificateFile.empty() != options.TlsKeyFile.empty()) {
        throw std::invalid_argument("The voice relay needs both a TLS certificate and its key");
    }
    if (!options.UsesTls()) {
        return nullptr;
    }
    return std::make_unique<ssl::context>(
        net::MakeServerTls(options.TlsCertificateFile, options.TlsKeyFile));
}

ServiceError NotAMember(const std::string& channel) {
    return {ErrorCode::PermissionDenied, "Only players of room " + channel + " may use its voice"};
}

// A member's id in the channel directory: its source number is unique on this relay.
std::string MemberId(const std::string& userId, std::uint32_t source) {
    // Source 7 of user "ann" gives "ann.7". The number keeps the old and the new seat of a user
    // apart when a reconnect replaces one with the other.
    return userId + "." + std::to_string(source);
}

// What clients are told to connect to when nothing else was given.
std::string DefaultAddress(const asio::ip::address& listening, std::uint16_t port) {
    // The wildcard address names no particular host, so loopback takes its place. Clients on other
    // machines therefore need AdvertisedAddress to be set. The brackets keep the colons of an IPv6
    // address apart from the one before the port.
    if (listening.is_unspecified()) {
        return (listening.is_v6() ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
    }
    const auto host = listening.to_string();
    return (listening.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// One frame's way through the relay, timed stage by stage when the options ask for it.
class StageClock {
public:
    // The receive time is measured by the caller, from the kernel's stamp on the system clock. The
    // later stages are measured here on the steady clock, starting at construction.
    explicit StageClock(float receiveUs) : last_(SteadyClock::now()) { times_.Receive = receiveUs; }
    // Ends `stage` now; the next one starts here.
    void End(float VoiceRelayStageTimes::*stage) {
        // Measures from the previous call, so stages have to be ended in the order they run.
        // Ending Open after 40 µs and Route 5 µs later stores 40 and 5, not 40 and 45.
        const auto now = SteadyClock::now();
        times_.*stage = std::chrono::duration<float, std::micro>(now - last_).count();
        last_ = now;
    }
    const VoiceRelayStageTimes& Times() const { return times_; }

private:
    VoiceRelayStageTimes times_;
    SteadyClock::time_point last_;
};

// The frames one audio thread timed. Only its thread adds; StageTimes() reads.
struct StageLog {
    // Bounds the memory of a long run. Once this many frames are logged, later ones are left out,
    // so the log holds the earliest frames and not the latest.
    static constexpr std::size_t kMaxFrames = 4'000'000;
    valskarn::Mutex Mutex;
    std::vector<VoiceRelayStageTimes> Frames GUARDED_BY(Mutex);

    void Add(const VoiceRelayStageTimes& times) {
        MutexLock lock(Mutex);
        if (Frames.size() < kMaxFrames) {
            Frames.push_back(times);
        }
    }
};

// The system clock in nanoseconds, as the kernel stamps arriving datagrams.
std::int64_t RealNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The seconds are widened before the multiplication, so that the product is computed in 64
    // bits whatever the width of time_t. 2 s and 5 ns give 2,000,000,005.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// When the kernel took the datagram in; now when it gave no stamp.
std::int64_t ArrivalOf(msghdr& message) {
    // BindPort turns SO_TIMESTAMPNS on, which makes the kernel attach the arrival time as a
    // control message; this walks the attached messages until it finds that one.
    for (auto* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec arrived{};
            // Control data need not be aligned for a timespec, so it is copied out rather than
            // read through a cast pointer.
            std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
            return static_cast<std::int64_t>(arrived.tv_sec) * 1'000'000'000 + arrived.tv_nsec;
        }
    }
    return RealNanoseconds();
}

// One audio thread. It takes a batch from whichever socket is ready and forwards each frame at
// once, so no socket waits while any audio thread is free.
struct AudioThread {
    std::thread Thread;
    StageLog Stages;  // with TimeStages
};

// What one frame is handled with: the socket it came by, which its copies leave by (one thread
// at a time uses it), and the log of the thread handling it.
struct AudioTurn {
    udp::socket& Socket;
    StageLog& Stages;
};

}  // namespace

class ControlConnection;

// One seat in a channel, guarded by the channel's Mutex. Conn keeps the connection alive while the
// connection's Joined keeps the channel alive; leaving, being dropped, disconnecting or Stop has
// to break that circle.
struct Member {
    std::shared_ptr<ControlConnection> Conn;
    std::string UserId;
    std::string Name;
    // Set by Forward on the first voiced frame and cleared by Tick, so that only the changes are
    // announced and not each frame.
    bool Speaking = false;
    // When the last voiced frame was forwarded. Tick ends the speech once this is more than
    // SpeechHangover ago.
    SteadyClock::time_point LastVoiced{};
    double Energy = 0;
    // The energy last announced to the channel. Tick compares with this and not with the previous
    // frame, so a slow drift adds up until it is worth an event.
    double SentEnergy = 0;
};

// A room's voice channel on this relay. Connections hold it as well as channels_, so whoever wants
// to add a member must check Closed after taking Mutex: a closed channel is out of use even if a
// pointer to it is still around.
struct Channel {
    explicit Channel(std::string name) : Name(std::move(name)) {}
    const std::string Name;
    valskarn::Mutex Mutex;
    std::map<std::uint32_t, Member> Members GUARDED_BY(Mutex);  // by source number
    // Stays 0 until Join has subscribed to the room document, which it does without holding Mutex.
    // 0 tells those who close the channel that there is nothing to unsubscribe.
    SubscriptionId RoomSubscription GUARDED_BY(Mutex) = 0;
    // Goes to true once and not back. A later join under the same name gets a new Channel object.
    bool Closed GUARDED_BY(Mutex) = false;
};

// Shared ownership lets the callbacks given to the directory and the document store hold weak
// references. One that comes in after the relay is gone finds nothing and returns.
class VoiceRelay::Impl : public std::enable_shared_from_this<VoiceRelay::Impl> {
public:
    // A null directory is replaced by the in-memory one, which makes this relay the host of all
    // its channels.
    Impl(std::shared_ptr<Backend> backend, std::shared_ptr<const VoiceTokens> tokens,
         VoiceRelayOptions options, std::shared_ptr<VoiceChannelDirectory> directory)
        : backend_(std::move(backend)),
          tokens_(std::move(tokens)),
          options_(std::move(options)),
          directory_(directory ? std::move(directory) : MakeLocalVoiceChannels()),
          acceptor_(io_),
          tick_(io_),
          admission_(options_.MaxConnections, options_.MaxConnectionsPerAddress,
                     net::AddressFilter::Parse(options_.PerAddressExempt)) {}
    // The descriptors are closed here and not in Stop because Start may have failed before opening
    // either; -1 marks one that was never opened. Stop has joined the audio threads that wait on
    // them by the time the relay's owner lets go.
    ~Impl() {
        for (const int fd : {audioPoll_, stopAudio_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    void Start();
    void Stop();
    std::uint16_t Port() const { return port_; }
    const std::string& Address() const { return address_; }
    VoiceRelayStats Stats() const;
    std::vector<VoiceRelayStageTimes> StageTimes() const;
    std::size_t MembersOf(const std::string& name) const;
    // Asks the directory instead of channels_, so with a shared directory it lists members on
    // other relays too, while MembersOf counts only this relay's own.
    std::vector<VoiceChannelMember> ChannelMembers(const std::string& name) const {
        return directory_->Members(name);
    }

    // Called by connections.
    control::Login::Result Login(ControlConnection& conn, const control::Login::Arguments& args);
    control::Join::Result Join(const std::shared_ptr<ControlConnection>& conn,
                               const control::Join::Arguments& args);
    void Leave(ControlConnection& conn, const control::Leave::Arguments& args);
    void Transmit(ControlConnection& conn, const control::Transmit::Arguments& args);
    control::Mute::Result Mute(ControlConnection& conn, const control::Mute::Arguments& args);
    void Text(ControlConnection& conn, const control::Text::Arguments& args);
    void Disconnected(ControlConnection& conn);
    // Gives back the connection's place under the caps; once per admitted connection.
    void Release(const asio::ip::address& peer);
    const VoiceRelayOptions& Options() const { return options_; }
    void CountSkippedEvent() { eventsSkipped_.fetch_add(1, std::memory_order_relaxed); }
    // Raises the recorded peak without a lock. A failed exchange reloads `peak`, so the loop ends
    // when this value is stored or a larger one is already there: with a peak of 500, threads
    // bringing 800 and 700 at once leave 800.
    void NoteQueue(std::size_t bytes) {
        auto peak = queuePeak_.load(std::memory_order_relaxed);
        while (bytes > peak && !queuePeak_.compare_exchange_weak(peak, bytes)) {
        }
    }

    asio::io_context& Io() { return io_; }
    Value MintToken(const Object& arguments, const std::string& callerUserId) const;

private:
    void Accept();
    // Whether a new connection from `peer` fits under the caps; it is counted when it does.
    bool Admit(const asio::ip::address& peer);
    // A token may be used this once: false when it was used before (and is still valid).
    // `owner` is what it was used for; using it again for the same owner is allowed.
    bool Spend(const std::string& token, std::uint64_t owner);
    void BindPort(const asio::ip::address& address, int sockets);
    void RunAudio(AudioThread& thread);
    // `arrival`: when the kernel took it in (RealNanoseconds); `clock`: the frame's stage
    // clock, when stages are timed.
    void OnDatagram(AudioTurn& turn, std::span<const std::uint8_t> data, const udp::endpoint& from,
                    std::int64_t arrival, StageClock* clock);
    void Forward(AudioTurn& turn, ControlConnection& sender, const wire::AudioFrame& frame,
                 StageClock* clock);
    void SendDatagram(AudioTurn& turn, std::span<const std::uint8_t> data, const udp::endpoint& to);
    void ArmTick();
    void Tick();
    std::shared_ptr<Channel> OpenChannel(const std::string& name, bool& created);
    void ApplyRoster(const std::string& name, std::map<std::string, std::string> members);
    // Takes out of the channel every member `drop` names, telling each why.
    void DropMembers(const std::string& name, const std::function<bool(const Member&)>& drop,
                     const std::string& reason);
    // Publishes a member (again) to the channel directory.
    void Publish(const Channel& channel, std::uint32_t source, const Member& member, bool muted);
    // Takes a member out of the channel (its lock held) and tells the others.
    void RemoveLocked(Channel& channel, std::map<std::uint32_t, Member>::iterator member)
        REQUIRES(channel.Mutex);
    void CloseIfEmpty(const std::shared_ptr<Channel>& channel);
    // The connection is no longer in the channel (taken out of its members already).
    static void Forget(ControlConnection& conn, const std::string& name,
                       const std::shared_ptr<Channel>& channel);
    std::shared_ptr<ControlConnection> FindSession(std::uint64_t id) const;
    double CpuSeconds() const;

    std::shared_ptr<Backend> backend_;
    std::shared_ptr<const VoiceTokens> tokens_;
    VoiceRelayOptions options_;
    std::shared_ptr<VoiceChannelDirectory> directory_;
    std::string address_;  // set once at start
    std::unique_ptr<ssl::context> tls_;
    // Declared before the acceptor, the audio sockets and the timer that are built on it. Members
    // are destroyed in reverse order, so those go first and the context last.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    // Audio never waits behind control work: its threads do nothing but the audio sockets. The
    // kernel spreads senders over the sockets and keeps each sender on one; a socket is taken
    // by one thread at a time (one-shot readiness), so a speaker's frames stay in order.
    std::vector<std::unique_ptr<udp::socket>> audioSockets_;
    std::vector<std::unique_ptr<AudioThread>> audioThreads_;
    int audioPoll_ = -1;  // an epoll set of the audio sockets and stopAudio_
    int stopAudio_ = -1;  // an eventfd, readable once the audio threads are to end
    asio::steady_timer tick_;
    std::vector<std::thread> threads_;     // of the control connections and the timer
    std::vector<clockid_t> threadClocks_;  // the CPU time of each audio and control thread
    std::uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
    // Stop holds this while it joins the threads. Code that runs on an audio or control thread
    // must not take it, or Stop would wait for a thread that waits for Stop; such code reads the
    // atomic stopped_ instead.
    mutable Mutex lifecycleMutex_;
    bool started_ GUARDED_BY(lifecycleMutex_) = false;

    // A reader lock is enough to look a session up, so the audio threads, which do that for each
    // well-formed datagram, do not hold one another up. Only login, disconnect and Stop take it
    // for writing.
    mutable SharedMutex sessionsMutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<ControlConnection>> sessions_
        GUARDED_BY(sessionsMutex_);
    Mutex connectionsMutex_;
    // The admitted connections, logged in or not, so that Stop can close them too. The references
    // are weak, so the list itself keeps no connection alive.
    std::vector<std::weak_ptr<ControlConnection>> connections_ GUARDED_BY(connectionsMutex_);
    mutable Mutex channelsMutex_;
    std::map<std::string, std::shared_ptr<Channel>> channels_ GUARDED_BY(channelsMutex_);
    net::ConnectionAdmission admission_;
    // Tokens used so far, kept until they would have expired anyway (oldest first: every token
    // has the same lifetime), with the session (or 0 for a login) each was used by.
    Mutex spentMutex_;
    std::unordered_map<std::string, std::uint64_t> spent_ GUARDED_BY(spentMutex_);
    std::deque<std::pair<SteadyClock::time_point, std::string>> spentOrder_ GUARDED_BY(spentMutex_);

    std::atomic<std::uint64_t> received_{0}, forwarded_{0}, malformed_{0}, unknown_{0},
        notInChannel_{0}, muted_{0}, flood_{0}, sendBusy_{0}, eventsSkipped_{0}, forged_{0},
        replayed_{0};
    std::atomic<std::size_t> queuePeak_{0};
    // Source numbers name a speaker in audio datagrams; unique across channels.
    std::atomic<std::uint32_t> nextSource_{0};

    friend class ControlConnection;
};

// One client's control connection. Reads and writes run on its strand; events from other
// threads are posted there, so nothing here blocks a sender.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
public:
    using TlsStream = ssl::stream<tcp::socket>;

    // `tls`: the relay's context when control connections speak TLS.
    ControlConnection(VoiceRelay::Impl& relay, tcp::socket socket, ssl::context* tls)
        : texts_(relay.Options().MaxTextsPerSecond, relay.Options().TextBurst),
          flood_(relay.Options().MaxFramesPerSecond, relay.Options().FrameBurst),
          relay_(relay),
          strand_(asio::make_strand(relay.Io())),
          stream_(Stream(std::move(socket), tls)),
          handshakeTimer_(strand_),
          loginTimer_(strand_),
          in_(wire::MaxControlLine + 1) {}

    // `peer`: the address the connection was admitted for, given back when it closes.
    void Start(asio::ip::address peer) {
        // Set before the first handler is handed to the strand, which is why this write needs no
        // lock; after that only the strand touches it.
        peer_ = peer;
        asio::dispatch(strand_, [self = shared_from_this()] {
            // The limit runs from the accept, so it covers the TLS handshake as well. A login
            // cancels the timer, but its expiry may already be queued by then, hence the check of
            // UserId in the handler.
            self->loginTimer_.expires_after(self->relay_.Options().LoginTimeout);
            self->loginTimer_.async_wait([self](boost::system::error_code error) {
                if (!error && self->UserId.empty()) {
                    self->Shut();
                }
            });
            if (std::holds_alternative<TlsStream>(self->stream_)) {
                self->Handshake();
            } else {
                self->Read();
            }
        });
    }

    // Queues one control frame. A droppable one (energy) is skipped when the reader lags.
    void Send(const Object& frame, bool droppable = false) {
        auto line = boost::json::serialize(frame) + "\n";
        // Posted and not dispatched: callers often hold a channel's lock, and Enqueue may end in
        // Shut, which takes channel locks through Disconnected. Run in place on the same strand,
        // that would lock a mutex this thread already holds.
        asio::post(strand_, [self = shared_from_this(), line = std::move(line), droppable] {
            self->Enqueue(std::move(line), droppable);
        });
    }

    void Close() {
        asio::post(strand_, [self = shared_from_this()] { self->Shut(); });
    }

    // State shared with the relay's other threads.
    valskarn::Mutex Mutex;
    // Empty means not logged in; Dispatch, Login and the login timer go by that.
    std::string UserId;           // set once at login
    std::uint64_t SessionId = 0;  // set once at login, before the session is published
    // The one channel this connection speaks in, or null. It is chosen from Joined and cleared
    // when that channel is left, so it does not keep a left channel in use.
    std::shared_ptr<Channel> Transmitting GUARDED_BY(Mutex);
    std::map<std::string, std::shared_ptr<Channel>> Joined GUARDED_BY(Mutex);
    // The number this connection speaks under in each channel it joined. Kept here so that Forward
    // can find it under the sender's lock, without searching the channel's members.
    std::map<std::string, std::uint32_t> SourceIn GUARDED_BY(Mutex);
    std::atomic<bool> Muted{false};
    std::atomic<std::int64_t> UnmutedAt{0};  // RealNanoseconds() when Muted last went false

    server::net::TokenBucket texts_;  // strand only

    valskarn::Mutex PeerMutex;  // a leaf lock: nothing is taken while it is held
    // Where the session's audio comes from and is sent to. Unset until a Bind datagram opens under
    // the session's key; a later Bind moves it.
    std::optional<udp::endpoint> Peer GUARDED_BY(PeerMutex);
    server::net::TokenBucket flood_ GUARDED_BY(PeerMutex);
    // The session key's halves for each direction, made at login before the session is
    // published. UpOpener and UpWindow are under PeerMutex.
    std::unique_ptr<wire::Opener> UpOpener PT_GUARDED_BY(PeerMutex);
    wire::ReplayWindow UpWindow GUARDED_BY(PeerMutex);

    // Seals one datagram to this session under its key with the next down counter into `out`;
    // returns its size. Any thread may call it.
    std::size_t SealDown(wire::PacketType type, std::span<const std::uint8_t> body,
                         std::span<std::uint8_t> out) {
        // The counter is advanced under the same lock as the sealing, so two audio threads sending
        // to one listener do not seal with the same number. The first datagram carries 1. Login
        // must have made DownSealer, which holds for any session found in sessions_.
        MutexLock lock(SealMutex);
        return DownSealer->Seal({type, SessionId, ++DownCounter}, body, out);
    }
    valskarn::Mutex SealMutex;  // a leaf lock
    std::unique_ptr<wire::Sealer> DownSealer PT_GUARDED_BY(SealMutex);
    std::uint64_t DownCounter GUARDED_BY(SealMutex) = 0;

    std::optional<udp::endpoint> PeerAddress() {
        MutexLock lock(PeerMutex);
        return Peer;
    }

private:
    static std::variant<tcp::socket, TlsStream> Stream(tcp::socket socket, ssl::context* tls) {
        if (tls != nullptr) {
            return std::variant<tcp::socket, TlsStream>(std::in_place_type<TlsStream>,
                                                        std::move(socket), *tls);
        }
        return std::variant<tcp::socket, TlsStream>(std::in_place_type<tcp::socket>,
                                                    std::move(socket));
    }

    // The TCP socket under either kind of stream. Shut closes this directly, so a TLS connection
    // ends without the closing exchange, which could leave the relay waiting for the peer.
    tcp::socket& Socket() {
        if (auto* secure = std::get_if<TlsStream>(&stream_)) {
            return secure->next_layer();
        }
        return std::get<tcp::socket>(stream_);
    }

    // A peer that opens a connection and never finishes the handshake is dropped.
    void Handshake() {
        handshakeTimer_.expires_after(relay_.Options().TlsHandshakeTimeout);
        handshakeTimer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
            // The expiry may already be queued when the handshake finishes and cancels the timer;
            // secured_ keeps it from closing a connection that made it in time.
            if (!error && !self->secured_) {
                self->Shut();
            }
        });
        std::get<TlsStream>(stream_).async_handshake(
            ssl::stream_base::server,
            asio::bind_executor(strand_,
                                [self = shared_from_this()](boost::system::error_code error) {
                                    self->handshakeTimer_.cancel();
                                    // The login timer or Close may have shut the connection while
                                    // the handshake was under way. Shut then returns at once, and
                                    // no read is started.
                                    if (error || self->closed_) {
                                        self->Shut();
                                        return;
                                    }
                                    self->secured_ = true;
                                    self->Read();
                                }));
    }

    void Read() {
        std::visit([this](auto& stream) { ReadFrom(stream); }, stream_);
    }

    template <class S>
    void ReadFrom(S& stream) {
        // in_ holds at most one byte more than MaxControlLine, for the newline. When it is full
        // without a newline the read ends with an error, so an endless line costs the client its
        // connection and not the relay its memory.
        asio::async_read_until(
            stream, in_, '\n',
            asio::bind_executor(strand_, [self = shared_from_this()](
                                             boost::system::error_code error, std::size_t size) {
                if (error) {
                    self->Shut();
                    return;
                }
                // `size` counts up to and including the newline, so for "abc" and a newline it is
                // 4 and the line takes 3 characters. Bytes that arrived after the newline stay in
                // in_ and are found by the next read.
                std::string line(
                    asio::buffers_begin(self->in_.data()),
                    asio::buffers_begin(self->in_.data()) + static_cast<std::ptrdiff_t>(size - 1));
                self->in_.consume(size);
                self->Handle(line);
                // The next read starts only once this request's answer is queued, so the requests
                // of one connection run one at a time and are answered in order.
                if (!self->closed_) {
                    self->Read();
                }
            }));
    }

    void Handle(const std::string& line) {
        // Declared outside the try so that the error answers can carry the id as far as Decode
        // got; until it is set, they carry null.
        Value id = nullptr;
        try {
            const auto request = control::Request::Decode(line, id);
            // Cleared as soon as a line decodes, before the request runs. A request that decodes
            // but is then refused as invalid therefore brings the count to 1 and no higher, while
            // a run of lines that fail to decode can raise it to MaxBadLines.
            badLines_ = 0;
            Enqueue(control::Answer::Success(id, Dispatch(request.Op, request.Args)).Encode(),
                    false);
        } catch (const ServiceError& error) {
            if (error.Next() == protocol::NextStep::Invalid &&
                ++badLines_ >= relay_.Options().MaxBadLines) {
                Shut();
                return;
            }
            Enqueue(ErrorLine(id, error.Code(), error.what()), false);
        } catch (const std::exception& error) {
            // The cause goes to the server's log, while the client gets only a general message.
            std::cerr << "level=error event=voice-request-failed reason=\"" << error.what()
                      << "\"\n";
            Enqueue(ErrorLine(id, ErrorCode::Internal, "The voice relay failed"), false);
        }
    }

    static std::string ErrorLine(const Value& id, ErrorCode code, const std::string& message) {
        return control::Answer::Failure(id, code, message).Encode();
    }

    // The request's result, encoded.
    Object Dispatch(const std::string& op, const Object& args) {
        if (op == control::Ping::Name) {
            return control::Ping::Result{}.Encode();
        }
        if (op == control::Login::Name) {
            auto result = relay_.Login(*this, control::Login::Arguments::Decode(args));
            // Reached only when Login did not throw: after a refused login the timer runs on, so
            // repeated attempts do not buy more time.
            loginTimer_.cancel();
            auto encoded = result.Encode();
            // The encoded answer carries the key to the client; this copy is wiped so that it does
            // not linger in memory after the result is destroyed.
            OPENSSL_cleanse(result.Key.data(), result.Key.size());
            return encoded;
        }
        // Ping and login are the operations answered without a session. The ones below rely on
        // UserId and SessionId being set.
        if (UserId.empty()) {
            throw ServiceError(ErrorCode::Unauthenticated, "Log in to the voice relay first");
        }
        if (op == control::Join::Name) {
            return relay_.Join(shared_from_this(), control::Join::Arguments::Decode(args)).Encode();
        }
        if (op == control::Leave::Name) {
            relay_.Leave(*this, control::Leave::Arguments::Decode(args));
            return control::Leave::Result{}.Encode();
        }
        if (op == control::Transmit::Name) {
            relay_.Transmit(*this, control::Transmit::Arguments::Decode(args));
            return control::Transmit::Result{}.Encode();
        }
        if (op == control::Mute::Name) {
            return relay_.Mute(*this, control::Mute::Arguments::Decode(args)).Encode();
        }
        if (op == control::Text::Name) {
            // One member's burst of text must not push the others' connections to their limit.
            if (!texts_.TryTake()) {
                throw ServiceError(ErrorCode::FailedPrecondition,
                                   "Too many channel messages; wait a moment");
            }
            relay_.Text(*this, control::Text::Arguments::Decode(args));
            return control::Text::Result{}.Encode();
        }
        throw BadRequest("Unknown voice operation \"" + op + "\"");
    }

    // Runs on the strand, so the queue fields need no lock. A droppable line is skipped once the
    // backlog is above DropEventsAbove. Other lines are queued until the backlog passes
    // MaxControlQueueBytes, where the client is cut off instead of being left with a gap it does
    // not know about.
    void Enqueue(std::string line, bool droppable) {
        if (closed_) {
            return;
        }
        if (droppable && queuedBytes_ > relay_.Options().DropEventsAbove) {
            relay_.CountSkippedEvent();
            return;
        }
        // Counted before the limit is tested, so the new line itself can tip it: with a limit of
        // 1000 bytes and 950 queued, a line of 100 closes the connection. The line being written
        // counts until it is done.
        queuedBytes_ += line.size();
        relay_.NoteQueue(queuedBytes_);
        if (queuedBytes_ > relay_.Options().MaxControlQueueBytes) {
            Shut();
            return;
        }
        out_.push_back(std::move(line));
        // A stream takes one async_write at a time. While one is under way the line just waits in
        // out_, and the write's completion goes on to it.
        if (!writing_) {
            Write();
        }
    }

    void Write() {
        writing_ = true;
        std::visit([this](auto& stream) { WriteTo(stream); }, stream_);
    }

    template <class S>
    void WriteTo(S& stream) {
        // The buffer points into the front string, so that string must stay in out_ until the
        // write completes. Appending to a deque does not move its elements, so Enqueue may add
        // lines meanwhile.
        asio::async_write(
            stream, asio::buffer(out_.front()),
            asio::bind_executor(
                strand_, [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                    self->writing_ = false;
                    // Shut empties out_, so a write that completes after it must not get to
                    // front() and pop_front() below.
                    if (error || self->closed_) {
                        self->Shut();
                        return;
                    }
                    self->queuedBytes_ -= self->out_.front().size();
                    self->out_.pop_front();
                    if (!self->out_.empty()) {
                        self->Write();
                    }
                }));
    }

    // Ends the connection, and does its work only once. It must run on the strand and without any
    // channel's lock held, since Disconnected takes those. closed_ is set first, so that handlers
    // which complete because of the closing find it and stop.
    void Shut() {
        if (closed_) {
            return;
        }
        closed_ = true;
        boost::system::error_code ignored;
        handshakeTimer_.cancel();
        loginTimer_.cancel();
        Socket().shutdown(tcp::socket::shutdown_both, ignored);
        Socket().close(ignored);
        out_.clear();
        queuedBytes_ = 0;
        relay_.Disconnected(*this);
        // peer_ is unset if the connection never got through Start; resetting it here goes with
        // giving the place back once.
        if (peer_) {
            relay_.Release(*peer_);
            peer_.reset();
        }
    }

    VoiceRelay::Impl& relay_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::variant<tcp::socket, TlsStream> stream_;
    asio::steady_timer handshakeTimer_;
    asio::steady_timer loginTimer_;
    std::optional<asio::ip::address> peer_;  // strand only
    bool secured_ = false;
    asio::streambuf in_;
    std::deque<std::string> out_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    int badLines_ = 0;
};

// Binds the ports and sets up the directory callback and the epoll set before the first thread
// starts. The threads read port_, address_, tls_ and audioSockets_ without a lock, which works
// because those are in place before the threads exist and are not reassigned while they run.
void VoiceRelay::Impl::Start() {
    MutexLock lock(lifecycleMutex_);
    if (started_) {
        return;
    }
    tls_ = ServerTls(options_);
    const auto address = asio::ip::make_address(options_.ListenAddress);
    const int threads = std::max(1, options_.Threads);
    // A free TCP port may be taken for UDP: with "any port", another one is tried.
    for (int attempt = 1;; ++attempt) {
        try {
            // One thread needs a single socket; with 4 threads, 8 sockets share the port.
            BindPort(address, threads == 1 ? 1 : kSocketsPerThread * threads);
            break;
        } catch (const boost::system::system_error& error) {
            // Another try makes sense only when the system picked the port: a fixed one would be
            // taken again. Other errors, and the tenth collision, go to the caller. Both the
            // acceptor and the sockets already bound are given up, because the next round starts
            // with a new TCP port.
            if (options_.Port != 0 || error.code() != asio::error::address_in_use ||
                attempt == 10) {
                throw;
            }
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            audioSockets_.clear();
        }
    }
    // Worked out only now because port_ is not known before binding when any port was asked for.
    address_ = options_.AdvertisedAddress.empty() ? DefaultAddress(address, port_)
                                                  : options_.AdvertisedAddress;
    std::weak_ptr<Impl> weak = weak_from_this();
    // The directory calls this on its own thread, so the work is handed to the control threads.
    // The callback and the posted handler hold only weak references: neither keeps the relay
    // alive, and each does nothing once it is gone.
    directory_->OnLost([weak](const std::string& name) {
        if (auto relay = weak.lock()) {
            asio::post(relay->io_, [weak, name] {
                if (auto relay = weak.lock()) {
                    relay->DropMembers(
                        name, [](const Member&) { return true; },
                        "The voice channel of room " + name +
                            " moved to another relay: join it again");
                }
            });
        }
    });
    audioPoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    stopAudio_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (audioPoll_ < 0 || stopAudio_ < 0) {
        throw std::system_error(errno, std::generic_category(), "The voice relay's audio poll");
    }
    // Readable for good once written: it wakes every audio thread.
    epoll_event stop{EPOLLIN, {.u32 = kStopAudio}};
    ::epoll_ctl(audioPoll_, EPOLL_CTL_ADD, stopAudio_, &stop);
    for (std::size_t i = 0; i < audioSockets_.size(); ++i) {
        // One-shot readiness switches a socket off once it was reported, so no second thread gets
        // it until the first has finished its batch and switched it on again. That is what keeps
        // one sender's frames in order. The index is how RunAudio finds the socket.
        epoll_event ready{EPOLLIN | EPOLLONESHOT, {.u32 = static_cast<std::uint32_t>(i)}};
        ::epoll_ctl(audioPoll_, EPOLL_CTL_ADD, audioSockets_[i]->native_handle(), &ready);
    }
    started_ = true;
    // The accept and the timer are pending before any control thread calls run(), which would
    // return at once if it found nothing to do.
    Accept();
    ArmTick();
    // Names the thread for system tools and keeps its CPU clock for CpuSeconds. Linux allows 15
    // characters in a thread name; "voice-control" has 13.
    auto counted = [this](std::thread& thread, const char* name) {
        ::pthread_setname_np(thread.native_handle(), name);
        clockid_t clock{};
        if (::pthread_getcpuclockid(thread.native_handle(), &clock) == 0) {
            threadClocks_.push_back(clock);
        }
    };
    for (int i = 0; i < threads; ++i) {
        auto& audio = *audioThreads_.emplace_back(std::make_unique<AudioThread>());
        audio.Thread = std::thread([this, &audio] { RunAudio(audio); });
        counted(audio.Thread, "voice-audio");
    }
    for (int i = 0; i < std::max(1, options_.ControlThreads); ++i) {
        counted(threads_.emplace_back([this] { io_.run(); }), "voice-control");
    }
}

// The control port, and `sockets` audio sockets on the same port number.
void VoiceRelay::Impl::BindPort(const asio::ip::address& address, int sockets) {
    tcp::endpoint endpoint(address, options_.Port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // With port 0 the system has picked a number by now. The audio sockets below take the same
    // one, and login hands it to the client as the UDP port.
    port_ = acceptor_.local_endpoint().port();
    for (int i = 0; i < sockets; ++i) {
        auto& socket = *audioSockets_.emplace_back(std::make_unique<udp::socket>(io_));
        socket.open(address.is_v6() ? udp::v6() : udp::v4());
        const int on = 1;
        // SO_REUSEPORT lets several sockets bind the same port and has to be set on each before
        // its bind. A lone socket goes without it, so that no other socket can share the port and
        // take part of its senders.
        if (sockets > 1) {
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        }
        // Arrival stamps order frames against mutes, which other threads apply.
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        // The buffer sizes are a wish: if the system refuses them, the relay still starts with the
        // sizes it got.
        boost::system::error_code ignored;
        socket.set_option(udp::socket::receive_buffer_size(options_.UdpBufferBytes), ignored);
        socket.set_option(udp::socket::send_buffer_size(options_.UdpBufferBytes), ignored);
        socket.bind(udp::endpoint(address, port_));
    }
}

// Ends the relay in steps: the directory's callback goes, the audio threads are joined,
// connections are closed on the control threads, the loop is stopped, and what is left of channels
// and sessions is cleared by hand. Only the first call does this. A second one made meanwhile
// waits for the lock, so it too returns after the work is done.
void VoiceRelay::Impl::Stop() {
    MutexLock lock(lifecycleMutex_);
    if (stopped_.exchange(true)) {
        return;
    }
    // From here on nothing of the directory's reaches this relay.
    directory_->OnLost(nullptr);
    if (stopAudio_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stopAudio_, &one, sizeof one);
    }
    // Joined before the audio sockets are closed further down, so that no audio thread is still
    // reading from or sending on one.
    for (auto& audio : audioThreads_) {
        if (audio->Thread.joinable()) {
            audio->Thread.join();
        }
    }
    asio::post(io_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        tick_.cancel();
        std::vector<std::weak_ptr<ControlConnection>> connections;
        {
            MutexLock lock(connectionsMutex_);
            connections.swap(connections_);
        }
        for (auto& weak : connections) {
            if (auto conn = weak.lock()) {
                conn->Close();
            }
        }
    });
    // Give the closes a moment to run, then end the loop whatever is left.
    asio::post(io_, [this] {
        asio::post(io_, [this] {
            boost::system::error_code ignored;
            for (auto& socket : audioSockets_) {
                socket->close(ignored);
            }
            io_.stop();
        });
    });
    // Without a start there are no control threads to run the handlers posted above, so the loop
    // is stopped directly.
    if (!started_) {
        io_.stop();
    }
    for (auto& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    threadClocks_.clear();
    // Break the member ↔ connection references left by connections that never got to close.
    std::map<std::string, std::shared_ptr<Channel>> channels;
    {
        MutexLock channelsLock(channelsMutex_);
        // Taking the whole table out at once means that its lock is not held while the directory
        // and the document store are called below.
        channels.swap(channels_);
    }
    for (auto& [name, channel] : channels) {
        SubscriptionId subscription = 0;
        {
            MutexLock channelLock(channel->Mutex);
            for (const auto& [source, member] : channel->Members) {
                // The directory is told of each member before the map is cleared, since the
                // member's id there is made from the user id and the source number.
                directory_->Left(name, MemberId(member.UserId, source));
            }
            channel->Members.clear();
            channel->Closed = true;
            subscription = channel->RoomSubscription;
        }
        directory_->Closed(name);
        if (subscription != 0) {
            backend_->Documents().Unsubscribe(subscription);
        }
    }
    MutexLock sessionsLock(sessionsMutex_);
    for (auto& [id, conn] : sessions_) {
        MutexLock connLock(conn->Mutex);
        conn->Joined.clear();
        conn->Transmitting.reset();
    }
    sessions_.clear();
}

// Puts the threads' logs one after another. Frames of one thread are in the order it handled them,
// but the threads are not merged by time. The logs stay when Stop joins the threads, so they can
// still be read afterwards.
std::vector<VoiceRelayStageTimes> VoiceRelay::Impl::StageTimes() const {
    MutexLock lifecycle(lifecycleMutex_);
    std::vector<VoiceRelayStageTimes> all;
    for (const auto& audio : audioThreads_) {
        MutexLock lock(audio->Stages.Mutex);
        all.insert(all.end(), audio->Stages.Frames.begin(), audio->Stages.Frames.end());
    }
    return all;
}

// Adds up the CPU time of the relay's own threads: a clock at 2 s and 500,000,000 ns adds 2.5.
// Stop clears the list of clocks, so afterwards the result is 0; read the stats before stopping to
// get the figure.
double VoiceRelay::Impl::CpuSeconds() const {
    MutexLock lifecycle(lifecycleMutex_);
    double seconds = 0;
    for (const auto clock : threadClocks_) {
        timespec used{};
        if (::clock_gettime(clock, &used) == 0) {
            seconds += static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
        }
    }
    return seconds;
}

// The counters are read one by one while the audio threads go on, so they may be a few frames
// apart and need not add up exactly. The locks are taken one after another and not nested.
VoiceRelayStats VoiceRelay::Impl::Stats() const {
    VoiceRelayStats stats;
    stats.CpuSeconds = CpuSeconds();
    stats.FramesReceived = received_.load();
    stats.FramesForwarded = forwarded_.load();
    stats.DroppedMalformed = malformed_.load();
    stats.DroppedUnknown = unknown_.load();
    stats.DroppedForged = forged_.load();
    stats.DroppedReplayed = replayed_.load();
    stats.DroppedNotInChannel = notInChannel_.load();
    stats.DroppedMuted = muted_.load();
    stats.DroppedFlood = flood_.load();
    stats.DroppedSendBusy = sendBusy_.load();
    stats.EventsSkipped = eventsSkipped_.load();
    stats.ControlQueuePeakBytes = queuePeak_.load();
    {
        ReaderLock lock(sessionsMutex_);
        stats.Sessions = sessions_.size();
    }
    MutexLock lock(channelsMutex_);
    stats.Channels = channels_.size();
    return stats;
}

// Holds the table's lock only to find the channel, and counts under the channel's own, so a busy
// channel does not hold up the rest. A name without a channel gives 0.
std::size_t VoiceRelay::Impl::MembersOf(const std::string& name) const {
    std::shared_ptr<Channel> channel;
    {
        MutexLock lock(channelsMutex_);
        const auto found = channels_.find(name);
        if (found == channels_.end()) {
            return 0;
        }
        channel = found->second;
    }
    MutexLock lock(channel->Mutex);
    return channel->Members.size();
}

// A chain of accepts: each handler deals with one connection and starts the next accept, until the
// acceptor is closed.
void VoiceRelay::Impl::Accept() {
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (error) {
            // An aborted accept means that Stop closed the acceptor, which ends the chain. Other
            // errors concern one attempt, and the relay goes on accepting.
            if (error != asio::error::operation_aborted && !stopped_) {
                Accept();
            }
            return;
        }
        boost::system::error_code ignored;
        // Fails when the client has gone already. Such a connection is closed below without being
        // counted under the caps, so there is nothing to give back.
        const auto peer = socket.remote_endpoint(ignored).address();
        // Refused at once rather than left in the backlog, where it would still hold a
        // descriptor; the client sees the connection closed.
        if (ignored || !Admit(peer)) {
            socket.close(ignored);
            Accept();
            return;
        }
        // Control lines are short. Without this, the system could hold one back until the client
        // has acknowledged earlier data.
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<ControlConnection>(*this, std::move(socket), tls_.get());
        {
            MutexLock lock(connectionsMutex_);
            // Connections that ended leave expired entries behind. Clearing them at each admitted
            // connection keeps the list about as long as the number of live ones.
            std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
            connections_.push_back(conn);
        }
        conn->Start(peer);
        Accept();
    });
}

// Waits for any audio socket to be ready, takes one batch from it in one system call, hands
// the socket back and waits again.
void VoiceRelay::Impl::RunAudio(AudioThread& thread) {
    // Buffers for one datagram. They are allocated once per thread and used again for each batch,
    // so what OnDatagram gets points into memory that the next batch overwrites.
    struct Slot {
        std::array<std::uint8_t, kMaxDatagramIn> Data;
        udp::endpoint From;
        iovec Io;
        // Aligned as the control-message macros need it, with room for one arrival stamp.
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> Control;
    };
    std::vector<Slot> slots(kDatagramsPerWake);
    std::array<mmsghdr, kDatagramsPerWake> messages{};
    for (;;) {
        epoll_event ready{};
        // Asks for one socket at a time: a thread given several would keep the others waiting
        // while it works through the first.
        const int events = ::epoll_wait(audioPoll_, &ready, 1, -1);
        if (events < 0 && errno == EINTR) {
            continue;
        }
        // The stop event ends the thread, as does any failure of the wait other than an
        // interrupting signal. The wait has no timeout, so 0 events are not expected.
        if (events <= 0 || ready.data.u32 == kStopAudio || stopped_.load()) {
            return;
        }
        auto& socket = *audioSockets_[ready.data.u32];
        // Filled in again before each call, because the kernel overwrites the address and control
        // lengths with what it received; left alone, they would limit the next datagram.
        for (std::size_t i = 0; i < slots.size(); ++i) {
            auto& slot = slots[i];
            slot.Io = {slot.Data.data(), slot.Data.size()};
            auto& header = messages[i].msg_hdr;
            header.msg_name = slot.From.data();
            header.msg_namelen = static_cast<socklen_t>(slot.From.capacity());
            header.msg_iov = &slot.Io;
            header.msg_iovlen = 1;
            header.msg_control = slot.Control.data();
            header.msg_controllen = slot.Control.size();
        }
        // Takes what is there, at most 16 datagrams, without waiting. When nothing is there the
        // result is -1, the loop below does not run, and the socket is switched on again.
        const int got = ::recvmmsg(socket.native_handle(), messages.data(), kDatagramsPerWake,
                                   MSG_DONTWAIT, nullptr);
        AudioTurn turn{socket, thread.Stages};
        for (int i = 0; i < got; ++i) {
            auto& slot = slots[static_cast<std::size_t>(i)];
            auto& message = messages[static_cast<std::size_t>(i)];
            // The kernel wrote the address straight into the endpoint, so its length has to be set
            // by hand from what the kernel reported.
            slot.From.resize(message.msg_hdr.msg_namelen);
            const auto arrival = ArrivalOf(message.msg_hdr);
            std::optional<StageClock> clock;
            if (options_.TimeStages) {
                // The time between the kernel's stamp and now, both on the system clock: 250,000
                // ns are stored as 250 µs.
                clock.emplace(static_cast<float>(RealNanoseconds() - arrival) / 1e3F);
            }
            OnDatagram(turn, std::span<const std::uint8_t>(slot.Data.data(), message.msg_len),
                       slot.From, arrival, clock ? &*clock : nullptr);
        }
        // Whatever is left, another thread (or this one) takes next.
        epoll_event again{EPOLLIN | EPOLLONESHOT, {.u32 = ready.data.u32}};
        ::epoll_ctl(audioPoll_, EPOLL_CTL_MOD, socket.native_handle(), &again);
    }
}

// Returns a shared pointer, so that a connection which disconnects while one of its frames is
// being handled stays alive until that is done.
std::shared_ptr<ControlConnection> VoiceRelay::Impl::FindSession(std::uint64_t id) const {
    ReaderLock lock(sessionsMutex_);
    const auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : found->second;
}

// Takes one datagram from raw bytes to Forward, counting the reason for each drop. The checks on
// the plain header come first because they cost little; then the datagram is opened under the
// session's key, its counter is checked, and only then is its content looked at. A Bind sets the
// session's address and gets an answer; audio must come from that address.
void VoiceRelay::Impl::OnDatagram(AudioTurn& turn, std::span<const std::uint8_t> data,
                                  const udp::endpoint& from, std::int64_t arrival,
                                  StageClock* clock) {
    const auto header = wire::DecodeHeader(data);
    // Only types meant for the relay are taken. A datagram that the relay made for a client and
    // that comes back here is dropped before any key is used.
    if (!header || wire::DirectionOf(header->Type) != wire::Direction::Up) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto conn = FindSession(header->Session);
    if (!conn) {
        unknown_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::array<std::uint8_t, wire::MaxDatagramBytes> body;
    std::optional<wire::AudioFrame> frame;
    {
        // One lock covers the opener, the window, the address and the bucket. Datagrams naming the
        // same session can come from different addresses, so by different sockets, and be handled
        // by two threads at once.
        MutexLock lock(conn->PeerMutex);
        // Only the holder of the key handed out over this session's control connection seals
        // what opens here; nothing else about the datagram is believed before that.
        const auto size = conn->UpOpener->Open(*header, data, body);
        if (!size) {
            forged_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Asked only after the datagram has opened, so a made-up counter does not move the window.
        // A datagram that is recorded and sent again still opens under the key; the counter is
        // what gives it away.
        if (!conn->UpWindow.Accept(header->Counter)) {
            replayed_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const std::span<const std::uint8_t> opened(body.data(), *size);
        if (header->Type == wire::PacketType::Bind) {
            if (!opened.empty()) {
                malformed_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            // The latest Bind wins, so a client whose address changed binds again and gets its
            // audio there. A repeated old Bind does not get this far, since its counter was used.
            conn->Peer = from;
        } else {
            frame = wire::DecodeAudioUpBody(opened);
            if (!frame) {
                malformed_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            // Counts the frames that opened and decoded, including those dropped further down for
            // their address, for flooding or for being muted.
            received_.fetch_add(1, std::memory_order_relaxed);
            // Also true while Peer is unset, so audio is refused until the session has sent its
            // first Bind.
            if (conn->Peer != from) {
                unknown_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            // Only frames that passed the checks above draw on the bucket, so datagrams others
            // send in this session's name do not use up its allowance.
            if (!conn->flood_.TryTake()) {
                flood_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
    }
    // Without a frame it was a Bind, since the other cases have returned. The answer is sealed
    // after PeerMutex is released and has an empty body, so a buffer of the seal's overhead is
    // enough.
    if (!frame) {
        std::array<std::uint8_t, wire::SealOverheadBytes> ack;
        const auto size = conn->SealDown(wire::PacketType::BindAck, {}, ack);
        SendDatagram(turn, std::span(ack.data(), size), from);
        return;
    }
    // Audio and control run on different threads: a frame that came in before the member
    // unmuted may be taken after, and is still one of the muted ones.
    if (conn->Muted.load() || arrival < conn->UnmutedAt.load()) {
        // For example, a frame arrives at 990, the member unmutes at 1,000 and the frame is taken
        // at 1,010. Muted is false by then, but 990 is before 1,000, so the frame still ends up
        // here.
        muted_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (clock != nullptr) {
        clock->End(&VoiceRelayStageTimes::Open);
    }
    Forward(turn, *conn, *frame, clock);
}

// Finds the channel and number the sender speaks under, seals a copy per listener under the
// channel's lock and sends them all after releasing it. The sender's lock and the channel's are
// taken one after the other, so the sender may lose its seat in between; that is why membership is
// checked again under the second lock.
void VoiceRelay::Impl::Forward(AudioTurn& turn, ControlConnection& sender,
                               const wire::AudioFrame& frame, StageClock* clock) {
    std::shared_ptr<Channel> channel;
    std::uint32_t source = 0;
    {
        MutexLock lock(sender.Mutex);
        channel = sender.Transmitting;
        if (channel) {
            const auto found = sender.SourceIn.find(channel->Name);
            source = found == sender.SourceIn.end() ? 0 : found->second;
        }
    }
    // The numbers Join hands out start at 1, so 0 stands for a sender without a seat.
    if (!channel || source == 0) {
        notInChannel_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    auto down = frame;
    // Listeners go by the number that Join gave this connection, whatever the frame itself carried
    // as its source.
    down.Source = source;
    const auto body = wire::EncodeAudioDownBody(down);
    // Levels count downwards from loud, so a frame is voiced when it is below the limit: with a
    // limit of 50, level 30 is speech and level 50 is not.
    const bool voiced = frame.Level < options_.VoicedBelowLevel;
    // Each receiver gets the frame sealed under its own key; one system call for the channel.
    std::array<udp::endpoint, kMaxRecipients> peers;
    std::array<mmsghdr, kMaxRecipients> messages{};
    // The message headers hold pointers into peers, packets and data. These are fixed arrays on
    // this thread's stack, so the pointers hold until sendmmsg has returned.
    std::array<std::array<std::uint8_t, wire::MaxDatagramBytes>, kMaxRecipients> packets;
    std::array<iovec, kMaxRecipients> data{};
    std::size_t count = 0;
    {
        MutexLock lock(channel->Mutex);
        const auto self = channel->Members.find(source);
        // The sender was taken out, or the channel closed, after its number was read above.
        if (channel->Closed || self == channel->Members.end()) {
            notInChannel_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        auto& member = self->second;
        // Only noted here. Tick announces it at its own pace, so a stream of frames does not
        // become an equal stream of events.
        member.Energy = wire::EnergyOfLevel(frame.Level);
        if (voiced) {
            member.LastVoiced = SteadyClock::now();
            // Announced on the change from silent to speaking only. The loop leaves nobody out, so
            // the speaker's own client is told as well.
            if (!member.Speaking) {
                member.Speaking = true;
                const auto event =
                    control::event::Speech{
                        .Channel = channel->Name, .UserId = member.UserId, .Speaking = true}
                        .Encode();
                for (auto& [other, each] : channel->Members) {
                    each.Conn->Send(event);
                }
            }
        }
        if (clock != nullptr) {
            clock->End(&VoiceRelayStageTimes::Route);
        }
        for (auto& [other, each] : channel->Members) {
            // Speakers do not get their own audio back, and the arrays above have room for 32
            // listeners.
            if (other == source || count == kMaxRecipients) {
                continue;
            }
            // A member whose client has not bound yet has no address. It is passed over and does
            // not count as a dropped datagram.
            if (const auto peer = each.Conn->PeerAddress()) {
                peers[count] = *peer;
                const auto size =
                    each.Conn->SealDown(wire::PacketType::AudioDown, body, packets[count]);
                data[count] = {packets[count].data(), size};
                auto& header = messages[count].msg_hdr;
                header.msg_name = peers[count].data();
                header.msg_namelen = static_cast<socklen_t>(peers[count].size());
                header.msg_iov = &data[count];
                header.msg_iovlen = 1;
                ++count;
            }
        }
    }
    // Nobody else can be reached. Returning here also keeps the stage log to frames that had at
    // least one listener.
    if (count == 0) {
        return;
    }
    if (clock != nullptr) {
        clock->End(&VoiceRelayStageTimes::Seal);
    }
    // Sent outside the channel's lock: handing datagrams to the kernel takes several times as
    // long as sealing them, and the room's other speakers must not queue behind it.
    const int sent = ::sendmmsg(turn.Socket.native_handle(), messages.data(),
                                static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    // sendmmsg returns how many datagrams it took, counted from the front, or -1 when the first
    // one failed. Of 6 datagrams, a result of 4 counts 4 as forwarded and 2 as dropped; -1 counts
    // all 6 as dropped.
    const auto delivered = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    forwarded_.fetch_add(delivered, std::memory_order_relaxed);
    // What the socket could not take at once is dropped, never queued.
    sendBusy_.fetch_add(count - delivered, std::memory_order_relaxed);
    if (clock != nullptr) {
        clock->End(&VoiceRelayStageTimes::Send);
        turn.Stages.Add(clock->Times());
    }
}

// Sends the single answers to Bind. Only a full socket is counted; other errors are let pass, and
// nothing is tried again.
void VoiceRelay::Impl::SendDatagram(AudioTurn& turn, std::span<const std::uint8_t> data,
                                    const udp::endpoint& to) {
    const auto sent = ::sendto(turn.Socket.native_handle(), data.data(), data.size(),
                               MSG_DONTWAIT | MSG_NOSIGNAL, to.data(), to.size());
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            sendBusy_.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// Arms the timer again only after Tick has returned, so two ticks do not overlap and the interval
// runs from the end of one to the start of the next.
void VoiceRelay::Impl::ArmTick() {
    tick_.expires_after(options_.EventInterval);
    tick_.async_wait([this](boost::system::error_code error) {
        if (error || stopped_) {
            return;
        }
        Tick();
        ArmTick();
    });
}

// Speech ends after the hangover without voiced frames; energy goes out when it moved.
void VoiceRelay::Impl::Tick() {
    // The channels are copied out so that the table's lock is not held while they are gone
    // through. One that closes meanwhile has no members left, so nothing is sent for it.
    std::vector<std::shared_ptr<Channel>> channels;
    {
        MutexLock lock(channelsMutex_);
        for (const auto& [name, channel] : channels_) {
            channels.push_back(channel);
        }
    }
    const auto now = SteadyClock::now();
    for (const auto& channel : channels) {
        MutexLock lock(channel->Mutex);
        for (auto& [source, member] : channel->Members) {
            // The hangover bridges short pauses: at 300 ms, a gap of 200 ms between two words does
            // not end the speech, while one of 400 ms does.
            if (member.Speaking && now - member.LastVoiced > options_.SpeechHangover) {
                member.Speaking = false;
                // A client that stops sending frames leaves its last level standing. Setting it to
                // 0 here makes the check below announce the silence in this same tick.
                member.Energy = 0;
                const auto event =
                    control::event::Speech{
                        .Channel = channel->Name, .UserId = member.UserId, .Speaking = false}
                        .Encode();
                for (auto& [other, each] : channel->Members) {
                    each.Conn->Send(event);
                }
            }
            // Small moves are held back: after a sent 0.40, a value of 0.43 waits and 0.46 goes
            // out. A fall to 0 goes out however small it is, so that a client's display does not
            // stay at 0.03 during silence.
            if (std::abs(member.Energy - member.SentEnergy) >= 0.05 ||
                (member.Energy == 0 && member.SentEnergy != 0)) {
                member.SentEnergy = member.Energy;
                const auto event =
                    control::event::Energy{
                        .Channel = channel->Name, .UserId = member.UserId, .Level = member.Energy}
                        .Encode();
                for (auto& [other, each] : channel->Members) {
                    // Droppable, because a later level makes up for a missed one. Speech events
                    // are sent without this flag, since a missed end of speech would leave the
                    // member shown as speaking.
                    each.Conn->Send(event, true);
                }
            }
        }
    }
}

// Turns a login token into a session. The opener, the sealer and the ids are set before the
// connection goes into sessions_, because from that moment audio threads may find it and use them.
control::Login::Result VoiceRelay::Impl::Login(ControlConnection& conn,
                                               const control::Login::Arguments& args) {
    const auto grant = tokens_->Verify(args.Token);
    if (!grant || grant->Kind != VoiceTokenKind::Login) {
        throw ServiceError(ErrorCode::Unauthenticated,
                           "The voice login token is not valid or has expired");
    }
    // Held from the test of the new id to its insertion, so two logins cannot take the same one.
    // Taking the connection's lock after this one is the order Stop uses too.
    MutexLock lock(sessionsMutex_);
    MutexLock connLock(conn.Mutex);
    // Tested before the token is spent, so a second login on the same connection does not use one
    // up.
    if (!conn.UserId.empty()) {
        throw ServiceError(ErrorCode::FailedPrecondition, "This connection is logged in already");
    }
    // A login token opens one session: copied, it opens no other.
    if (!Spend(args.Token, 0)) {
        throw ServiceError(ErrorCode::Unauthenticated, "The voice login token was used already");
    }
    std::uint64_t id = 0;
    // Eight random bytes form the id. It is drawn again when it is taken or 0, since 0 stands for
    // no session. The old value needs no reset: eight shifts of 8 bits push all of it out.
    do {
        const auto bytes = SecureRandomBytes(8);
        for (auto b : bytes) {
            id = (id << 8) | b;
        }
    } while (id == 0 || sessions_.contains(id));
    // A fresh key per session; it leaves only in this answer, on the control connection.
    auto random = SecureRandomBytes(wire::SessionKey{}.size());
    wire::SessionKey key;
    std::copy(random.begin(), random.end(), key.begin());
    control::Login::Result result{
        .UserId = grant->UserId, .Session = id, .Key = key, .UdpPort = port_};
    conn.UpOpener = std::make_unique<wire::Opener>(key);
    conn.DownSealer = std::make_unique<wire::Sealer>(key);
    // The random bytes and the local key are wiped once the opener and sealer are made. The copy
    // in the result has to stay until Dispatch has encoded it, and is wiped there.
    OPENSSL_cleanse(random.data(), random.size());
    OPENSSL_cleanse(key.data(), key.size());
    conn.SessionId = id;
    conn.UserId = grant->UserId;
    sessions_.emplace(id, conn.shared_from_this());
    return result;
}

// Finds or makes the channel under one lock, so of several joins at the same moment exactly one
// gets `created` and with it the duty to subscribe. The lookup leaves a null entry for a new name,
// and that null is what marks it as new.
std::shared_ptr<Channel> VoiceRelay::Impl::OpenChannel(const std::string& name, bool& created) {
    MutexLock lock(channelsMutex_);
    auto& slot = channels_[name];
    created = slot == nullptr;
    if (created) {
        slot = std::make_shared<Channel>(name);
        // Told under the table's lock, as Closed is in CloseIfEmpty, so that the directory hears
        // of the opening and closing of one name in the order they happened.
        directory_->Opened(name, address_);
    }
    return slot;
}

// Seats a connection in a room's channel. The token, its earlier use, the player's membership and
// the channel's host are all checked before the channel is opened, so a refused join leaves no
// empty channel behind. A connection that is seated already keeps its source number and just gets
// the list of participants again.
control::Join::Result VoiceRelay::Impl::Join(const std::shared_ptr<ControlConnection>& conn,
                                             const control::Join::Arguments& args) {
    const auto& name = args.Channel;
    const auto grant = tokens_->Verify(args.Token);
    // The grant must name both this connection's user and this channel, so a token minted for
    // another player or another room does not open it.
    if (!grant || grant->Kind != VoiceTokenKind::Channel || grant->UserId != conn->UserId ||
        grant->Channel != name) {
        throw ServiceError(ErrorCode::Unauthenticated,
                           "The channel token is not valid for " + name + " or has expired");
    }
    // Bound to the session that used it first, which may use it again (leave and join).
    if (!Spend(args.Token, conn->SessionId)) {
        throw ServiceError(ErrorCode::Unauthenticated,
                           "The channel token for " + name + " was used on another connection");
    }
    const bool transmit = args.Transmit;
    // The token alone is not enough: the player may have left the room since it was minted, so the
    // stored document is read now.
    const auto members =
        RoomMembers(backend_->Documents().Get(std::string(model::paths::RoomCollection), name));
    const auto self = members.find(conn->UserId);
    if (self == members.end()) {
        throw NotAMember(name);
    }
    // One channel per room over every node: a member of a channel hosted elsewhere joins there.
    if (const auto host = directory_->Claim(name, address_); host != address_) {
        throw ServiceError(ErrorCode::FailedPrecondition, "The voice channel of room " + name +
                                                              " is on the relay at " + host +
                                                              ": join it there");
    }
    // Goes round again when the channel it found was closed before its lock could be taken.
    // CloseIfEmpty marks a channel closed and takes it out of the table in one step, so the next
    // round makes a new one.
    for (;;) {
        bool created = false;
        auto channel = OpenChannel(name, created);
        if (created) {
            std::weak_ptr<Impl> weak = weak_from_this();
            // Made only by the join that created the channel, so a channel has one subscription.
            // The callback keeps the name and not the channel: a late roster is applied to
            // whichever channel has that name by then, or to none.
            const auto subscription = backend_->Documents().Subscribe(
                std::string(model::paths::RoomCollection), name,
                [weak, name](const DocumentState& state) {
                    // Runs under the store's lock: only hand the roster on.
                    if (auto relay = weak.lock()) {
                        // The roster is read out here, while the document's state is at hand; the
                        // posted handler gets its own map.
                        asio::post(relay->io_, [weak, name, members = RoomMembers(state)] {
                            if (auto relay = weak.lock()) {
                                relay->ApplyRoster(name, members);
                            }
                        });
                    }
                });
            MutexLock lock(channel->Mutex);
            channel->RoomSubscription = subscription;
        }
        control::Join::Result joined{.Channel = name, .Source = 0, .Participants = {}};
        auto& source = joined.Source;
        std::shared_ptr<ControlConnection> replaced;
        {
            MutexLock lock(channel->Mutex);
            if (channel->Closed) {
                continue;  // emptied meanwhile: open it again
            }
            for (auto it = channel->Members.begin(); it != channel->Members.end(); ++it) {
                if (it->second.Conn == conn) {
                    // This connection sits here already. A source that is not 0 skips the block
                    // below, so nobody is told of a new participant.
                    source = it->first;
                } else if (it->second.UserId == conn->UserId) {
                    // One seat per user: the newer connection takes it (a client that
                    // reconnects need not wait for its old connection to time out).
                    replaced = it->second.Conn;
                    RemoveLocked(*channel, it);
                    // The iterator is gone with the removed seat, so the loop must end here. There
                    // is no other seat to look for, since a join removes the user's previous one.
                    break;
                }
            }
            if (source == 0) {
                // fetch_add returns the value before the addition, so the first member gets 1. A
                // member who leaves and joins again gets a new number.
                source = nextSource_.fetch_add(1) + 1;
                const auto added = control::event::ParticipantAdded{.Channel = name,
                                                                    .UserId = conn->UserId,
                                                                    .DisplayName = self->second,
                                                                    .Source = source}
                                       .Encode();
                // Sent before the newcomer is added, so that it does not get its own arrival as an
                // event. It learns who is here, itself included, from the participants in its
                // answer.
                for (auto& [number, member] : channel->Members) {
                    member.Conn->Send(added);
                }
                const auto member =
                    channel->Members.emplace(source, Member{conn, conn->UserId, self->second});
                // Published under the channel's lock, like the Left in RemoveLocked, so that the
                // directory gets joins and leaves in the order they happened here.
                Publish(*channel, source, member.first->second, conn->Muted.load());
            }
            for (const auto& [number, member] : channel->Members) {
                joined.Participants.push_back(
                    {.UserId = member.UserId, .Name = member.Name, .Source = number});
            }
        }
        {
            // The channel's lock is released before this one is taken. Until the entries below are
            // made, Forward finds no seat for this connection and drops its frames.
            MutexLock lock(conn->Mutex);
            conn->Joined[name] = channel;
            conn->SourceIn[name] = source;
            if (transmit) {
                conn->Transmitting = channel;
            }
        }
        // The old connection loses only this channel. It stays logged in and keeps the others it
        // joined, and the reason tells its user what happened.
        if (replaced) {
            Forget(*replaced, name, channel);
            replaced->Send(control::event::ChannelClosed{
                .Channel = name, .Reason = "You joined this voice channel on another connection"}
                               .Encode());
        }
        return joined;
    }
}

// Builds the event first, because the erase ends the iterator it reads from. The removed
// connection is not sent the event, and its own Joined entry is left to the caller, who clears it
// under the connection's lock, outside this one.
void VoiceRelay::Impl::RemoveLocked(Channel& channel,
                                    std::map<std::uint32_t, Member>::iterator member) {
    const auto removed =
        control::event::ParticipantRemoved{
            .Channel = channel.Name, .UserId = member->second.UserId, .Source = member->first}
            .Encode();
    directory_->Left(channel.Name, MemberId(member->second.UserId, member->first));
    channel.Members.erase(member);
    for (auto& [number, each] : channel.Members) {
        each.Conn->Send(removed);
    }
}

// Does nothing unless the connection still has this very channel object under the name. It may
// have left by itself meanwhile, or joined a newer channel of the same name, and that one must
// stay.
void VoiceRelay::Impl::Forget(ControlConnection& conn, const std::string& name,
                              const std::shared_ptr<Channel>& channel) {
    MutexLock lock(conn.Mutex);
    const auto found = conn.Joined.find(name);
    if (found == conn.Joined.end() || found->second != channel) {
        return;
    }
    conn.Joined.erase(found);
    conn.SourceIn.erase(name);
    if (conn.Transmitting == channel) {
        conn.Transmitting.reset();
    }
}

bool VoiceRelay::Impl::Admit(const asio::ip::address& peer) {
    return admission_.TryAdmit(peer);
}

void VoiceRelay::Impl::Release(const asio::ip::address& peer) {
    admission_.Release(peer);
}

// True for a token's first use, and for another use by the same session. Session 7 may spend a
// channel token twice, but session 9 is then refused. A login spends with owner 0, for which a
// second use is refused whoever asks.
bool VoiceRelay::Impl::Spend(const std::string& token, std::uint64_t owner) {
    const auto now = SteadyClock::now();
    MutexLock lock(spentMutex_);
    // The entries are in order of expiry, so the loop can stop at the first one not yet due.
    // Clearing on each call keeps the table to about the tokens used within one lifetime.
    while (!spentOrder_.empty() && spentOrder_.front().first <= now) {
        spent_.erase(spentOrder_.front().second);
        spentOrder_.pop_front();
    }
    const auto [found, fresh] = spent_.emplace(token, owner);
    if (!fresh) {
        return owner != 0 && found->second == owner;
    }
    // Past its lifetime from now the token has expired, whenever it was minted.
    spentOrder_.emplace_back(now + tokens_->Lifetime() + std::chrono::seconds(1), token);
    return true;
}

// Both locks are held from the test to the removal, so that no join slips in between: OpenChannel
// has to wait for the table, and a join that already holds the channel finds Closed set once it
// gets the lock.
void VoiceRelay::Impl::CloseIfEmpty(const std::shared_ptr<Channel>& channel) {
    SubscriptionId subscription = 0;
    {
        MutexLock lock(channelsMutex_);
        MutexLock channelLock(channel->Mutex);
        if (!channel->Members.empty() || channel->Closed) {
            return;
        }
        channel->Closed = true;
        subscription = channel->RoomSubscription;
        const auto found = channels_.find(channel->Name);
        if (found != channels_.end() && found->second == channel) {
            channels_.erase(found);
            directory_->Closed(channel->Name);
        }
    }
    // Done after both locks are released, so that neither is held while the document store, which
    // has a lock of its own, is called.
    if (subscription != 0) {
        backend_->Documents().Unsubscribe(subscription);
    }
}

// Leaving a channel one is not in returns quietly, so a repeated request is answered like the
// first. The connection's side is cleared first, which stops Forward from accepting its frames for
// the channel, and then the seat is given up.
void VoiceRelay::Impl::Leave(ControlConnection& conn, const control::Leave::Arguments& args) {
    const auto& name = args.Channel;
    std::shared_ptr<Channel> channel;
    {
        MutexLock lock(conn.Mutex);
        const auto found = conn.Joined.find(name);
        if (found == conn.Joined.end()) {
            return;
        }
        channel = found->second;
        conn.Joined.erase(found);
        conn.SourceIn.erase(name);
        if (conn.Transmitting == channel) {
            conn.Transmitting.reset();
        }
    }
    {
        MutexLock lock(channel->Mutex);
        for (auto it = channel->Members.begin(); it != channel->Members.end(); ++it) {
            // Compared by connection and not by user, since a newer connection of the same user
            // may hold the seat by now and must keep it.
            if (it->second.Conn.get() == &conn) {
                RemoveLocked(*channel, it);
                break;
            }
        }
    }
    CloseIfEmpty(channel);
}

// Picks one of the joined channels to speak in, replacing the choice before it. Forward reads the
// choice for each frame, so the next frame it handles goes to the new channel.
void VoiceRelay::Impl::Transmit(ControlConnection& conn, const control::Transmit::Arguments& args) {
    const auto& name = args.Channel;
    MutexLock lock(conn.Mutex);
    const auto found = conn.Joined.find(name);
    if (found == conn.Joined.end()) {
        throw ServiceError(ErrorCode::FailedPrecondition, "Join channel " + name + " first");
    }
    conn.Transmitting = found->second;
}

control::Mute::Result VoiceRelay::Impl::Mute(ControlConnection& conn,
                                             const control::Mute::Arguments& args) {
    // The time is written before Muted goes false, and OnDatagram reads Muted first and the time
    // second. A thread that finds the member unmuted therefore also finds the new time.
    if (!args.Muted && conn.Muted.load()) {
        // Set only on a real change from muted to unmuted. A repeated unmute would otherwise drop
        // frames that arrived while the member was allowed to speak.
        conn.UnmutedAt = RealNanoseconds();
    }
    conn.Muted = args.Muted;
    std::map<std::string, std::shared_ptr<Channel>> joined;
    std::map<std::string, std::uint32_t> sources;
    {
        MutexLock lock(conn.Mutex);
        // Copied out, so that the channels' locks below are taken without holding the
        // connection's.
        joined = conn.Joined;
        sources = conn.SourceIn;
    }
    for (const auto& [name, channel] : joined) {
        MutexLock lock(channel->Mutex);
        const auto source = sources.find(name);
        const auto member = source == sources.end() ? channel->Members.end()
                                                    : channel->Members.find(source->second);
        // The member may have been taken out since the copy was made. Otherwise, publishing under
        // the same member id updates the directory's entry instead of adding one.
        if (member != channel->Members.end()) {
            Publish(*channel, member->first, member->second, args.Muted);
        }
    }
    return {.Muted = args.Muted};
}

// Passes a message on to the channel's members, the sender included. It is queued for all of them
// under the channel's lock, so they get the messages of a channel in the same order.
void VoiceRelay::Impl::Text(ControlConnection& conn, const control::Text::Arguments& args) {
    const auto& name = args.Channel;
    std::shared_ptr<Channel> channel;
    {
        MutexLock lock(conn.Mutex);
        const auto found = conn.Joined.find(name);
        if (found == conn.Joined.end()) {
            throw NotAMember(name);
        }
        channel = found->second;
    }
    MutexLock lock(channel->Mutex);
    // The display name is looked up in the member's seat, where Join put it from the room
    // document; the client's request does not decide it.
    std::string sender;
    for (const auto& [number, member] : channel->Members) {
        if (member.Conn.get() == &conn) {
            sender = member.Name;
        }
    }
    const auto event =
        control::event::Text{
            .Channel = name, .UserId = conn.UserId, .DisplayName = sender, .Message = args.Text}
            .Encode();
    for (auto& [number, member] : channel->Members) {
        member.Conn->Send(event);
    }
}

// Runs for a new member and again when its mute changes. The channel's lock must be held, since
// `member` refers into its map, and the relay address tells other nodes where the member is
// connected.
void VoiceRelay::Impl::Publish(const Channel& channel, std::uint32_t source, const Member& member,
                               bool muted) {
    directory_->Joined(channel.Name, MemberId(member.UserId, source),
                       {member.UserId, member.Name, address_, muted});
}

// A player who left the room's Players (kicked, or the room went) leaves its channel.
void VoiceRelay::Impl::ApplyRoster(const std::string& name,
                                   std::map<std::string, std::string> members) {
    // When the room is gone the roster is empty, so this names everyone and the channel closes
    // with its last member.
    DropMembers(
        name, [&](const Member& member) { return !members.contains(member.UserId); },
        "You are no longer a player of room " + name);
}

// Serves both a changed roster and a channel lost to another relay. Seats are taken away under the
// channel's lock; the connections concerned are updated and told after it is released, and the
// channel is closed if nobody is left. `drop` runs under that lock, so it must not take it again.
void VoiceRelay::Impl::DropMembers(const std::string& name,
                                   const std::function<bool(const Member&)>& drop,
                                   const std::string& reason) {
    std::shared_ptr<Channel> channel;
    {
        MutexLock lock(channelsMutex_);
        const auto found = channels_.find(name);
        if (found == channels_.end()) {
            return;
        }
        channel = found->second;
    }
    std::vector<std::shared_ptr<ControlConnection>> dropped;
    {
        MutexLock lock(channel->Mutex);
        for (auto it = channel->Members.begin(); it != channel->Members.end();) {
            if (!drop(it->second)) {
                ++it;
                continue;
            }
            dropped.push_back(it->second.Conn);
            // Erasing from a map ends only the erased element's iterator, so the next one is taken
            // beforehand and remains good.
            auto next = std::next(it);
            RemoveLocked(*channel, it);
            it = next;
        }
    }
    for (const auto& conn : dropped) {
        Forget(*conn, name, channel);
        conn->Send(control::event::ChannelClosed{.Channel = name, .Reason = reason}.Encode());
    }
    CloseIfEmpty(channel);
}

// Called from Shut, once per connection. The session is removed first, so its later datagrams
// count as unknown, and then the seats are given up, closing channels that became empty. The
// references dropped here may be the last ones in the relay's tables; the handler that runs Shut
// still holds the connection.
void VoiceRelay::Impl::Disconnected(ControlConnection& conn) {
    std::map<std::string, std::shared_ptr<Channel>> joined;
    std::uint64_t session = 0;
    {
        MutexLock lock(conn.Mutex);
        joined.swap(conn.Joined);
        conn.SourceIn.clear();
        conn.Transmitting.reset();
        session = conn.SessionId;
    }
    // A connection that never logged in has session 0, which is not in the table, and has joined
    // nothing, so there is nothing more to do for it.
    if (session != 0) {
        MutexLock lock(sessionsMutex_);
        sessions_.erase(session);
    }
    for (const auto& [name, channel] : joined) {
        {
            MutexLock lock(channel->Mutex);
            for (auto it = channel->Members.begin(); it != channel->Members.end(); ++it) {
                if (it->second.Conn.get() == &conn) {
                    RemoveLocked(*channel, it);
                    break;
                }
            }
        }
        CloseIfEmpty(channel);
    }
}

VoiceRelay::VoiceRelay(std::shared_ptr<Backend> backend, std::shared_ptr<const VoiceTokens> tokens,
                       VoiceRelayOptions options, std::shared_ptr<VoiceChannelDirectory> channels)
    : impl_(std::make_shared<Impl>(std::move(backend), std::move(tokens), std::move(options),
                                   std::move(channels))) {}

// Stops here and does not leave it to Impl's destructor: a callback that has just locked its weak
// pointer may keep Impl a moment longer, and the threads must have ended by the time the owner's
// destructor returns.
VoiceRelay::~VoiceRelay() {
    Stop();
}

void VoiceRelay::Start() {
    impl_->Start();
}
void VoiceRelay::Stop() {
    impl_->Stop();
}
std::uint16_t VoiceRelay::Port() const {
    return impl_->Port();
}
VoiceRelayStats VoiceRelay::Stats() const {
    return impl_->Stats();
}
std::vector<VoiceRelayStageTimes> VoiceRelay::StageTimes() const {
    return impl_->StageTimes();
}
std::size_t VoiceRelay::MembersOf(const std::string& channel) const {
    return impl_->MembersOf(channel);
}
std::string VoiceRelay::Address() const {
    return impl_->Address();
}
std::vector<VoiceChannelMember> VoiceRelay::ChannelMembers(const std::string& channel) const {
    return impl_->ChannelMembers(channel);
}

Value VoiceRelay::MintToken(const Object& arguments, const std::string& callerUserId) const {
    return impl_->MintToken(arguments, callerUserId);
}

// Mints a login token, or a token for one channel if the caller is among the room's stored
// players. The grant names callerUserId and takes no user from the arguments. For a channel this
// may wait on the directory, and it fails when the claim does.
Value VoiceRelay::Impl::MintToken(const Object& arguments, const std::string& callerUserId) const {
    if (callerUserId.empty()) {
        throw ServiceError(ErrorCode::Unauthenticated, "Sign in before asking for a voice token");
    }
    using Asked = protocol::fn::VoiceToken::Arguments;
    const auto asked = Asked::Decode(arguments);
    VoiceGrant grant;
    grant.UserId = callerUserId;
    // A login is answered with this relay's own address; for a channel it is replaced below by the
    // address of the relay that hosts it.
    auto relay = address_;
    if (asked.What == Asked::Kind::Login) {
        grant.Kind = VoiceTokenKind::Login;
    } else {
        grant.Kind = VoiceTokenKind::Channel;
        grant.Channel = control::CheckedChannelName(asked.Channel);
        if (!MemberName(backend_->Documents(), grant.Channel, callerUserId)) {
            throw NotAMember(grant.Channel);
        }
        // Claimed here when no relay hosts it yet, so that every node sends its members to us.
        relay = directory_->Claim(grant.Channel, address_);
    }
    protocol::fn::VoiceToken::Result answer{tokens_->Mint(grant), tokens_->Lifetime().count(),
                                            port_, std::nullopt};
    if (directory_->Shared()) {
        answer.Relay = relay;
    }
    return answer.Encode();
}

}  // namespace valskarn::server::voice
