/*
 * Carries text frames over WebSockets, plain or TLS, with Boost.Asio and Beast. A connector owns
 * the parsed address, the TLS settings and an io_context, run by a thread of its own or by a pool
 * lane; each transport it makes drives one link. The link resolves, connects, secures the stream
 * where asked and upgrades it, then reads and writes until Finish, where failures and closes both
 * end. Callers post their work to the link's strand, so its state needs no lock; only the handlers
 * have one, which lets a close silence them from another thread.
 */
#include "platform/client/ws/WebSocketTransport.hpp"

#include "core/Mutex.hpp"
#include "platform/client/IoPool.hpp"
#include "platform/client/SpreadConnector.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace valskarn::platform::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string Describe(const beast::error_code& error) {
    if (error == beast::error::timeout) {
        return "timed out";
    }
    return error.message();
}

}  // namespace

WebSocketUrl ParseWebSocketUrl(const std::string& url) {
    WebSocketUrl parsed;
    std::string rest;
    if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else if (url.starts_with("wss://")) {
        parsed.Secure = true;
        rest = url.substr(6);
    } else {
        throw std::invalid_argument("The server address \"" + url +
                                    "\" must start with ws:// or wss://");
    }
    const auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) {
        parsed.Target = rest.substr(slash);
    }
    // An IPv6 address has colons of its own, so the brackets mark where the host ends; they are
    // dropped because the resolver takes the bare address.
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            throw std::invalid_argument("The server address \"" + url + "\" has an unclosed [");
        }
        parsed.Host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            parsed.Port = authority.substr(close + 2);
        }
    } else {
        const auto colon = authority.rfind(':');
        parsed.Host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            parsed.Port = authority.substr(colon + 1);
        }
    }
    if (parsed.Host.empty()) {
        throw std::invalid_argument("The server address \"" + url + "\" names no host");
    }
    if (parsed.Port.empty()) {
        parsed.Port = parsed.Secure ? "443" : "80";
    }
    if (parsed.Port.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("The server address \"" + url + "\" has a bad port");
    }
    return parsed;
}

struct WebSocketConnector::Shared {
    Shared(WebSocketUrl url, WebSocketOptions options, const IoLane& lane)
        : url(std::move(url)),
          options(std::move(options)),
          // On a pool the context is the lane's, kept alive with the pool.
          ioc(lane ? std::shared_ptr<asio::io_context>(lane.Pool, &lane.Pool->Context(lane.Index))
                   : std::make_shared<asio::io_context>(1)),
          work(asio::make_work_guard(*ioc)) {
        // The TLS setup, which throws when CaFile cannot be loaded, comes before the thread
        // starts: a constructor that failed with the thread running would end the process, since
        // std::thread terminates when destroyed joinable.
        if (this->url.Secure) {
            tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
            tls->set_options(asio::ssl::context::default_workarounds |
                             asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                             asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
            tls->set_verify_mode(asio::ssl::verify_peer);
            if (this->options.CaFile.empty()) {
                tls->set_default_verify_paths();
            } else {
                tls->load_verify_file(this->options.CaFile);
            }
        }
        if (lane) {
            return;
        }
        // The thread keeps its own reference: it may outlive this object by one handler.
        thread = std::thread([context = ioc] { context->run(); });
    }
    ~Shared() {
        work.reset();
        if (!thread.joinable()) {
            return;  // the pool's threads go with the pool
        }
        // The last reference can be dropped inside a handler, on this very thread, which cannot
        // join itself. Detached, it finishes the work it still has and run() returns, now that the
        // guard is gone.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
            return;
        }
        ioc->stop();
        thread.join();
    }

    WebSocketUrl url;
    WebSocketOptions options;
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<asio::io_context> ioc;
    // Keeps run() from returning while no link has work, above all before the first Connect.
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
};

namespace {

class Link {
public:
    virtual ~Link() = default;
    virtual void Open(Transport::FrameHandler onFrame, Transport::ClosedHandler onClosed) = 0;
    virtual void Send(std::string frame) = 0;
    // Silences the handlers and ends the WebSocket: the close handshake, or the socket closed
    // outright when it is not up or the server does not answer within the close timeout.
    // Calls `done` (when given) once the link has ended.
    virtual void BeginClose(std::function<void()> done) = 0;
    virtual bool IsIoThread() const = 0;
};

// One WebSocket; all state but the handlers is used on its strand.
template <class Stream>
class WebSocketLink final : public Link,
                            public std::enable_shared_from_this<WebSocketLink<Stream>> {
public:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    // The args go to the stream after its executor: the TLS context for a TLS stream, nothing for
    // a plain one. Resolver, timer and stream all take the strand as their executor, which brings
    // their completions onto it.
    template <class... Args>
    WebSocketLink(const WebSocketConnector::Shared& shared, Args&&... args)
        : url_(shared.url),
          options_(shared.options),
          tls_(shared.tls),
          strand_(asio::make_strand(*shared.ioc)),
          resolver_(strand_),
          closeTimer_(strand_),
          ws_(strand_, std::forward<Args>(args)...) {}

    // Once, before anything runs on the strand (the post orders the handlers before every
    // call), and never during a close: no lock, so that the caller may hold a lock of its own
    // that a handler takes.
    void Open(Transport::FrameHandler onFrame,
              Transport::ClosedHandler onClosed) override NO_THREAD_SAFETY_ANALYSIS {
        onFrame_ = std::move(onFrame);
        onClosed_ = std::move(onClosed);
        asio::post(strand_, [self = this->shared_from_this()] { self->Resolve(); });
    }

    void Send(std::string frame) override {
        asio::post(strand_, [self = this->shared_from_this(), frame = std::move(frame)]() mutable {
            if (self->ended_ || self->closing_) {
                return;
            }
            self->queue_.push_back(std::move(frame));
            self->WriteNext();
        });
    }

    void BeginClose(std::function<void()> done) override {
        {
            // Waits for a handler that is running on another thread, which makes the silence final
            // once this returns. So the caller must not hold a lock that a handler takes, or the
            // two wait for each other.
            MutexLock lock(handlersMutex_);
            silenced_ = true;
        }
        asio::post(strand_, [self = this->shared_from_this(), done = std::move(done)]() mutable {
            self->closeDone_ = std::move(done);
            self->closing_ = true;
            // No handshake is possible here: either the link has ended, and Finish only runs
            // `done`, or it is still connecting, and Finish closes the socket under the pending
            // step.
            if (self->ended_ || !self->connected_) {
                self->Finish("closed by the client");
                return;
            }
            self->closeTimer_.expires_after(self->options_.CloseTimeout);
            self->closeTimer_.async_wait([self](const beast::error_code& error) {
                // Finish cancels the timer, which completes this wait with an error; only a real
                // expiry may end the link.
                if (!error) {
                    self->Finish("the server did not answer the close in time");
                }
            });
            // With a write under way the close has to wait: WriteNext sends what is queued and
            // then calls SendClose. On a connected link with no write under way the queue is
            // already empty.
            if (!self->writing_) {
                self->SendClose();
            }
        });
    }

    // Any thread of the context: waiting there for this link could hold up the thread it needs.
    bool IsIoThread() const override {
        return strand_.get_inner_executor().running_in_this_thread();
    }

private:
    void Resolve() {
        if (ended_) {
            return;
        }
        resolver_.async_resolve(
            url_.Host, url_.Port,
            [self = this->shared_from_this()](const beast::error_code& error,
                                              const tcp::resolver::results_type& results) {
                if (error) {
                    self->Finish("cannot resolve " + self->url_.Host + ": " + Describe(error));
                    return;
                }
                self->ConnectTo(results);
            });
    }

    void ConnectTo(const tcp::resolver::results_type& results) {
        // A resolve that had succeeded just before the close still delivers its result; without
        // this check it would open a connection for an ended link.
        if (ended_) {
            return;
        }
        auto& tcpStream = beast::get_lowest_layer(ws_);
        // One deadline for the TCP connect, over all resolved addresses, and for the TLS handshake
        // after it, since nothing resets it before Upgrade. The WebSocket handshake then gets a
        // ConnectTimeout of its own, so with 10 s the steps after the resolve may take about 20 s
        // together.
        tcpStream.expires_after(options_.ConnectTimeout);
        tcpStream.async_connect(results, [self = this->shared_from_this()](
                                             const beast::error_code& error, const tcp::endpoint&) {
            if (error) {
                self->Finish("cannot connect to " + self->url_.Host + ":" + self->url_.Port + ": " +
                             Describe(error));
                return;
            }
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
            self->SecureThenUpgrade();
        });
    }

    void SecureThenUpgrade() {
        if constexpr (kTls) {
            auto& ssl = ws_.next_layer();
            if (!SSL_set_tlsext_host_name(ssl.native_handle(), url_.Host.c_str())) {
                Finish("cannot set the TLS server name");
                return;
            }
            // verify_peer alone would accept a valid certificate issued for another name; this
            // ties it to the host that was asked for.
            ssl.set_verify_callback(asio::ssl::host_name_verification(url_.Host));
            ssl.async_handshake(asio::ssl::stream_base::client,
                                [self = this->shared_from_this()](const beast::error_code& error) {
                                    if (error) {
                                        self->Finish("TLS handshake failed: " + Describe(error));
                                        return;
                                    }
                                    self->Upgrade();
                                });
        } else {
            Upgrade();
        }
    }

    void Upgrade() {
        if (ended_) {
            return;
        }
        // The WebSocket stream has timeouts of its own, set below; the TCP deadline, left running,
        // would cut off a working connection.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = options_.ConnectTimeout;
        timeout.idle_timeout = options_.IdleTimeout;
        // A quiet connection stays up: Beast pings a silent peer before the idle timeout runs out,
        // and the answer restarts the timer. A peer that does not answer fails the read, which
        // ends the link as "timed out".
        timeout.keep_alive_pings = true;
        ws_.set_option(timeout);
        ws_.read_message_max(options_.MaxFrameBytes);
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, "valskarn-client");
        }));
        const bool defaultPort = url_.Port == (url_.Secure ? "443" : "80");
        const auto host = defaultPort ? url_.Host : url_.Host + ":" + url_.Port;
        ws_.async_handshake(host, url_.Target,
                            [self = this->shared_from_this()](const beast::error_code& error) {
                                if (error) {
                                    self->Finish("WebSocket handshake failed: " + Describe(error));
                                    return;
                                }
                                self->connected_ = true;
                                self->ws_.text(true);
                                // A close that began during the handshake has already been through
                                // Finish, so SendClose returns at once; the point of this branch
                                // is that no read or write starts.
                                if (self->closing_) {
                                    self->SendClose();
                                    return;
                                }
                                self->WriteNext();
                                self->Read();
                            });
    }

    void Read() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](const beast::error_code& error,
                                                                  std::size_t) {
            if (error) {
                self->Finish(self->ReasonOf(error));
                return;
            }
            auto frame = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            {
                MutexLock lock(self->handlersMutex_);
                if (!self->silenced_ && self->onFrame_) {
                    self->onFrame_(std::move(frame));
                }
            }
            // The next read starts once the handler has returned, so frames arrive one at a time
            // and in order, and a slow handler holds back the reading. Reading goes on during a
            // close, with the frames dropped.
            self->Read();
        });
    }

    std::string ReasonOf(const beast::error_code& error) const {
        if (error == websocket::error::closed) {
            const auto& reason = ws_.reason();
            return "closed by the server (code " + std::to_string(reason.code) +
                   (reason.reason.empty()
                        ? std::string()
                        : ": " + std::string(reason.reason.data(), reason.reason.size())) +
                   ")";
        }
        return Describe(error);
    }

    // Beast allows one write at a time: writing_ marks it, and each successful completion comes
    // back here for the next frame, so three Sends in a row become three writes in that order.
    // Before connected_ is set the frames just stay queued.
    void WriteNext() {
        if (!connected_ || writing_ || ended_) {
            return;
        }
        if (queue_.empty()) {
            if (closing_) {
                SendClose();
            }
            return;
        }
        writing_ = true;
        // async_write does not copy the bytes, so the frame stays in a member until the write
        // completes.
        current_ = std::move(queue_.front());
        queue_.pop_front();
        ws_.async_write(asio::buffer(current_), [self = this->shared_from_this()](
                                                    const beast::error_code& error, std::size_t) {
            self->writing_ = false;
            if (error) {
                self->Finish("send failed: " + Describe(error));
                return;
            }
            self->WriteNext();
        });
    }

    // May be reached more than once, but the stream must be closed only once, and no write may
    // follow the close. An error ends the link just as the peer's answer does.
    void SendClose() {
        if (closeSent_ || ended_) {
            return;
        }
        closeSent_ = true;
        ws_.async_close(websocket::close_code::normal,
                        [self = this->shared_from_this()](const beast::error_code&) {
                            self->Finish("closed by the client");
                        });
    }

    // Each end of the link comes through here, and the first reason is the one reported. The
    // teardown runs once, but a later call still runs `done`: when the server has already dropped
    // the link, a Close after that gets its answer without waiting out the timeout.
    void Finish(const std::string& reason) {
        if (!ended_) {
            ended_ = true;
            beast::error_code ignored;
            resolver_.cancel();
            closeTimer_.cancel();
            // Pending operations now complete with an error; their handlers find ended_ set when
            // they call Finish again, and let go of their references to the link.
            beast::get_lowest_layer(ws_).socket().close(ignored);
            MutexLock lock(handlersMutex_);
            if (!silenced_ && onClosed_) {
                // Set before the call, so that onClosed_ runs at most once and no frame is handed
                // over after it.
                silenced_ = true;
                onClosed_(reason);
            }
        }
        if (closeDone_) {
            auto done = std::move(closeDone_);
            closeDone_ = nullptr;
            done();
        }
    }

    WebSocketUrl url_;
    WebSocketOptions options_;
    std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::resolver resolver_;
    asio::steady_timer closeTimer_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::string current_;
    bool connected_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool closeSent_ = false;
    bool ended_ = false;
    std::function<void()> closeDone_;

    // Held across handler calls, so that none starts after a close; recursive because a frame
    // handled at once on this thread (a pooled client) may close its own link.
    RecursiveMutex handlersMutex_;
    bool silenced_ GUARDED_BY(handlersMutex_) = false;
    Transport::FrameHandler onFrame_ GUARDED_BY(handlersMutex_);
    Transport::ClosedHandler onClosed_ GUARDED_BY(handlersMutex_);
};

class WebSocketTransport final : public Transport {
public:
    explicit WebSocketTransport(std::shared_ptr<WebSocketConnector::Shared> shared)
        : shared_(std::move(shared)) {
        if (shared_->tls) {
            link_ = std::make_shared<WebSocketLink<beast::ssl_stream<beast::tcp_stream>>>(
                *shared_, *shared_->tls);
        } else {
            link_ = std::make_shared<WebSocketLink<beast::tcp_stream>>(*shared_);
        }
    }
    ~WebSocketTransport() override { Close(); }

    void Open(FrameHandler onFrame, ClosedHandler onClosed) override {
        opened_ = true;
        link_->Open(std::move(onFrame), std::move(onClosed));
    }

    void Send(std::string frame) override { link_->Send(std::move(frame)); }

    // Waits for the close handshake, about the close timeout at most; never on the link's thread.
    void Close() override {
        if (!opened_ || closed_) {
            return;
        }
        closed_ = true;
        // Shared with the callback, since the wait below may give up first and `done` then still
        // needs a live promise to set.
        auto finished = std::make_shared<std::promise<void>>();
        auto future = finished->get_future();
        link_->BeginClose([finished] { finished->set_value(); });
        if (!link_->IsIoThread()) {
            // The link ends by itself within the close timeout; the margin covers a busy thread.
            future.wait_for(shared_->options.CloseTimeout + std::chrono::seconds(1));
        }
    }

    void CloseWithoutWaiting() override {
        if (!opened_ || closed_) {
            return;
        }
        closed_ = true;
        // The posted close holds its own reference to the link, so it can go on after this
        // transport is destroyed, for as long as the io_context is run.
        link_->BeginClose({});
    }

private:
    std::shared_ptr<WebSocketConnector::Shared> shared_;
    std::shared_ptr<Link> link_;
    bool opened_ = false;
    bool closed_ = false;
};

}  // namespace

// A malformed address throws here, before a context or thread exists, and not at the first
// Connect.
WebSocketConnector::WebSocketConnector(const std::string& url, WebSocketOptions options,
                                       IoLane lane)
    : shared_(std::make_shared<Shared>(ParseWebSocketUrl(url), std::move(options), lane)) {}

WebSocketConnector::~WebSocketConnector() = default;

std::unique_ptr<Transport> WebSocketConnector::Connect() {
    return std::make_unique<WebSocketTransport>(shared_);
}

std::shared_ptr<Connector> MakeWebSocketConnector(const std::string& url,
                                                  WebSocketOptions options) {
    return std::make_shared<WebSocketConnector>(url, std::move(options));
}

std::shared_ptr<Connector> MakeServerListConnector(const std::string& addresses,
                                                   WebSocketOptions options, IoLane lane,
                                                   std::size_t first) {
    const auto urls = SplitAddressList(addresses);
    // A single address needs no turns and no rest: its connector is used directly, and `first` has
    // no effect.
    if (urls.size() == 1) {
        return std::make_shared<WebSocketConnector>(urls.front(), std::move(options), lane);
    }
    std::vector<std::shared_ptr<Connector>> targets;
    for (const auto& url : urls) {
        // The options are copied, as the next target needs them too. All targets share the one
        // lane; with an empty lane each runs a thread of its own.
        targets.push_back(std::make_shared<WebSocketConnector>(url, options, lane));
    }
    return std::make_shared<SpreadConnector>(std::move(targets), first);
}

}  // namespace valskarn::platform::client
