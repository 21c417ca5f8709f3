#pragma once
// The outgoing side of one WebSocket connection: every byte the server sends on it, whole
// frames in order, from any thread. Our text frames are framed here; Beast's own frames (pings,
// pongs, the close) pass through too, since the Wire is the lowest layer under Beast's stream.
//
// While nothing is queued, a plain socket takes a frame straight from the thread that made it
// (a non-blocking send): a listener's frame then costs no wake-up of its connection's strand,
// which is most of what a fan-out would otherwise spend. Only the rest of a frame the socket
// would not take, and what comes while that waits, goes to the strand, written there in one
// batch. A TLS stream keeps its state on the strand, so it is always written there.
//
// Every close of the socket (ours, Beast's timeout, its teardown) stops the sends first, under
// the same lock: a send never reaches a descriptor that was closed and perhaps reused.

#include <sys/socket.h>
#include "core/Mutex.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace valskarn::server::net {

// What a wire's connection must do, told from any thread and never under the wire's lock.
class WireOwner {
public:
    // Run the wire's FlushQueued on the connection's strand.
    virtual void FlushSoon() = 0;
    // The queue would pass its bound: the connection is to be cut.
    virtual void Overflowed() = 0;

protected:
    ~WireOwner() = default;
};

// An unmasked, unfragmented text frame holding `payload`, as a server sends it.
inline std::string TextFrame(std::string_view payload) {
    std::string frame;
    frame.reserve(payload.size() + 10);
    frame.push_back(static_cast<char>(0x81));  // FIN, text
    const auto size = static_cast<std::uint64_t>(payload.size());
    if (size < 126) {
        frame.push_back(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xFF));
    } else {
        frame.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((size >> shift) & 0xFF));
        }
    }
    frame.append(payload);
    return frame;
}

template <class Inner>  // beast::tcp_stream, or a beast::ssl_stream over one
class Wire {
public:
    using executor_type = typename Inner::executor_type;
    static constexpr bool kDirect = std::is_same_v<Inner, boost::beast::tcp_stream>;

    template <class... Args>
    explicit Wire(Args&&... args) : inner_(std::forward<Args>(args)...) {}
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    executor_type get_executor() { return inner_.get_executor(); }
    Inner& Stream() { return inner_; }
    boost::beast::tcp_stream& Tcp() { return boost::beast::get_lowest_layer(inner_); }

    // On the strand, once the WebSocket handshake is done: from here on every write goes
    // through the queue, which holds at most `limitBytes`.
    void Open(std::size_t limitBytes, WireOwner& owner) {
        MutexLock lock(mutex_);
        limit_ = limitBytes;
        owner_ = &owner;
        fd_ = Tcp().socket().native_handle();
        open_ = true;
    }

    // From any thread: one text frame of ours. False when it was refused (the wire is closed,
    // or closing: nothing of ours follows the close frame).
    bool SendText(std::string_view payload) { return Put(TextFrame(payload), true); }

    // On the strand: no more text frames; true when nothing is left to write, so that the close
    // frame may go now (otherwise FlushQueued reports the drain).
    bool StopText() {
        MutexLock lock(mutex_);
        textClosed_ = true;
        return !busy_;
    }

    // On the strand: writes what is queued. `done(error)` runs once it is all written (error
    // empty, and the queue found empty) or a write failed.
    template <class Done>
    void FlushQueued(Done done) {
        if (writing_) {
            return;
        }
        std::size_t bytes = 0;
        {
            MutexLock lock(mutex_);
            if (closed_) {
                return;
            }
            if (queue_.empty()) {
                busy_ = false;
            } else {
                batch_.swap(queue_);
                for (const auto& frame : batch_) {
                    bytes += frame.size();
                }
            }
        }
        if (batch_.empty()) {
            if (drained_) {
                std::exchange(drained_, {})();
            }
            done(boost::beast::error_code());
            return;
        }
        std::vector<boost::asio::const_buffer> buffers;
        buffers.reserve(batch_.size());
        for (const auto& frame : batch_) {
            buffers.emplace_back(boost::asio::buffer(frame));
        }
        writing_ = true;
        // The write keeps its own copy of the buffer list.
        boost::asio::async_write(inner_, buffers,
                                 [this, bytes, done = std::move(done)](
                                     const boost::beast::error_code& error, std::size_t) mutable {
                                     writing_ = false;
                                     {
                                         MutexLock lock(mutex_);
                                         queued_ -= bytes;
                                     }
                                     // The batch goes whole, so that a quiet connection holds no
                                     // frame storage.
                                     std::vector<std::string>().swap(batch_);
                                     if (error) {
                                         done(error);
                                         return;
                                     }
                                     FlushQueued(std::move(done));
                                 });
    }

    // On the strand: stops every send and drops what is queued, then closes the socket. A
    // teardown waiting for the drain is dropped: it holds the connection alive.
    void Close() {
        drained_ = nullptr;
        MutexLock lock(mutex_);
        closed_ = true;
        queue_.clear();
        boost::beast::error_code ignored;
        Tcp().socket().close(ignored);
    }

    // --- the stream Beast's websocket::stream reads and writes

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return inner_.async_read_some(buffers, std::forward<Token>(token));
    }

    // Before Open, straight to the stream (the HTTP exchange and the upgrade). After it, the
    // frame is taken whole into the queue, so that no other frame ever splits it.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                if (!open_) {
                    inner_.async_write_some(buffers, std::move(handler));
                    return;
                }
                std::string bytes(boost::asio::buffer_size(buffers), '\0');
                boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers);
                const auto size = bytes.size();
                const bool taken = Put(std::move(bytes), false);
                const auto executor =
                    boost::asio::get_associated_executor(handler, inner_.get_executor());
                boost::asio::post(
                    executor, boost::beast::bind_front_handler(
                                  std::move(handler),
                                  taken ? boost::beast::error_code()
                                        : boost::beast::error_code(boost::asio::error::broken_pipe),
                                  taken ? size : 0));
            },
            token, buffers);
    }

    friend void beast_close_socket(Wire& wire) { wire.Close(); }

    // Beast's teardown after the close handshake: the frames queued before the close (its own
    // answer to the client's close among them) are written first.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, Wire& wire, Handler&& handler) {
        // Held by a shared pointer: Beast's handlers move only, the waiter is copied.
        auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        wire.AfterDrain([&wire, role, held] {
            {
                MutexLock lock(wire.mutex_);
                wire.closed_ = true;
                wire.queue_.clear();
            }
            using boost::beast::websocket::async_teardown;
            async_teardown(role, wire.inner_, std::move(*held));
        });
    }

private:
    // Whole frames only. `text`: one of ours, refused once the close is under way.
    bool Put(std::string bytes, bool text) {
        bool flush = false;
        bool overflow = false;
        WireOwner* owner = nullptr;
        {
            MutexLock lock(mutex_);
            if (closed_ || (text && textClosed_)) {
                return false;
            }
            owner = owner_;
            if (!text && IsCloseFrame(bytes)) {
                textClosed_ = true;
            }
            if constexpr (kDirect) {
                if (!busy_) {
                    const auto sent = SendNow(bytes);
                    if (sent == bytes.size()) {
                        return true;
                    }
                    bytes.erase(0, sent);
                }
            }
            if (queued_ + bytes.size() > limit_) {
                overflow = true;
                closed_ = true;
                queue_.clear();
            } else {
                queued_ += bytes.size();
                queue_.push_back(std::move(bytes));
                flush = !std::exchange(busy_, true);
            }
        }
        if (overflow) {
            owner->Overflowed();
            return false;
        }
        if (flush) {
            owner->FlushSoon();
        }
        return true;
    }

    // As much of `bytes` as the socket takes now; a would-block or an error leaves the rest to
    // the strand's write, which reports the error.
    std::size_t SendNow(std::string_view bytes) const REQUIRES(mutex_) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto n =
                ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        return sent;
    }

    static bool IsCloseFrame(std::string_view bytes) {
        return !bytes.empty() && (static_cast<unsigned char>(bytes.front()) & 0x0F) == 0x08;
    }

    // On the strand: runs `then` once the queue is written (at once when it is).
    void AfterDrain(std::function<void()> then) {
        bool idle = false;
        {
            MutexLock lock(mutex_);
            idle = !busy_ || closed_;
        }
        if (idle) {
            then();
        } else {
            drained_ = std::move(then);
        }
    }

    Inner inner_;
    // Strand only.
    bool open_ = false;
    bool writing_ = false;
    std::vector<std::string> batch_;
    std::function<void()> drained_;

    Mutex mutex_;
    WireOwner* owner_ GUARDED_BY(mutex_) = nullptr;
    std::size_t limit_ GUARDED_BY(mutex_) = 0;
    int fd_ GUARDED_BY(mutex_) = -1;
    std::vector<std::string> queue_ GUARDED_BY(mutex_);
    // Of the frames queued and of the batch being written.
    std::size_t queued_ GUARDED_BY(mutex_) = 0;
    // A write is queued or in flight: new frames queue behind it.
    bool busy_ GUARDED_BY(mutex_) = false;
    bool textClosed_ GUARDED_BY(mutex_) = false;
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace valskarn::server::net
