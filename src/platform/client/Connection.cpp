/*
 * Keeps one logical link to the server alive over transports that come and go, and matches answers
 * and events to the requests and listeners they belong to. Connect opens a transport and sends
 * Hello, then Resume when there is a session token; only after that does GoOnline send the stored
 * subscriptions and the requests that waited. Incoming frames and closings arrive through the I/O
 * queue at OnFrame and OnClosed, and an unasked closing leads through EndConnection to a delayed
 * Connect. Completions, handlers and observers run with mutex_ released, since they may call back
 * in.
 */
#include "platform/client/Connection.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "protocol/Messages.hpp"

namespace valskarn::platform::client {

namespace {

// Reads the system clock rather than a steady one, because OnHello compares the result with the
// server's time.
std::int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The fault that a request's task or a listener's failure handler carries to other threads. A
// copy of a std::runtime_error shares its message with the original, under a reference count
// inside libstdc++ that ThreadSanitizer cannot see: a copy of the frame's error would leave the
// message to be freed with the frame on this thread after a reader elsewhere let go of it. An
// error made afresh owns its message, which then lives and dies with the exception.
std::exception_ptr FaultOf(const protocol::ServiceError& error) {
    return std::make_exception_ptr(
        protocol::ServiceError(error.Code(), error.what(), error.MayHaveApplied()));
}

// Needs a response whose Error is set; callers test that first.
std::exception_ptr ErrorOf(const protocol::Response& response) {
    return FaultOf(*response.Error);
}

}  // namespace

// Opens nothing: Connect uses weak_from_this, which works only once a shared_ptr owns the object.
Connection::Connection(std::shared_ptr<Connector> connector, std::shared_ptr<IoQueue> io,
                       std::shared_ptr<SessionToken> token)
    : connector_(std::move(connector)), io_(std::move(io)), token_(std::move(token)) {}

// The last reference may be one that a callback got from weak.lock() on the I/O thread, so the
// transport is closed without waiting. After Shutdown the transport has already been taken and
// nothing is left to close.
Connection::~Connection() {
    std::unique_ptr<Transport> transport;
    {
        MutexLock lock(mutex_);
        transport.swap(transport_);
        state_ = State::Shut;
    }
    if (transport) {
        transport->CloseWithoutWaiting();
    }
}

// Acts only from Offline: a call while a link is up or being made does nothing, and a connection
// that is Shut never opens again. The lock is held through Handshake, so Hello is on the transport
// before another thread can send on it.
void Connection::Connect() {
    MutexLock lock(mutex_);
    if (state_ != State::Offline) {
        return;
    }
    wantOnline_ = true;
    state_ = State::Connecting;
    // Tags every callback of this transport. EndConnection raises the number too, so if this link
    // is 5, ending it makes 6 and a late frame or closing tagged 5 is dropped, even before the
    // next Connect makes 7.
    const auto generation = ++generation_;
    transport_ = connector_->Connect();
    // The transport's callbacks hold the connection weakly, so they do not keep it alive, but hold
    // the I/O queue strongly, so they can still post after the connection has gone.
    std::weak_ptr<Connection> weak = weak_from_this();
    auto io = io_;
    transport_->Open(
        [weak, io, generation](std::string frame) {
            // Parsed on the thread that read it where the I/O queue allows (a pool's).
            io->Deliver([weak, generation, frame = std::move(frame)] {
                if (auto self = weak.lock()) {
                    self->OnFrame(generation, frame);
                }
            });
        },
        [weak, io, generation](std::string reason) {
            io->Post([weak, generation, reason = std::move(reason)] {
                if (auto self = weak.lock()) {
                    self->OnClosed(generation, reason);
                }
            });
        });
    Handshake(generation);
}

void Connection::Disconnect() {
    {
        MutexLock lock(mutex_);
        // Cleared before the link ends, so that a reconnect already waiting on its timer finds it
        // false and gives up.
        wantOnline_ = false;
    }
    EndConnection(State::Offline, "The client went offline");
}

void Connection::Shutdown() {
    EndConnection(State::Shut, "The client was shut down");
}

// Moves everything tied to the link out under the lock, then closes the transport and fails the
// requests with the lock released. Subscriptions stay, for GoOnline to send again. Ending an
// Offline link as Offline does nothing, but Shut is still recorded from Offline, and nothing
// leaves Shut.
void Connection::EndConnection(State next, const std::string& reason) {
    std::unique_ptr<Transport> transport;
    std::map<std::uint64_t, Completion> pending;
    std::set<std::uint64_t> held;
    bool wasOnline = false;
    {
        MutexLock lock(mutex_);
        if (state_ == State::Shut || (state_ == State::Offline && next == State::Offline)) {
            return;
        }
        wasOnline = state_ == State::Online;
        state_ = next;
        ++generation_;
        transport.swap(transport_);
        pending.swap(pending_);
        queued_.clear();
        held.swap(held_);
    }
    if (transport) {
        // Going offline waits for the server to hear it (it runs the on-disconnect work);
        // a client shutting down does not wait on a server that may be gone.
        if (next == State::Shut) {
            transport->CloseWithoutWaiting();
        } else {
            transport->Close();
        }
    }
    // A request still held here never reached the server; one handed to the transport may have.
    std::map<std::uint64_t, Completion> unsent;
    // For example, if the link drops while connecting, with Hello sent as id 5 and a request held
    // as id 6, then 6 moves to unsent and fails with MayHaveApplied false, while 5 stays in
    // pending and fails with true.
    for (const auto id : held) {
        if (auto found = pending.find(id); found != pending.end()) {
            unsent.insert(pending.extract(found));
        }
    }
    const auto code =
        next == State::Shut ? protocol::ErrorCode::Terminated : protocol::ErrorCode::Unavailable;
    FailAll(std::move(unsent), code, reason + "; the request was not sent", false);
    FailAll(std::move(pending), code, reason + "; the request may have been applied", true);
    if (wasOnline) {
        NotifyState(false);
    }
}

void Connection::FailAll(std::map<std::uint64_t, Completion> pending, protocol::ErrorCode code,
                         const std::string& message, bool mayHaveApplied) {
    if (pending.empty()) {
        return;
    }
    // Kept as a named object and not moved into TryPost, so that the completions are still here to
    // run when the queue refuses it.
    auto failAll = [pending = std::move(pending), code, message, mayHaveApplied] {
        protocol::Response failure;
        failure.Error = protocol::ServiceError(code, message, mayHaveApplied);
        for (const auto& [id, completion] : pending) {
            completion(failure);
        }
    };
    // Completions run on the I/O thread; once it has ended, on this one, so none is lost.
    if (!io_->TryPost(failAll)) {
        failAll();
    }
}

// Carries the new state by value instead of reading state_ when the action runs, so observers hear
// of each change in turn even if the link has moved on since. The list is copied so that an
// observer may call back into the connection.
void Connection::NotifyState(bool connected) {
    std::weak_ptr<Connection> weak = weak_from_this();
    io_->Post([weak, connected] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        std::vector<StateHandler> observers;
        {
            MutexLock lock(self->mutex_);
            observers = self->observers_;
        }
        for (const auto& observer : observers) {
            observer(connected);
        }
    });
}

// The caller holds mutex_. While Connecting, only Hello and Resume go out, as they are what brings
// the link Online; other frames wait in queued_, with their ids in held_ to show that the server
// has not seen them.
void Connection::SendLocked(const std::string& op, Object args, Completion completion) {
    const auto id = nextRequest_++;
    auto frame = protocol::EncodeRequest({id, op, std::move(args)});
    pending_.emplace(id, std::move(completion));
    const bool handshake = op == protocol::op::Hello || op == protocol::op::Resume;
    if (state_ == State::Online || (handshake && state_ == State::Connecting)) {
        transport_->Send(std::move(frame));
    } else {
        queued_.push_back(std::move(frame));
        held_.insert(id);
    }
}

void Connection::Handshake(std::uint64_t generation) {
    std::weak_ptr<Connection> weak = weak_from_this();
    const auto sentAt = NowMicros();
    SendLocked(std::string(protocol::Hello::Op), protocol::Hello{}.Encode(),
               [weak, generation, sentAt](const protocol::Response& response) {
                   if (auto self = weak.lock()) {
                       self->OnHello(generation, response, sentAt);
                   }
               });
}

void Connection::OnHello(std::uint64_t generation, const protocol::Response& response,
                         std::int64_t sentAt) {
    if (response.Error) {
        {
            MutexLock lock(mutex_);
            // EndConnection also answers a pending Hello with an error. The generation has moved
            // on by then, so that case stops here and does not schedule a second reconnect.
            if (generation != generation_) {
                return;
            }
        }
        EndConnection(State::Offline, "The server refused the handshake");
        ScheduleReconnect();
        return;
    }
    if (const auto* result = response.Result.if_object()) {
        std::optional<protocol::HelloResult> hello;
        try {
            hello = protocol::HelloResult::Decode(*result);
        } catch (const protocol::ServiceError&) {
            // A server that does not tell its time leaves the local clock in use.
        }
        if (hello) {
            const auto now = NowMicros();
            // Takes the server's reading as made halfway through the round trip. Sent at 1000 and
            // answered at 1200, a server time of 5100 gives 5100 - 1100 = 4000, beyond the round
            // trip of 200, so it is kept; a server time of 1250 gives 150, which is stored as 0.
            const auto offset = hello->ServerTimeMicros - (sentAt + now) / 2;
            // An offset within the round trip is measurement noise, not skew: clients whose
            // clocks agree keep their own clock, so their push keys order exactly by creation.
            const auto roundTrip = now - sentAt;
            MutexLock lock(mutex_);
            clockOffsetMicros_ = (offset > roundTrip || offset < -roundTrip) ? offset : 0;
        }
    }
    const auto token = token_->Get();
    if (token.empty()) {
        GoOnline(generation);
        return;
    }
    std::weak_ptr<Connection> weak = weak_from_this();
    MutexLock lock(mutex_);
    if (generation != generation_) {
        return;
    }
    // An expired token leaves the connection signed out; the caller signs in again.
    SendLocked(std::string(protocol::Resume::Op), protocol::Resume{token}.Encode(),
               [weak, generation](const protocol::Response&) {
                   // Runs for a refused Resume as well as an accepted one. When the link ended
                   // meanwhile, GoOnline sees an old generation and does nothing.
                   if (auto self = weak.lock()) {
                       self->GoOnline(generation);
                   }
               });
}

void Connection::GoOnline(std::uint64_t generation) {
    {
        MutexLock lock(mutex_);
        if (generation != generation_ || state_ != State::Connecting) {
            return;
        }
        // Set before the loop below, because SendLocked would otherwise queue the subscriptions
        // behind the waiting requests instead of sending them first.
        state_ = State::Online;
        reconnectDelay_ = std::chrono::milliseconds(250);
        for (const auto& [sub, subscription] : subscriptions_) {
            SendSubscriptionLocked(sub, subscription);
        }
        // These frames were encoded with their ids when they were queued, and their completions
        // are already in pending_, so they only need handing over.
        for (auto& frame : queued_) {
            transport_->Send(std::move(frame));
        }
        queued_.clear();
        // From here on the server may have seen these requests, so a later failure must report
        // that they may have been applied.
        held_.clear();
    }
    NotifyState(true);
}

void Connection::OnFrame(std::uint64_t generation, const std::string& text) {
    auto frame = protocol::DecodeServerFrame(text);
    if (auto* event = std::get_if<protocol::Event>(&frame)) {
        const bool ended = event->Name == protocol::ListenerEndedEvent::Name;
        EventHandler handler;
        FailureHandler onFailure;
        {
            MutexLock lock(mutex_);
            if (generation != generation_) {
                return;
            }
            auto found = subscriptions_.find(event->Sub);
            // An event can still be on its way when Unsubscribe removes its listener; it is
            // dropped here.
            if (found == subscriptions_.end()) {
                return;
            }
            if (ended) {
                // The server ended it (its reader may no longer read it): as a refused listen,
                // it is not sent again on a reconnect.
                onFailure = std::move(found->second.OnFailure);
                subscriptions_.erase(found);
            } else {
                // Copied, not moved, since later events need it too; the copy also outlives an
                // Unsubscribe made during the call.
                handler = found->second.OnEvent;
            }
        }
        if (!ended) {
            handler(event->Body);
        } else if (onFailure) {
            protocol::ServiceError error(protocol::ErrorCode::Internal,
                                         "The server ended the listener");
            try {
                error = protocol::ListenerEndedEvent::Decode(event->Body).Error;
            } catch (const protocol::ServiceError&) {
                // a malformed event from a misbehaving server ends the listener all the same
            }
            onFailure(FaultOf(error));
        }
        return;
    }
    auto* response = std::get_if<protocol::Response>(&frame);
    if (response == nullptr) {
        return;
    }
    const auto id = response->Id.to_number<std::uint64_t>();
    Completion completion;
    {
        MutexLock lock(mutex_);
        if (generation != generation_) {
            return;
        }
        auto found = pending_.find(id);
        if (found == pending_.end()) {
            return;
        }
        // Taken out before it is called, so each request completes at most once and a repeated
        // response finds nothing. It runs after the lock is released because the handshake
        // completions lock mutex_ themselves.
        completion = std::move(found->second);
        pending_.erase(found);
    }
    completion(*response);
}

void Connection::OnClosed(std::uint64_t generation, const std::string& reason) {
    {
        MutexLock lock(mutex_);
        // A closing that EndConnection itself caused carries an old generation and stops here, so
        // going offline on purpose does not start a reconnect.
        if (generation != generation_) {
            return;
        }
    }
    EndConnection(State::Offline, "The connection to the server closed: " + reason);
    ScheduleReconnect();
}

void Connection::ScheduleReconnect() {
    std::chrono::milliseconds delay;
    {
        MutexLock lock(mutex_);
        if (!wantOnline_ || state_ != State::Offline) {
            return;
        }
        delay = reconnectDelay_;
        // After a link that was Online, failed attempts wait 250, 500, 1000, 2000, 4000, 8000 and
        // then 10000 ms each time; GoOnline sets the delay back to 250.
        reconnectDelay_ = std::min(reconnectDelay_ * 2, std::chrono::milliseconds(10'000));
    }
    std::weak_ptr<Connection> weak = weak_from_this();
    io_->PostAfter(delay, [weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            MutexLock lock(self->mutex_);
            if (!self->wantOnline_) {
                return;
            }
        }
        self->Connect();
    });
}

// Sends when Online and waits in the queue when Connecting, but fails at once when Offline, which
// includes the pause before a reconnect. The refusal is only noted under the lock and delivered
// after it, since completing the task may run the caller's continuations.
Task<Value> Connection::Request(std::string op, Object args) {
    auto source = std::make_shared<TaskCompletionSource<Value>>();
    auto task = source->GetTask();
    std::optional<protocol::ServiceError> refusal;
    {
        MutexLock lock(mutex_);
        if (state_ == State::Shut) {
            refusal.emplace(protocol::ErrorCode::Terminated, "The client was shut down");
        } else if (state_ == State::Offline) {
            refusal.emplace(protocol::ErrorCode::Unavailable, "The client is offline");
        } else {
            SendLocked(op, std::move(args), [source](const protocol::Response& response) {
                if (response.Error) {
                    source->TrySetException(ErrorOf(response));
                } else {
                    source->TrySetResult(response.Result);
                }
            });
        }
    }
    if (refusal && refusal->Code() == protocol::ErrorCode::Terminated) {
        // The I/O thread may be gone with the client.
        source->TrySetException(FaultOf(*refusal));
    } else if (refusal) {
        auto refuse = [source, error = FaultOf(*refusal)] { source->TrySetException(error); };
        if (!io_->TryPost(refuse)) {
            refuse();
        }
    }
    return task;
}

// The caller holds mutex_ and the link is Online. The same sub number is used on every link, so
// events after a reconnect still find their handler. A refusal by the server removes the
// subscription and reports it once.
void Connection::SendSubscriptionLocked(std::uint64_t sub, const Subscription& subscription) {
    std::weak_ptr<Connection> weak = weak_from_this();
    SendLocked(subscription.Op, protocol::WithSub(subscription.Args, sub),
               [weak, sub](const protocol::Response& response) {
                   auto self = weak.lock();
                   if (!self || !response.Error) {
                       return;
                   }
                   const auto code = response.Error->Code();
                   // EndConnection fails pending listens with these two codes, so they mean a lost
                   // link and not a refusal; the entry must stay for GoOnline to find.
                   if (code == protocol::ErrorCode::Unavailable ||
                       code == protocol::ErrorCode::Terminated) {
                       return;  // sent again on the next connect
                   }
                   FailureHandler onFailure;
                   {
                       MutexLock lock(self->mutex_);
                       auto found = self->subscriptions_.find(sub);
                       if (found == self->subscriptions_.end()) {
                           return;
                       }
                       onFailure = found->second.OnFailure;
                       self->subscriptions_.erase(found);
                   }
                   if (onFailure) {
                       onFailure(ErrorOf(response));
                   }
               });
}

// Only stores the listener unless the link is Online; GoOnline sends it otherwise. No error is
// reported for being offline.
std::uint64_t Connection::Subscribe(std::string op, Object args, EventHandler onEvent,
                                    FailureHandler onFailure) {
    MutexLock lock(mutex_);
    const auto sub = nextSub_++;
    auto& subscription = subscriptions_
                             .emplace(sub, Subscription{std::move(op), std::move(args),
                                                        std::move(onEvent), std::move(onFailure)})
                             .first->second;
    if (state_ == State::Online) {
        SendSubscriptionLocked(sub, subscription);
    }
    return sub;
}

// Away from Online, erasing the entry is enough, because GoOnline sends only what is still stored.
// An unknown or already removed number does nothing.
void Connection::Unsubscribe(std::uint64_t sub) {
    MutexLock lock(mutex_);
    if (subscriptions_.erase(sub) == 0) {
        return;
    }
    if (state_ == State::Online) {
        SendLocked(std::string(protocol::Unlisten::Op), protocol::Unlisten{sub}.Encode(),
                   [](const protocol::Response&) {});
    }
}

bool Connection::IsConnected() const {
    MutexLock lock(mutex_);
    return state_ == State::Online;
}

// The observer is not called with the present state here; it hears of the changes announced after
// it was added.
void Connection::AddStateObserver(StateHandler observer) {
    MutexLock lock(mutex_);
    observers_.push_back(std::move(observer));
}

// Server time minus local time: adding it to a local reading estimates the server's clock.
std::int64_t Connection::ServerClockOffsetMicros() const {
    MutexLock lock(mutex_);
    return clockOffsetMicros_;
}

}  // namespace valskarn::platform::client
