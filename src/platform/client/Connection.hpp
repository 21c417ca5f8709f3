#pragma once
// The protocol client of one connection: numbered requests and their responses, listener
// subscriptions that survive going offline and online, and the handshake. Frames are handled on
// the client's I/O thread, where request tasks complete and event handlers run; the services
// above hand listener calls on to the main thread.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Mutex.hpp"
#include "core/Task.hpp"
#include "platform/Values.hpp"
#include "platform/client/IoThread.hpp"
#include "platform/client/Transport.hpp"
#include "protocol/Frames.hpp"

namespace valskarn::platform::client {

// The session token of the signed-in installation, shared by a device's connections so that
// each one (and each reconnect) presents it.
class SessionToken {
public:
    void Set(std::string token) {
        MutexLock lock(mutex_);
        token_ = std::move(token);
    }
    std::string Get() const {
        MutexLock lock(mutex_);
        return token_;
    }

private:
    mutable Mutex mutex_;
    std::string token_ GUARDED_BY(mutex_);
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The event belongs to the frame it came in, which is dropped after the call: a handler may
    // move members out of it instead of copying them.
    using EventHandler = std::function<void(Object& event)>;
    using FailureHandler = std::function<void(std::exception_ptr)>;
    using StateHandler = std::function<void(bool connected)>;

    Connection(std::shared_ptr<Connector> connector, std::shared_ptr<IoQueue> io,
               std::shared_ptr<SessionToken> token);
    ~Connection();

    // Going online: the handshake runs, then queued requests and every subscription are sent.
    void Connect();
    // Going offline: ends the connection (the server runs its on-disconnect work) and fails
    // the requests still waiting. Subscriptions stay and resume on the next Connect. A
    // connection that ends by itself (dropped, refused) is made again after a growing pause,
    // until Disconnect or Shutdown.
    void Disconnect();
    // For good: like Disconnect, and every later request fails.
    void Shutdown();

    // The request's "result", or a protocol::ServiceError. Requests made while connecting
    // wait for the handshake; requests made while offline fail at once.
    Task<Value> Request(std::string op, Object args);
    // The same for one of the protocol's request messages.
    template <class Message>
    Task<Value> Send(const Message& message) {
        return Request(std::string(Message::Op), message.Encode());
    }

    // Sends `op` with `args` plus the listener's number, now and after every reconnect; the
    // members of the subscription's events go to `onEvent`, a refusal of the listen request
    // to `onFailure`.
    std::uint64_t Subscribe(std::string op, Object args, EventHandler onEvent,
                            FailureHandler onFailure);
    void Unsubscribe(std::uint64_t sub);

    bool IsConnected() const;
    // Called on the I/O thread after each change of the connected state.
    void AddStateObserver(StateHandler observer);
    // Server clock minus local clock, measured at the handshake.
    std::int64_t ServerClockOffsetMicros() const;
    IoQueue& Io() { return *io_; }

private:
    enum class State { Offline, Connecting, Online, Shut };
    using Completion = std::function<void(const protocol::Response& response)>;
    struct Subscription {
        std::string Op;
        Object Args;
        EventHandler OnEvent;
        FailureHandler OnFailure;
    };

    void SendLocked(const std::string& op, Object args, Completion completion) REQUIRES(mutex_);
    void Handshake(std::uint64_t generation) REQUIRES(mutex_);
    void OnHello(std::uint64_t generation, const protocol::Response& response, std::int64_t sentAt)
        EXCLUDES(mutex_);
    void GoOnline(std::uint64_t generation) EXCLUDES(mutex_);
    void OnFrame(std::uint64_t generation, const std::string& frame) EXCLUDES(mutex_);
    void OnClosed(std::uint64_t generation, const std::string& reason) EXCLUDES(mutex_);
    void ScheduleReconnect() EXCLUDES(mutex_);
    void EndConnection(State next, const std::string& reason) EXCLUDES(mutex_);
    void FailAll(std::map<std::uint64_t, Completion> pending, protocol::ErrorCode code,
                 const std::string& message, bool mayHaveApplied);
    void NotifyState(bool connected);
    void SendSubscriptionLocked(std::uint64_t sub, const Subscription& subscription)
        REQUIRES(mutex_);

    std::shared_ptr<Connector> connector_;
    std::shared_ptr<IoQueue> io_;
    std::shared_ptr<SessionToken> token_;

    mutable Mutex mutex_;
    State state_ GUARDED_BY(mutex_) = State::Offline;
    std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
    std::unique_ptr<Transport> transport_ GUARDED_BY(mutex_);
    std::uint64_t nextRequest_ GUARDED_BY(mutex_) = 1;
    std::map<std::uint64_t, Completion> pending_ GUARDED_BY(mutex_);
    // Frames held back until the handshake is done.
    std::vector<std::string> queued_ GUARDED_BY(mutex_);
    // The requests whose frames are in queued_.
    std::set<std::uint64_t> held_ GUARDED_BY(mutex_);
    std::uint64_t nextSub_ GUARDED_BY(mutex_) = 1;
    std::map<std::uint64_t, Subscription> subscriptions_ GUARDED_BY(mutex_);
    std::vector<StateHandler> observers_ GUARDED_BY(mutex_);
    std::int64_t clockOffsetMicros_ GUARDED_BY(mutex_) = 0;
    bool wantOnline_ GUARDED_BY(mutex_) = false;
    std::chrono::milliseconds reconnectDelay_ GUARDED_BY(mutex_){250};
};

}  // namespace valskarn::platform::client
