/*
 * Keeps one client connection to a voice relay: a TCP or TLS control channel carrying JSON lines,
 * and a UDP socket carrying sealed audio. Connect must succeed first, then a login made through
 * Request yields the session that Bind needs, and audio flows once the relay acknowledges the
 * bind. Nearly all state belongs to the single VoiceIo thread, and public calls post their work
 * there. Sending audio is the exception: it seals under a mutex and writes to the socket from the
 * calling thread. Every way of closing ends in End, which fails whatever is still waiting.
 */
#include "voice/client/RelayConnection.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "protocol/voice/VoiceSeal.hpp"

namespace valskarn::voice {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
namespace json = boost::json;

namespace {

// Ten binds 200 ms apart: the first goes out at once, the last after 1.8 s, and Bind fails after
// about 2 s without an answer.
constexpr int kBindAttempts = 10;
constexpr std::chrono::milliseconds kBindRetry{200};

protocol::ServiceError Unavailable(const std::string& why) {
    return {protocol::ErrorCode::Unavailable, why};
}

}  // namespace

RelayAddress RelayAddress::Parse(const std::string& text) {
    // The last colon separates the port, so IPv6 hosts work in brackets: "[::1]:4000" splits into
    // "[::1]" and "4000", and the brackets are then removed.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        throw protocol::ServiceError(protocol::ErrorCode::BadRequest,
                                     "A voice relay address reads host:port, not \"" + text + "\"");
    }
    RelayAddress address;
    address.Host = text.substr(0, colon);
    if (address.Host.size() > 2 && address.Host.front() == '[' && address.Host.back() == ']') {
        address.Host = address.Host.substr(1, address.Host.size() - 2);
    }
    try {
        std::size_t used = 0;
        const auto port = std::stoul(text.substr(colon + 1), &used);
        // The whole rest must be used up, which rejects "80x". This exception and those of
        // std::stoul (no number, overflow) all end in the catch below as one BadRequest.
        if (used != text.size() - colon - 1 || port == 0 || port > 65535) {
            throw std::out_of_range("port");
        }
        address.Port = static_cast<std::uint16_t>(port);
    } catch (const std::exception&) {
        throw protocol::ServiceError(protocol::ErrorCode::BadRequest,
                                     "The voice relay port in \"" + text + "\" is not valid");
    }
    return address;
}

// Work and Thread both depend on Context, so Context is declared first. Work keeps run() from
// returning while no operation is pending.
struct VoiceIo::Impl {
    asio::io_context Context;
    asio::executor_work_guard<asio::io_context::executor_type> Work{asio::make_work_guard(Context)};
    std::thread Thread;
};

VoiceIo::VoiceIo() : impl_(std::make_unique<Impl>()) {
    impl_->Thread = std::thread([this] { impl_->Context.run(); });
}

// Stopping leaves queued handlers unrun. Every RelayConnection on this VoiceIo must therefore be
// destroyed earlier, since its destructor waits for a handler to run here. The join also means
// this must not run on the io thread itself.
VoiceIo::~VoiceIo() {
    impl_->Work.reset();
    impl_->Context.stop();
    impl_->Thread.join();
}

bool VoiceIo::IsCurrent() const {
    return impl_->Thread.get_id() == std::this_thread::get_id();
}

namespace {

// Returns null when TLS is off, which Plain takes as the choice of a bare TCP socket. An empty
// CaFile selects the system's certificate authorities.
std::shared_ptr<ssl::context> ClientTls(const RelayTls& tls) {
    if (!tls.Enabled) {
        return nullptr;
    }
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
    context->set_verify_mode(ssl::verify_peer);
    try {
        if (tls.CaFile.empty()) {
            context->set_default_verify_paths();
        } else {
            context->load_verify_file(tls.CaFile);
        }
    } catch (const std::exception& error) {
        throw protocol::ServiceError(protocol::ErrorCode::BadRequest,
                                     "The certificate authorities for voice cannot be read (" +
                                         tls.CaFile + "): " + error.what());
    }
    return context;
}

}  // namespace

// Handlers of pending operations hold a shared pointer to this object, so it can outlive the
// RelayConnection that made it until the last of them has run.
class RelayConnection::Impl : public std::enable_shared_from_this<Impl> {
public:
    using TlsStream = ssl::stream<tcp::socket>;

    Impl(VoiceIo& io, Handlers handlers, const RelayTls& tls)
        : voiceIo_(io),
          io_(io.Internals().Context),
          handlers_(std::move(handlers)),
          tls_(ClientTls(tls)),
          control_(Plain(io_, tls_)),
          audio_(io_),
          in_(wire::MaxControlLine + 1) {}

    Task<void> Connect(RelayAddress address) {
        // The task finishes on the io thread, after name lookup, TCP connect and, with TLS, the
        // handshake. A failure in any of these steps completes it with Unavailable.
        auto done = std::make_shared<TaskCompletionSource<void>>();
        asio::post(io_, [self = shared_from_this(), address, done] {
            self->relay_ = address;
            auto resolver = std::make_shared<tcp::resolver>(self->io_);
            resolver->async_resolve(
                address.Host, std::to_string(address.Port),
                [self, resolver, done](boost::system::error_code error,
                                       tcp::resolver::results_type results) {
                    if (error) {
                        done->TrySetError(Unavailable("The voice relay " + self->relay_.Host +
                                                      " cannot be found: " + error.message()));
                        return;
                    }
                    asio::async_connect(
                        self->Socket(), results,
                        [self, done](boost::system::error_code error, const tcp::endpoint& at) {
                            if (error) {
                                done->TrySetError(Unavailable(
                                    "The voice relay cannot be reached: " + error.message()));
                                return;
                            }
                            boost::system::error_code ignored;
                            self->Socket().set_option(tcp::no_delay(true), ignored);
                            // A name may resolve to several addresses. The one that accepted the
                            // TCP connection is kept, so that audio goes to the same machine as
                            // the login.
                            self->relayIp_ = at.address();
                            self->Secure(done);
                        });
                });
        });
        return done->GetTask();
    }

    Task<json::object> Request(std::string op, json::object args) {
        auto done = std::make_shared<TaskCompletionSource<json::object>>();
        asio::post(io_, [self = shared_from_this(), op = std::move(op), args = std::move(args),
                         done]() mutable {
            // Checked on the io thread, where End also runs: a request either fails here or is in
            // pending_ by the time End fails everything there.
            if (!self->open_) {
                done->TrySetError(Unavailable("The voice relay connection is closed"));
                return;
            }
            const auto id = self->nextId_++;
            // Registered under its id, by which OnLine finds it again, so answers may arrive in
            // any order.
            self->pending_.emplace(id, done);
            self->Queue(
                control::Request{.Id = id, .Op = std::move(op), .Args = std::move(args)}.Encode());
        });
        return done->GetTask();
    }

    Task<void> Bind(const control::Login::Result& login) {
        auto done = std::make_shared<TaskCompletionSource<void>>();
        // The key is copied now, since the caller's login result may be gone when the posted work
        // runs. Bind relies on relayIp_, which Connect sets.
        auto keys = std::make_shared<SessionKeys>(login.Key);
        asio::post(io_, [self = shared_from_this(), id = login.Session, keys, port = login.UdpPort,
                         done] { self->OpenAudio(id, keys, port, done); });
        return done->GetTask();
    }

    void SendAudio(std::uint32_t sequence, std::uint8_t level, std::span<const std::uint8_t> opus) {
        if (opus.empty() || opus.size() > wire::MaxOpusBytes) {
            return;  // no frame of ours is that size; the relay would drop it anyway
        }
        wire::AudioFrame frame;
        frame.Sequence = sequence;
        frame.Level = level;
        frame.Opus = opus;
        std::array<std::uint8_t, wire::MaxDatagramBytes> packet;
        std::size_t size = 0;
        {
            // The lock spans the bound_ check, the counter step and the sealing, so two sending
            // threads cannot use the same counter. Frames sent before the bind is acknowledged are
            // dropped without an error.
            std::lock_guard lock(audioMutex_);
            if (!bound_) {
                return;
            }
            size = SealUp(wire::PacketType::AudioUp, wire::EncodeAudioUpBody(frame), packet);
        }
        SendDatagram(std::span(packet.data(), size));
    }

    std::uint64_t DroppedDatagrams() const { return dropped_.load(std::memory_order_relaxed); }

    void SendDatagram(std::span<const std::uint8_t> data) {
        const int fd = audioFd_.load();
        if (fd >= 0) {
            // The socket is connected to the relay; a full buffer drops this frame only.
            ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }

    void PostAfter(std::chrono::milliseconds delay, std::function<void()> action) {
        PostAt(std::chrono::steady_clock::now() + delay, std::move(action));
    }

    void PostAt(std::chrono::steady_clock::time_point when, std::function<void()> action) {
        // The handler keeps both the timer and this object alive until the time comes. Closing
        // does not cancel the timer; the action is just skipped when it fires.
        auto timer = std::make_shared<asio::steady_timer>(io_, when);
        timer->async_wait([self = shared_from_this(), timer,
                           action = std::move(action)](boost::system::error_code error) {
            if (!error && !self->closed_) {
                action();
            }
        });
    }

    void Post(std::function<void()> action) {
        asio::post(io_, [self = shared_from_this(), action = std::move(action)] {
            if (!self->closed_) {
                action();
            }
        });
    }

    void Close() {
        // Only the first call does the work. On the io thread the connection has ended when this
        // returns; from other threads the end follows later. Neither way raises OnClosed.
        if (closing_.exchange(true)) {
            return;
        }
        if (voiceIo_.IsCurrent()) {
            End("", false);
            return;
        }
        asio::post(io_, [self = shared_from_this()] { self->End("", false); });
    }

    bool IsOpen() const { return open_.load(); }

    // Closes and waits until the close has run on the connection's thread, so that no
    // callback is running or will run once this returns.
    void CloseAndWait() {
        // Waiting here on the io thread would block the very thread that has to run the posted
        // End, so it ends directly instead.
        if (voiceIo_.IsCurrent()) {
            closing_ = true;
            End("", false);
            return;
        }
        closing_ = true;
        auto ended = std::make_shared<std::promise<void>>();
        auto done = ended->get_future();
        // Posted even if Close ran before: End then does nothing the second time, but the wait
        // still covers handlers queued earlier.
        asio::post(io_, [self = shared_from_this(), ended] {
            self->End("", false);
            ended->set_value();
        });
        done.wait();
    }

private:
    static std::variant<tcp::socket, TlsStream> Plain(asio::io_context& io,
                                                      const std::shared_ptr<ssl::context>& tls) {
        if (tls) {
            // The kind of stream is fixed here for the life of the connection; Socket, Read and
            // Write follow whichever the variant holds.
            return std::variant<tcp::socket, TlsStream>(std::in_place_type<TlsStream>, io, *tls);
        }
        return std::variant<tcp::socket, TlsStream>(std::in_place_type<tcp::socket>, io);
    }

    tcp::socket& Socket() {
        if (auto* secure = std::get_if<TlsStream>(&control_)) {
            return secure->next_layer();
        }
        return std::get<tcp::socket>(control_);
    }

    // The TLS handshake when asked for, then the connection is open.
    void Secure(const std::shared_ptr<TaskCompletionSource<void>>& done) {
        auto* secure = std::get_if<TlsStream>(&control_);
        if (secure == nullptr) {
            Opened(done);
            return;
        }
        // Sends the host name in the handshake, so a server with several certificates can pick the
        // matching one.
        if (!SSL_set_tlsext_host_name(secure->native_handle(), relay_.Host.c_str())) {
            done->TrySetError(Unavailable("The voice relay's name cannot be sent for TLS"));
            return;
        }
        // Peer verification alone accepts any certificate from a known authority; this also
        // requires it to be issued for the relay's host name.
        secure->set_verify_callback(ssl::host_name_verification(relay_.Host));
        secure->async_handshake(ssl::stream_base::client, [self = shared_from_this(),
                                                           done](boost::system::error_code error) {
            if (error) {
                boost::system::error_code ignored;
                self->Socket().close(ignored);
                done->TrySetError(
                    Unavailable("The voice relay's TLS handshake failed: " + error.message()));
                return;
            }
            self->Opened(done);
        });
    }

    void Opened(const std::shared_ptr<TaskCompletionSource<void>>& done) {
        // The connection may have been closed while the lookup or handshake was under way, and
        // must not open again after End.
        if (closed_) {
            done->TrySetError(Unavailable("The voice connection was closed"));
            return;
        }
        open_ = true;
        Read();
        done->TrySetResult();
    }

    // The session key, once for each direction.
    struct SessionKeys {
        explicit SessionKeys(const wire::SessionKey& key) : Up(key), Down(key) {}
        // Up is used under audioMutex_ by any sending thread, Down on the io thread alone, so
        // opening and sealing do not wait for each other.
        wire::Sealer Up;
        wire::Opener Down;
    };

    void OpenAudio(std::uint64_t session, const std::shared_ptr<SessionKeys>& keys,
                   std::uint16_t port, const std::shared_ptr<TaskCompletionSource<void>>& done) {
        boost::system::error_code error;
        udp::endpoint relay(relayIp_, port);
        audio_.open(relay.protocol(), error);
        if (!error) {
            // Connecting a UDP socket fixes its peer: SendDatagram needs no address, and the
            // system delivers only datagrams from the relay's address and port.
            audio_.connect(relay, error);
        }
        if (error) {
            done->TrySetError(
                Unavailable("The voice audio socket cannot open: " + error.message()));
            return;
        }
        {
            std::lock_guard lock(audioMutex_);
            session_ = session;
            keys_ = keys;
        }
        // Published after the session and keys are in place; from here on SendDatagram has a
        // socket to write to.
        audioFd_ = audio_.native_handle();
        bindDone_ = done;
        ReceiveAudio();
        SendBind(kBindAttempts);
    }

    // Under audioMutex_, with the keys set.
    std::size_t SealUp(wire::PacketType type, std::span<const std::uint8_t> body,
                       std::span<std::uint8_t> out) {
        // The counter steps before use, so the first packet carries 1. Binds and audio share it:
        // if two binds went out before the acknowledgement, the first audio frame carries 3.
        return keys_->Up.Seal({type, session_, ++upCounter_}, body, out);
    }

    void SendBind(int attemptsLeft) {
        // An acknowledgement clears bindDone_, and that is what stops the retries: the timer
        // already set still fires once and returns here.
        if (closed_ || !bindDone_) {
            return;
        }
        if (attemptsLeft == 0) {
            bindDone_->TrySetError(
                Unavailable("The voice relay does not answer on its audio "
                            "port; is UDP blocked?"));
            bindDone_.reset();
            return;
        }
        // A bind has an empty body, so the packet is exactly the sealing overhead. Each retry is
        // sealed anew with its own counter.
        std::array<std::uint8_t, wire::SealOverheadBytes> bind;
        {
            std::lock_guard lock(audioMutex_);
            SealUp(wire::PacketType::Bind, {}, bind);
        }
        SendDatagram(bind);
        // Capturing the bare pointer works because PostAt's timer holds a shared pointer to this
        // object while it waits.
        PostAfter(kBindRetry, [this, attemptsLeft] { SendBind(attemptsLeft - 1); });
    }

    void ReceiveAudio() {
        audio_.async_receive(
            asio::buffer(datagram_),
            [self = shared_from_this()](boost::system::error_code error, std::size_t size) {
                // Other errors do not end the loop. A connected UDP socket can report, for
                // example, that the port was unreachable for an earlier datagram, and a later bind
                // may still get through.
                if (error == asio::error::operation_aborted || self->closed_) {
                    return;
                }
                if (!error) {
                    self->OnDatagram(std::span<const std::uint8_t>(self->datagram_.data(), size));
                }
                // The next receive starts only after OnDatagram is done, as both use the one
                // datagram_ buffer.
                self->ReceiveAudio();
            });
    }

    // io thread only, like the down key and window it uses.
    void OnDatagram(std::span<const std::uint8_t> data) {
        const auto header = wire::DecodeHeader(data);
        std::array<std::uint8_t, wire::MaxDatagramBytes> body;
        std::shared_ptr<SessionKeys> keys;
        std::uint64_t session = 0;
        {
            // Copies are taken so that opening the packet happens outside the lock and does not
            // hold up SendAudio.
            std::lock_guard lock(audioMutex_);
            keys = keys_;
            session = session_;
        }
        // The cheap checks come first: a readable header, keys present, this session, and the
        // downward direction. Only then is the packet opened; failing any step leaves size empty.
        const auto size = header && keys && header->Session == session &&
                                  wire::DirectionOf(header->Type) == wire::Direction::Down
                              ? keys->Down.Open(*header, data, body)
                              : std::nullopt;
        // The window sees a counter only after the packet has opened. Otherwise a damaged packet
        // with a high counter could move the window and make good packets look old.
        if (!size || !downWindow_.Accept(header->Counter)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const std::span<const std::uint8_t> opened(body.data(), *size);
        if (header->Type == wire::PacketType::BindAck) {
            // The relay may acknowledge several binds. The first completes the task, and later
            // ones find bindDone_ empty and change nothing.
            if (bindDone_) {
                {
                    std::lock_guard lock(audioMutex_);
                    bound_ = true;
                }
                bindDone_->TrySetResult();
                bindDone_.reset();
            }
            return;
        }
        const auto frame = wire::DecodeAudioDownBody(opened);
        if (!frame) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Runs on the io thread, and the frame was decoded from the local body buffer, so a slow
        // handler delays all other traffic of the connection.
        if (handlers_.OnAudio) {
            handlers_.OnAudio(*frame);
        }
    }

    void Read() {
        std::visit([this](auto& stream) { ReadFrom(stream); }, control_);
    }

    template <class Stream>
    void ReadFrom(Stream& stream) {
        asio::async_read_until(
            stream, in_, '\n',
            [self = shared_from_this()](boost::system::error_code error, std::size_t size) {
                if (self->closed_) {
                    return;
                }
                if (error) {
                    self->End(error == asio::error::eof
                                  ? "The voice relay closed the connection"
                                  : "The voice connection failed: " + error.message(),
                              true);
                    return;
                }
                // The size includes the newline, and the buffer may already hold part of the next
                // line. With "{}\n{" buffered, size is 3, the line is "{}", and "{" stays for the
                // next read.
                std::string line(
                    asio::buffers_begin(self->in_.data()),
                    asio::buffers_begin(self->in_.data()) + static_cast<std::ptrdiff_t>(size - 1));
                self->in_.consume(size);
                self->OnLine(line);
                // A handler called from OnLine may have closed the connection, in which case no
                // further read is started.
                if (!self->closed_) {
                    self->Read();
                }
            });
    }

    void OnLine(const std::string& line) {
        boost::system::error_code error;
        auto parsed = json::parse(line, error);
        if (error || !parsed.is_object()) {
            return;  // not ours to answer; the relay never sends such lines
        }
        auto& frame = parsed.as_object();
        if (control::IsEvent(frame)) {
            if (handlers_.OnEvent) {
                handlers_.OnEvent(frame);
            }
            return;
        }
        auto answer = control::Answer::Decode(frame);
        if (!answer) {
            return;
        }
        const auto found = pending_.find(answer->Id.as_int64());
        // An answer with an unknown id, such as a second one to the same request, is ignored.
        if (found == pending_.end()) {
            return;
        }
        auto done = found->second;
        pending_.erase(found);
        if (answer->Ok) {
            done->TrySetResult(std::move(answer->Result));
            return;
        }
        done->TrySetError(answer->Error());
    }

    void Queue(std::string line) {
        out_.push_back(std::move(line));
        // Starts a write only when none is running, since writes to one stream must not overlap.
        // With a line already in flight the size is 2 here, and the finishing write picks up the
        // new one.
        if (out_.size() == 1) {
            Write();
        }
    }

    void Write() {
        std::visit([this](auto& stream) { WriteTo(stream); }, control_);
    }

    template <class Stream>
    void WriteTo(Stream& stream) {
        asio::async_write(
            stream, asio::buffer(out_.front()),
            [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                if (self->closed_) {
                    return;
                }
                if (error) {
                    self->End("The voice connection failed: " + error.message(), true);
                    return;
                }
                self->out_.pop_front();
                if (!self->out_.empty()) {
                    self->Write();
                }
            });
    }

    void End(const std::string& reason, bool notify) {
        // Runs its body once. Later calls, including those from handlers aborted by closing the
        // sockets, return here.
        if (closed_) {
            return;
        }
        closed_ = true;
        open_ = false;
        audioFd_ = -1;
        boost::system::error_code ignored;
        Socket().close(ignored);
        audio_.close(ignored);
        out_.clear();
        // The waiting requests are moved out before being failed, so the loop does not walk a map
        // that other code can change. Failing them keeps their callers from waiting forever.
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& [id, done] : pending) {
            done->TrySetError(
                Unavailable(reason.empty() ? "The voice connection was closed" : reason));
        }
        if (bindDone_) {
            bindDone_->TrySetError(Unavailable("The voice connection was closed"));
            bindDone_.reset();
        }
        // Comes last, so the handler finds the connection fully ended. Only a read or write
        // failure sets notify; closing on request stays silent.
        if (notify && handlers_.OnClosed) {
            handlers_.OnClosed(reason);
        }
    }

    VoiceIo& voiceIo_;
    asio::io_context& io_;
    Handlers handlers_;
    // Declared before control_, whose initialiser reads it.
    std::shared_ptr<ssl::context> tls_;
    std::variant<tcp::socket, TlsStream> control_;
    udp::socket audio_;
    asio::streambuf in_;
    std::deque<std::string> out_;
    std::map<std::int64_t, std::shared_ptr<TaskCompletionSource<json::object>>> pending_;
    std::int64_t nextId_ = 1;
    RelayAddress relay_;
    asio::ip::address relayIp_;
    // One byte more than the largest datagram, so an overlong one shows by its size instead of
    // being cut to a length that looks valid.
    std::array<std::uint8_t, wire::MaxDatagramBytes + 1> datagram_{};
    std::shared_ptr<TaskCompletionSource<void>> bindDone_;
    std::mutex audioMutex_;
    std::uint64_t session_ = 0;          // under audioMutex_
    std::shared_ptr<SessionKeys> keys_;  // under audioMutex_; set once
    std::uint64_t upCounter_ = 0;        // under audioMutex_
    bool bound_ = false;                 // under audioMutex_
    wire::ReplayWindow downWindow_;      // io thread only
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<int> audioFd_{-1};
    std::atomic<bool> open_{false};
    // Set from any thread to let Close act once, whereas closed_ marks on the io thread that End
    // has really run.
    std::atomic<bool> closing_{false};
    bool closed_ = false;  // io thread only
};

RelayConnection::RelayConnection(VoiceIo& io, Handlers handlers, RelayTls tls)
    : impl_(std::make_shared<Impl>(io, std::move(handlers), tls)) {}

RelayConnection::~RelayConnection() {
    // Waits for the end, so the handlers may refer to the connection's owner as long as the owner
    // destroys the connection first.
    impl_->CloseAndWait();
}

Task<void> RelayConnection::Connect(RelayAddress address) {
    return impl_->Connect(std::move(address));
}
Task<json::object> RelayConnection::Request(std::string op, json::object args) {
    return impl_->Request(std::move(op), std::move(args));
}
Task<void> RelayConnection::Bind(const control::Login::Result& login) {
    return impl_->Bind(login);
}
void RelayConnection::SendAudio(std::uint32_t sequence, std::uint8_t level,
                                std::span<const std::uint8_t> opus) {
    impl_->SendAudio(sequence, level, opus);
}
void RelayConnection::SendDatagram(std::span<const std::uint8_t> data) {
    impl_->SendDatagram(data);
}
void RelayConnection::PostAfter(std::chrono::milliseconds delay, std::function<void()> action) {
    impl_->PostAfter(delay, std::move(action));
}
void RelayConnection::PostAt(std::chrono::steady_clock::time_point when,
                             std::function<void()> action) {
    impl_->PostAt(when, std::move(action));
}
void RelayConnection::Post(std::function<void()> action) {
    impl_->Post(std::move(action));
}
void RelayConnection::Close() {
    impl_->Close();
}
bool RelayConnection::IsOpen() const {
    return impl_->IsOpen();
}
std::uint64_t RelayConnection::DroppedDatagrams() const {
    return impl_->DroppedDatagrams();
}

}  // namespace valskarn::voice
