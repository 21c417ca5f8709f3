#include "server/net/WebSocketServer.hpp"

#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <csignal>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/Mutex.hpp"
#include "core/Version.hpp"
#include "protocol/Names.hpp"
#include "server/Session.hpp"
#include "server/net/ConnectionAdmission.hpp"
#include "server/net/Health.hpp"
#include "server/net/Metrics.hpp"
#include "server/net/ServerTls.hpp"
#include "server/net/TokenBucket.hpp"
#include "server/net/Wire.hpp"

namespace valskarn::server::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Set once per socket, so it bounds the TLS handshake and the HTTP request together; the WebSocket
// handshake then gets the same span of its own.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// How long BeginStop lets connections finish their close handshakes before the io_context is
// stopped regardless.
constexpr auto kStopGrace = std::chrono::seconds(5);
// A larger body fails the read in ReadHttp, which ends the socket without an HTTP answer.
constexpr std::size_t kHttpBodyLimit = 16 * 1024;
// Most requests fit the first part; the buffer each held connection keeps while it waits.
constexpr std::size_t kIdleReadBytes = 128;
// Also the capacity above which OnRead gives the read buffer's memory back.
constexpr std::size_t kLaterReadBytes = 16 * 1024;

// What the server asks of one accepted socket, whatever stage it is in.
class Peer {
public:
    virtual ~Peer() = default;
    // Closes with a close frame after what is queued; ends at once before the upgrade.
    virtual void Shutdown() = 0;
};

// Where synced commits carry on: one thread per loop, and every document on the same loop each
// time, so that a document's groups follow each other on one thread and a synced group costs
// one wake (a pool would wake a thread per piece of work and move the document between them).
// Nothing run here waits on a sync or a commit lock.
class CommitLoops {
public:
    explicit CommitLoops(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            loops_.push_back(std::make_unique<Loop>());
        }
        for (auto& loop : loops_) {
            loop->Thread = std::thread([context = &loop->Context] { context->run(); });
        }
    }
    ~CommitLoops() { Join(); }
    CommitLoops(const CommitLoops&) = delete;
    CommitLoops& operator=(const CommitLoops&) = delete;

    void Post(std::size_t owner, std::function<void()> work) {
        asio::post(loops_[owner % loops_.size()]->Context, std::move(work));
    }
    // Runs what is posted until none is left, then ends the threads.
    void Join() {
        for (auto& loop : loops_) {
            loop->Guard.reset();
        }
        for (auto& loop : loops_) {
            if (loop->Thread.joinable()) {
                loop->Thread.join();
            }
        }
    }

private:
    struct Loop {
        asio::io_context Context{1};
        asio::executor_work_guard<asio::io_context::executor_type> Guard{Context.get_executor()};
        std::thread Thread;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
};

// Gives the endings seen often a fixed wording for the log; anything else keeps the library's own
// message.
std::string Describe(const beast::error_code& error) {
    if (error == websocket::error::closed) {
        return "closed by the client";
    }
    if (error == websocket::error::message_too_big) {
        return "frame too large";
    }
    if (error == beast::error::timeout) {
        return "timed out";
    }
    return error.message();
}

}  // namespace

struct WebSocketServer::Core {
    Core(ServerSettings settings, std::shared_ptr<Backend> backend, Log& log)
        : settings(std::move(settings)),
          backend(std::move(backend)),
          log(log),
          started(std::chrono::steady_clock::now()),
          metricsAllow(AddressFilter::Parse(this->settings.MetricsAllow)),
          budgetExempt(AddressFilter::Parse(this->settings.AddressBudgetExempt)),
          admission(this->settings.MaxConnections, this->settings.MaxConnectionsPerAddress,
                    budgetExempt),
          commits(static_cast<std::size_t>(this->settings.CommitThreads)),
          ioc(this->settings.Threads),
          acceptor(asio::make_strand(ioc)),
          signals(ioc),
          stopDeadline(ioc) {
        this->backend->Documents().SetExecutor(
            [this](std::size_t owner, std::function<void()> work) {
                commits.Post(owner, std::move(work));
            });
    }
    ~Core() {
        // Commits synced from now on carry on where their sync completed.
        backend->Documents().SetExecutor({});
        commits.Join();
    }

    void LoadTls();
    void Listen();
    void Accept();
    void OnAccepted(const beast::error_code& error, tcp::socket socket);
    void BeginStop(const std::string& why);

    std::uint64_t Register(std::weak_ptr<Peer> peer) {
        MutexLock lock(peersMutex);
        const auto id = nextPeer++;
        peers.emplace(id, std::move(peer));
        return id;
    }
    void Unregister(std::uint64_t id) {
        bool last = false;
        {
            MutexLock lock(peersMutex);
            peers.erase(id);
            last = peers.empty();
        }
        if (last && stopping.load()) {
            asio::post(ioc, [this] { Finish(); });
        }
    }
    void Finish() {
        {
            MutexLock lock(stopMutex);
            stopDeadline.cancel();
        }
        ioc.stop();
    }

    // Declared before the io_context: the handlers it destroys last still reach these.
    ServerSettings settings;
    std::shared_ptr<Backend> backend;
    Log& log;
    std::optional<asio::ssl::context> tls;
    std::chrono::steady_clock::time_point started;
    AddressFilter metricsAllow;
    AddressFilter budgetExempt;
    std::atomic<std::uint16_t> port{0};
    ConnectionAdmission admission;
    std::atomic<bool> stopping{false};
    // Set once the pool has stopped: sessions closing then must not post to it.
    std::atomic<bool> tornDown{false};
    Mutex peersMutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<Peer>> peers GUARDED_BY(peersMutex);
    std::uint64_t nextPeer GUARDED_BY(peersMutex) = 1;
    // Where synced commits carry on (delivery, answers, the next group): never blocking, so
    // that no serving thread waits on a sync.
    CommitLoops commits;
    asio::io_context ioc;
    tcp::acceptor acceptor;
    asio::signal_set signals;
    // The last connection to go may finish the stop on one thread while BeginStop still arms
    // the deadline on another; a timer is not safe to share between threads.
    Mutex stopMutex;
    asio::steady_timer stopDeadline GUARDED_BY(stopMutex);
};

namespace {

using Core = WebSocketServer::Core;

// One trim at a time: a cut during a trim is covered by the next one.
void GiveBackFreedMemory() {
    static std::atomic<bool> trimming{false};
    if (!trimming.exchange(true)) {
        malloc_trim(0);
        trimming = false;
    }
}

// One accepted socket: the optional TLS handshake, one HTTP request (the health endpoint or
// the WebSocket upgrade), then the WebSocket conversation with its Session. Every member is
// used on the socket's strand except the wire's queue, which the session's sink fills from any
// thread.
template <class Stream>
class Connection final : public Peer,
                         public WireOwner,
                         public std::enable_shared_from_this<Connection<Stream>> {
public:
    // Decides at compile time whether Begin runs a TLS handshake first.
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    template <class... Args>
    Connection(Core* core, std::string remote, asio::ip::address peer, Args&&... args)
        : core_(core),
          remote_(std::move(remote)),
          peer_(std::move(peer)),
          ws_(std::forward<Args>(args)...),
          bucket_(core_->settings.RateLimitPerSecond, core_->settings.RateBurst),
          heartbeat_(ws_.get_executor()),
          rateWait_(ws_.get_executor()) {}

    // Needs a shared_ptr to own the object already, which is why this is not part of the
    // constructor.
    void Begin() {
        asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] {
            // Registers before looking at stopping, while BeginStop sets stopping before it walks
            // the registry. Whichever comes first, a new socket is either found there or sees the
            // flag here; the other order could miss it.
            self->id_ = self->core_->Register(self->weak_from_this());
            if (self->core_->stopping.load()) {
                self->End("server stopping");
                return;
            }
            self->Tcp().expires_after(kHandshakeTimeout);
            if constexpr (kTls) {
                self->ws_.next_layer().Stream().async_handshake(
                    asio::ssl::stream_base::server, [self](const beast::error_code& error) {
                        if (error) {
                            self->End("TLS handshake failed: " + error.message());
                            return;
                        }
                        self->ReadHttp();
                    });
            } else {
                self->ReadHttp();
            }
        });
    }

    // BeginStop calls this from outside the strand, so the close is moved onto it.
    void Shutdown() override {
        asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] {
            self->Close(websocket::close_code::going_away, "The server is shutting down");
        });
    }

private:
    // The TCP stream beneath the wire and any TLS, needed for deadlines, the peer's address and
    // the half-close.
    beast::tcp_stream& Tcp() { return ws_.next_layer().Tcp(); }

    void ReadHttp() {
        http_->Parser.emplace();
        http_->Parser->body_limit(kHttpBodyLimit);
        http::async_read(
            ws_.next_layer(), http_->Buffer, *http_->Parser,
            [self = this->shared_from_this()](const beast::error_code& error, std::size_t) {
                if (error) {
                    self->End("no HTTP request: " + Describe(error));
                    return;
                }
                self->OnHttpRequest();
            });
    }

    void OnHttpRequest() {
        http_->Request = http_->Parser->release();
        if (websocket::is_upgrade(http_->Request)) {
            if (core_->stopping.load()) {
                Respond(http::status::service_unavailable, "The server is shutting down");
            } else if (!core_->admission.TryAdmit(peer_)) {
                core_->log.Warn("connection-refused",
                                {{"remote", remote_}, {"reason", "connection limit"}});
                Respond(http::status::service_unavailable,
                        "The server is at its connection limit; try again later");
            } else {
                admitted_ = true;
                Upgrade();
            }
            return;
        }
        if (http_->Request.method() == http::verb::get && http_->Request.target() == "/health") {
            const auto& etcd = core_->backend->Options().Etcd;
            const auto answer =
                Health({.Connections = static_cast<std::int64_t>(core_->admission.Admitted()),
                        .Uptime = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - core_->started),
                        .Etcd = etcd ? etcd->Reach.get() : nullptr,
                        .Grace = HealthGrace(etcd ? etcd->Timeout : std::chrono::milliseconds(0))});
            RespondJson(static_cast<http::status>(answer.Status), answer.Body);
            return;
        }
        if (http_->Request.method() == http::verb::get && http_->Request.target() == "/metrics") {
            ServeMetrics();
            return;
        }
        Respond(http::status::not_found, "Only GET /health and WebSocket upgrades are served here");
    }

    // Only to the addresses the operator allows: the figures tell how the server is used.
    void ServeMetrics() {
        beast::error_code error;
        const auto peer = Tcp().socket().remote_endpoint(error);
        if (error || !core_->metricsAllow.Allows(peer.address())) {
            core_->log.Warn("metrics-refused", {{"remote", remote_}});
            Respond(http::status::forbidden, "The metrics are not served to this address");
            return;
        }
        // Behind a proxy every request comes from its address: the token tells who asks.
        const auto& token = core_->settings.MetricsToken;
        if (!token.empty()) {
            const auto given = http_->Request[http::field::authorization];
            const std::string expected = "Bearer " + token;
            if (given.size() != expected.size() ||
                CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
                core_->log.Warn("metrics-refused", {{"remote", remote_}, {"reason", "token"}});
                Respond(http::status::unauthorized, "The metrics need their token");
                return;
            }
        }
        auto& push = core_->backend->Push();
        const auto body = core_->backend->Metrics().Render(
            {core_->admission.Admitted(), push.PendingCount(), push.RegisteredCount()});
        RespondBody(http::status::ok, "text/plain; version=0.0.4; charset=utf-8", body);
    }

    void Respond(http::status status, const std::string& message) {
        RespondJson(status, boost::json::object{{"error", message}});
    }

    void RespondJson(http::status status, const boost::json::object& body) {
        RespondBody(status, "application/json", boost::json::serialize(body));
    }

    // The response is kept in http_ because the asynchronous write uses it until it completes. The
    // body has to be set before prepare_payload, which derives the content length from it.
    // Keep-alive is off: a socket gets one answer and is then ended.
    void RespondBody(http::status status, std::string_view contentType, std::string body) {
        http_->Response.emplace(status, http_->Request.version());
        http_->Response->set(http::field::server, "valskarn-server");
        http_->Response->set(http::field::content_type, contentType);
        http_->Response->keep_alive(false);
        http_->Response->body() = std::move(body);
        http_->Response->prepare_payload();
        http::async_write(ws_.next_layer(), *http_->Response,
                          [self = this->shared_from_this()](const beast::error_code&, std::size_t) {
                              // Ends the sending side first, so the client sees the end of the
                              // stream after the body. A failed write takes the same way, as
                              // nothing more is to be done for it.
                              beast::error_code ignored;
                              self->Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
                              self->End("http served");
                          });
    }

    void Upgrade() {
        // The deadline set in Begin would otherwise still run and cut the conversation; from here
        // the WebSocket stream keeps its own time.
        Tcp().expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = kHandshakeTimeout;
        // The heartbeat below pings and times out itself: Beast's idle timer does not count
        // pongs as activity unless it pings on its own fixed schedule.
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
        // Captures a plain this because the callback is stored inside ws_, a member: a shared_ptr
        // here would keep the connection alive for good. Pings, pongs and close frames all count
        // as signs of life for the heartbeat.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            lastReceived_ = std::chrono::steady_clock::now();
            if (kind == websocket::frame_type::close && session_) {
                // Before Beast answers the close frame: a client whose close handshake is done
                // finds its on-disconnect removals already run.
                session_->Close();
            }
        });
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, "valskarn-server");
        }));
        // A longer message fails the read, and the connection ends as "frame too large".
        ws_.read_message_max(core_->settings.MaxFrameBytes);
        // ReadHttp has already taken the request off the socket, so it is passed in rather than
        // read again.
        ws_.async_accept(http_->Request,
                         [self = this->shared_from_this()](const beast::error_code& error) {
                             if (error) {
                                 self->End("WebSocket handshake failed: " + Describe(error));
                                 return;
                             }
                             self->OnUpgraded();
                         });
    }

    void OnUpgraded() {
        // What the upgrade needed is not needed again: a held connection keeps only its stream.
        http_.reset();
        ws_.next_layer().Open(core_->settings.MaxSendQueueBytes, *this);
        std::weak_ptr<Connection> weak = this->weak_from_this();
        beast::error_code peerError;
        const auto peer = Tcp().socket().remote_endpoint(peerError);
        // A peer that stands for many people is budgeted connection by connection only.
        std::string address;
        if (!peerError && !core_->budgetExempt.Allows(peer.address())) {
            address = peer.address().to_string();
        }
        const SessionLimits limits{core_->settings.MaxListenersPerConnection,
                                   core_->settings.MaxBadFrames, std::move(address)};
        session_ = std::make_unique<Session>(
            core_->backend,
            [weak](std::string frame) {
                if (auto self = weak.lock()) {
                    self->Enqueue(frame);
                }
            },
            limits, [this](std::string reason) { OnSessionEnded(reason); });
        open_ = true;
        core_->backend->Metrics().ConnectionOpened();
        lastReceived_ = std::chrono::steady_clock::now();
        core_->log.Debug(
            "connection-opened",
            {{"connection", std::to_string(session_->Connection())}, {"remote", remote_}});
        if (core_->stopping.load()) {
            Close(websocket::close_code::going_away, "The server is shutting down");
            return;
        }
        ArmHeartbeat();
        ReadNext();
    }

    // Called after the upgrade, after a rate wait and after a handled frame, so no two reads are
    // ever pending at once, which the stream would not allow.
    void ReadNext() {
        if (ended_ || closeReason_) {
            return;
        }
        // With the default 200 requests a second, an empty bucket gives a wait of (1 - 0) / 200 s,
        // or 5 ms; a full one lets 400 frames through first.
        const auto wait = bucket_.WaitFor();
        if (wait > TokenBucket::Clock::duration::zero()) {
            // Over the rate: read later rather than refuse, so that no request is lost.
            rateWait_.expires_after(wait);
            rateWait_.async_wait([self = this->shared_from_this()](const beast::error_code& error) {
                if (!error) {
                    self->ReadNext();
                }
            });
            return;
        }
        // Paid before the frame arrives and once per message, since OnRead fetches further parts
        // through ReadPart without coming back here.
        bucket_.TryTake();
        ReadPart(kIdleReadBytes);
    }

    // A connection waits for its next request on a small buffer; a longer message is read on
    // in larger parts.
    void ReadPart(std::size_t limit) {
        // Appends at most limit bytes to readBuffer_, so the parts of one message gather there
        // until OnRead finds it complete.
        ws_.async_read_some(
            readBuffer_, limit,
            [self = this->shared_from_this()](const beast::error_code& error, std::size_t) {
                self->OnRead(error);
            });
    }

    void OnRead(const beast::error_code& error) {
        if (error) {
            End(Describe(error));
            return;
        }
        lastReceived_ = std::chrono::steady_clock::now();
        if (!ws_.is_message_done()) {
            ReadPart(kLaterReadBytes);
            return;
        }
        auto frame = beast::buffers_to_string(readBuffer_.data());
        readBuffer_.consume(readBuffer_.size());
        if (readBuffer_.capacity() > kLaterReadBytes) {
            readBuffer_.shrink_to_fit();
        }
        {
            MutexLock lock(answerMutex_);
            if (answering_) {
                // Requests are answered in order: this one waits for the write before it, and
                // reading stops meanwhile, so a client is held to one frame ahead of its answers.
                parked_ = std::move(frame);
                return;
            }
        }
        Handle(frame);
    }

    // A write is answered once synced, on the thread its document's commits carry on on. The
    // next frame is read at once rather than from there: a client that waits for its answers
    // is heard through the socket, with no hand-off back to this strand per request.
    void Handle(const std::string& frame) {
        {
            MutexLock lock(answerMutex_);
            answering_ = true;
        }
        session_->HandleFrame(frame, [self = this->shared_from_this()] { self->Answered(); });
        ReadNext();
    }

    // From any thread, once the frame handled last is answered.
    void Answered() {
        bool parked = false;
        {
            MutexLock lock(answerMutex_);
            answering_ = false;
            parked = parked_.has_value();
        }
        if (parked) {
            asio::post(ws_.get_executor(),
                       [self = this->shared_from_this()] { self->HandleParked(); });
        }
    }

    void HandleParked() {
        std::optional<std::string> frame;
        {
            MutexLock lock(answerMutex_);
            frame = std::exchange(parked_, std::nullopt);
        }
        if (frame && !ended_) {
            Handle(*frame);
        }
    }

    // The session ends a misbehaving client while handling its frame, on this strand.
    void OnSessionEnded(const std::string& reason) {
        core_->log.Warn("connection-misbehaving",
                        {{"connection", std::to_string(session_->Connection())},
                         {"remote", remote_},
                         {"reason", reason}});
        // Only starts the close: the session is still inside HandleFrame and stays in place until
        // the connection itself is destroyed.
        Close(websocket::close_code::policy_error, reason);
    }

    // From any thread, possibly under a backend lock: never waits for the client.
    void Enqueue(const std::string& frame) {
        if (!core_->tornDown.load()) {
            ws_.next_layer().SendText(frame);
        }
    }

    void FlushSoon() override {
        // Frames are queued from any thread, but the stream may be written only on its strand.
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->Flush(); });
    }

    void Overflowed() override {
        // Cut at once: a close frame would queue behind what a client who does not read never
        // takes, and keep its presence and memory meanwhile.
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
            self->core_->backend->Metrics().SlowReaderCut();
            self->End("The client reads too slowly");
            // What it queued is freed, but the allocator would keep the pages: a flood of such
            // readers would leave the process at its peak.
            GiveBackFreedMemory();
        });
    }

    void Flush() {
        if (ended_) {
            return;
        }
        // Once the queued text is out, a close that had to wait for it can begin. closeStarted_
        // keeps a later flush from starting a second one.
        ws_.next_layer().FlushQueued(
            [self = this->shared_from_this()](const beast::error_code& error) {
                if (error) {
                    self->End("write failed: " + Describe(error));
                } else if (self->closeReason_ && !self->closeStarted_) {
                    self->StartClose();
                }
            });
    }

    // The first call decides code and reason. Cancelling the timers stops further pings and a
    // postponed read, and the reason, once set, makes ReadNext return.
    void Close(websocket::close_code code, const std::string& reason) {
        if (ended_ || closeReason_) {
            return;
        }
        closeReason_ = websocket::close_reason(code, reason);
        heartbeat_.cancel();
        rateWait_.cancel();
        // Before the upgrade there is no WebSocket to send a close frame on, so the socket simply
        // ends.
        if (!open_) {
            End(reason);
            return;
        }
        // True when no text is left to send, so the close frame can go now; otherwise the
        // completion in Flush starts it.
        if (ws_.next_layer().StopText()) {
            StartClose();
        }
    }

    // Sends the close frame and waits for the client's, then ends whether or not that worked. The
    // heartbeat is off by now; the stream's handshake timeout, which also covers closing, limits
    // the wait.
    void StartClose() {
        closeStarted_ = true;
        ws_.async_close(*closeReason_, [self = this->shared_from_this()](const beast::error_code&) {
            self->End(
                std::string(self->closeReason_->reason.data(), self->closeReason_->reason.size()));
        });
    }

    // Ticks at a quarter of the interval, so that a healthy peer's pong always comes well
    // within the idle timeout (at least two intervals).
    void ArmHeartbeat() {
        // Divides whole seconds: the default 15 s gives a tick every 3 s, not 3.75.
        heartbeat_.expires_after(core_->settings.Heartbeat / 4);
        heartbeat_.async_wait([self = this->shared_from_this()](const beast::error_code& error) {
            // A timer that expired just before its cancellation still arrives without an error,
            // hence the look at the state as well.
            if (error || self->ended_ || self->closeReason_) {
                return;
            }
            self->OnHeartbeat();
        });
    }

    // With the defaults, a peer quiet for 15 s is pinged and one quiet for 45 s is cut. A pong
    // renews lastReceived_ through the control callback, and unanswered pings are repeated on
    // later ticks.
    void OnHeartbeat() {
        const auto quiet = std::chrono::steady_clock::now() - lastReceived_;
        if (quiet >= core_->settings.IdleTimeout) {
            End("heartbeat timed out");
            return;
        }
        // The stream takes one ping at a time, and one may still be waiting behind a slow write.
        if (quiet >= core_->settings.Heartbeat && !pinging_) {
            pinging_ = true;
            ws_.async_ping({}, [self = this->shared_from_this()](const beast::error_code&) {
                self->pinging_ = false;
            });
        }
        ArmHeartbeat();
    }

    void End(const std::string& reason) {
        if (ended_) {
            return;
        }
        ended_ = true;
        heartbeat_.cancel();
        rateWait_.cancel();
        if (session_) {
            // Runs the on-disconnect removals; no frame reaches the sink after it.
            session_->Close();
        }
        ws_.next_layer().Close();
        if (admitted_) {
            core_->admission.Release(peer_);
        }
        if (open_) {
            // The user, so that a player's report of a drop can be found; empty before sign-in.
            core_->log.Info("connection-closed",
                            {{"connection", std::to_string(session_->Connection())},
                             {"remote", remote_},
                             {"user", session_->UserId()},
                             {"reason", reason}});
        } else {
            core_->log.Debug("socket-closed", {{"remote", remote_}, {"reason", reason}});
        }
        core_->Unregister(id_);
    }

    Core* core_;
    std::string remote_;
    const asio::ip::address peer_;  // what the per-address bound counts
    websocket::stream<Wire<Stream>> ws_;
    std::uint64_t id_ = 0;
    // The HTTP request and its answer, until the upgrade.
    struct Handshake {
        beast::flat_buffer Buffer;
        std::optional<http::request_parser<http::string_body>> Parser;
        http::request<http::string_body> Request;
        std::optional<http::response<http::string_body>> Response;
    };
    std::unique_ptr<Handshake> http_ = std::make_unique<Handshake>();
    std::unique_ptr<Session> session_;
    beast::flat_buffer readBuffer_;
    TokenBucket bucket_;
    asio::steady_timer heartbeat_;
    asio::steady_timer rateWait_;
    std::chrono::steady_clock::time_point lastReceived_;
    bool admitted_ = false;
    bool open_ = false;
    bool ended_ = false;
    bool pinging_ = false;
    bool closeStarted_ = false;
    std::optional<websocket::close_reason> closeReason_;
    // Whether the frame handled last is still to be answered, and the frame read meanwhile.
    Mutex answerMutex_;
    bool answering_ GUARDED_BY(answerMutex_) = false;
    std::optional<std::string> parked_ GUARDED_BY(answerMutex_);
};

}  // namespace

// The certificate setting alone decides whether TLS is on. Connections are built from a reference
// to this context, so it is not replaced once accepting has begun.
void WebSocketServer::Core::LoadTls() {
    if (!settings.UsesTls()) {
        return;
    }
    tls.emplace(MakeServerTls(settings.TlsCertificateFile, settings.TlsKeyFile));
}

void WebSocketServer::Core::Listen() {
    const auto address = asio::ip::make_address(settings.ListenAddress);
    const tcp::endpoint endpoint(address, settings.Port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    boost::system::error_code error;
    acceptor.bind(endpoint, error);
    if (error) {
        // One line an operator can act on, instead of the library's file and line.
        throw std::runtime_error("Cannot listen on " + settings.ListenAddress + " port " +
                                 std::to_string(settings.Port) + ": " + error.message() +
                                 "; choose another port (the setting port) or stop what uses it");
    }
    acceptor.listen(asio::socket_base::max_listen_connections);
    port = acceptor.local_endpoint().port();
}

// Each socket gets a strand of its own: one connection's handlers run one after another, different
// connections in parallel on the serving threads.
void WebSocketServer::Core::Accept() {
    acceptor.async_accept(asio::make_strand(ioc),
                          [this](const beast::error_code& error, tcp::socket socket) {
                              OnAccepted(error, std::move(socket));
                          });
}

void WebSocketServer::Core::OnAccepted(const beast::error_code& error, tcp::socket socket) {
    if (stopping.load() || error == asio::error::operation_aborted) {
        return;
    }
    if (error) {
        // Out of descriptors and the like: keep serving those already connected, and wait a
        // little before the next accept, which would fail at once and spin otherwise.
        log.Warn("accept-failed", {{"reason", error.message()}});
        auto retry = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(100));
        retry->async_wait([this, retry](const beast::error_code&) {
            if (!stopping.load()) {
                Accept();
            }
        });
        return;
    } else {
        beast::error_code ignored;
        const auto remote = socket.remote_endpoint(ignored);
        const auto remoteText = remote.address().to_string() + ":" + std::to_string(remote.port());
        socket.set_option(tcp::no_delay(true), ignored);
        if (tls) {
            std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
                this, remoteText, remote.address(), std::move(socket), *tls)
                ->Begin();
        } else {
            std::make_shared<Connection<beast::tcp_stream>>(this, remoteText, remote.address(),
                                                            std::move(socket))
                ->Begin();
        }
    }
    Accept();
}

void WebSocketServer::Core::BeginStop(const std::string& why) {
    if (stopping.exchange(true)) {
        return;
    }
    log.Info("stopping", {{"reason", why}});
    beast::error_code ignored;
    acceptor.close(ignored);
    signals.cancel(ignored);
    std::vector<std::shared_ptr<Peer>> open;
    {
        MutexLock lock(peersMutex);
        for (const auto& [id, weak] : peers) {
            if (auto peer = weak.lock()) {
                open.push_back(std::move(peer));
            }
        }
    }
    if (open.empty()) {
        asio::post(ioc, [this] { Finish(); });
        return;
    }
    for (const auto& peer : open) {
        peer->Shutdown();
    }
    MutexLock lock(stopMutex);
    stopDeadline.expires_after(kStopGrace);
    stopDeadline.async_wait([this](const beast::error_code& error) {
        if (!error) {
            log.Warn("stop-deadline", {{"reason", "connections did not close in time"}});
            Finish();
        }
    });
}

WebSocketServer::WebSocketServer(ServerSettings settings, std::shared_ptr<Backend> backend,
                                 Log& log)
    : core_(std::make_unique<Core>(std::move(settings), std::move(backend), log)) {}

// Expects Run to have returned, because its threads use the core that is destroyed after this
// body.
WebSocketServer::~WebSocketServer() {
    // Connections that outlived the grace period go with the io_context's handlers; their
    // sessions close then, and must not queue frames on a pool that no longer runs.
    core_->ioc.stop();
    core_->tornDown = true;
}

// Loads TLS before the port is opened and queues the first accept last; no connection is handled
// until Run supplies the threads.
void WebSocketServer::Start() {
    core_->LoadTls();
    core_->Listen();
    core_->log.Info("listening", {{"address", core_->settings.ListenAddress},
                                  {"port", std::to_string(core_->port.load())},
                                  {"tls", core_->tls ? "on" : "off"},
                                  {"threads", std::to_string(core_->settings.Threads)}});
    core_->Accept();
}

// 0 until Start has bound the port.
std::uint16_t WebSocketServer::Port() const {
    return core_->port.load();
}

// Arms a single wait, so the first of the two signals starts the stop and later ones are not acted
// on.
void WebSocketServer::StopOnSignals() {
    core_->signals.add(SIGINT);
    core_->signals.add(SIGTERM);
    core_->signals.async_wait([core = core_.get()](const beast::error_code& error, int signal) {
        if (!error) {
            core->BeginStop(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        }
    });
}

// The calling thread serves too, so the loop adds one fewer: 8 threads are 7 here plus the caller.
// The pending accept keeps run from returning until Finish stops the io_context, and all helpers
// are joined before this returns.
void WebSocketServer::Run() {
    std::vector<std::thread> pool;
    for (int i = 1; i < core_->settings.Threads; ++i) {
        pool.emplace_back([core = core_.get()] { core->ioc.run(); });
    }
    core_->ioc.run();
    for (auto& thread : pool) {
        thread.join();
    }
}

// Only posts and returns at once, from any thread; the stop itself happens on a thread inside Run.
void WebSocketServer::RequestStop() {
    asio::post(core_->ioc, [core = core_.get()] { core->BeginStop("requested"); });
}

}  // namespace valskarn::server::net
