#include "platform/client/Connection.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/client/Errors.hpp"
#include "server/Protocol.hpp"

namespace valskarn::platform::client {

namespace {

std::int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool IsOk(const Object& response) {
    const auto* ok = response.if_contains("ok");
    return ok != nullptr && ok->is_bool() && ok->get_bool();
}

Object FailureResponse(const std::string& code, const std::string& message) {
    return Object{{"ok", false}, {"error", Object{{"code", code}, {"message", message}}}};
}

std::string TextOf(const Object& object, std::string_view key) {
    const auto* found = object.if_contains(key);
    return found && found->is_string() ? std::string(found->get_string()) : std::string();
}

}  // namespace

std::exception_ptr ErrorFromResponse(const Object& response) {
    std::string code = "internal";
    std::string message = "The server gave no reason";
    if (const auto* error = response.if_contains("error"); error && error->is_object()) {
        code = TextOf(error->get_object(), "code");
        message = TextOf(error->get_object(), "message");
    }
    return std::make_exception_ptr(ServiceError(code, message));
}

Connection::Connection(std::shared_ptr<Connector> connector, std::shared_ptr<IoThread> io,
                       std::shared_ptr<SessionToken> token)
    : connector_(std::move(connector)), io_(std::move(io)), token_(std::move(token)) {}

Connection::~Connection() {
    std::unique_ptr<Transport> transport;
    {
        std::lock_guard lock(mutex_);
        transport.swap(transport_);
        state_ = State::Shut;
    }
    if (transport) {
        transport->CloseWithoutWaiting();
    }
}

void Connection::Connect() {
    std::lock_guard lock(mutex_);
    if (state_ != State::Offline) {
        return;
    }
    wantOnline_ = true;
    state_ = State::Connecting;
    const auto generation = ++generation_;
    transport_ = connector_->Connect();
    std::weak_ptr<Connection> weak = weak_from_this();
    auto io = io_;
    transport_->Open(
        [weak, io, generation](std::string frame) {
            io->Post([weak, generation, frame = std::move(frame)] {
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
        std::lock_guard lock(mutex_);
        wantOnline_ = false;
    }
    EndConnection(State::Offline, "The client went offline");
}

void Connection::Shutdown() {
    EndConnection(State::Shut, "The client was shut down");
}

void Connection::EndConnection(State next, const std::string& reason) {
    std::unique_ptr<Transport> transport;
    std::map<std::uint64_t, Completion> pending;
    bool wasOnline = false;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Shut || (state_ == State::Offline && next == State::Offline)) {
            return;
        }
        wasOnline = state_ == State::Online;
        state_ = next;
        ++generation_;
        transport.swap(transport_);
        pending.swap(pending_);
        queued_.clear();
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
    FailAll(std::move(pending), next == State::Shut ? "terminated" : "unavailable", reason);
    if (wasOnline) {
        NotifyState(false);
    }
}

void Connection::FailAll(std::map<std::uint64_t, Completion> pending, const std::string& code,
                         const std::string& message) {
    if (pending.empty()) {
        return;
    }
    auto failAll = [pending = std::move(pending), code, message] {
        const auto failure = FailureResponse(code, message);
        for (const auto& [id, completion] : pending) {
            completion(failure);
        }
    };
    // Completions run on the I/O thread; once it has ended, on this one, so none is lost.
    if (!io_->TryPost(failAll)) {
        failAll();
    }
}

void Connection::NotifyState(bool connected) {
    std::weak_ptr<Connection> weak = weak_from_this();
    io_->Post([weak, connected] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        std::vector<StateHandler> observers;
        {
            std::lock_guard lock(self->mutex_);
            observers = self->observers_;
        }
        for (const auto& observer : observers) {
            observer(connected);
        }
    });
}

void Connection::SendLocked(const std::string& op, Object args, Completion completion) {
    const auto id = nextRequest_++;
    auto frame = boost::json::serialize(
        Object{{"v", protocol::Version}, {"id", id}, {"op", op}, {"args", std::move(args)}});
    pending_.emplace(id, std::move(completion));
    const bool handshake = op == "hello" || op == "auth.resume";
    if (state_ == State::Online || (handshake && state_ == State::Connecting)) {
        transport_->Send(std::move(frame));
    } else {
        queued_.push_back(std::move(frame));
    }
}

void Connection::Handshake(std::uint64_t generation) {
    std::weak_ptr<Connection> weak = weak_from_this();
    const auto sentAt = NowMicros();
    SendLocked("hello", Object{{"protocol", protocol::Version}},
               [weak, generation, sentAt](const Object& response) {
                   if (auto self = weak.lock()) {
                       self->OnHello(generation, response, sentAt);
                   }
               });
}

void Connection::OnHello(std::uint64_t generation, const Object& response, std::int64_t sentAt) {
    if (!IsOk(response)) {
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) {
                return;
            }
        }
        EndConnection(State::Offline, "The server refused the handshake");
        ScheduleReconnect();
        return;
    }
    if (const auto* result = response.if_contains("result"); result && result->is_object()) {
        if (const auto* time = result->get_object().if_contains("serverTimeMicros");
            time && time->is_int64()) {
            const auto now = NowMicros();
            const auto offset = time->get_int64() - (sentAt + now) / 2;
            // An offset within the round trip is measurement noise, not skew: clients whose
            // clocks agree keep their own clock, so their push keys order exactly by creation.
            const auto roundTrip = now - sentAt;
            std::lock_guard lock(mutex_);
            clockOffsetMicros_ = (offset > roundTrip || offset < -roundTrip) ? offset : 0;
        }
    }
    const auto token = token_->Get();
    if (token.empty()) {
        GoOnline(generation);
        return;
    }
    std::weak_ptr<Connection> weak = weak_from_this();
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
        return;
    }
    // An expired token leaves the connection signed out; the caller signs in again.
    SendLocked("auth.resume", Object{{"token", token}}, [weak, generation](const Object&) {
        if (auto self = weak.lock()) {
            self->GoOnline(generation);
        }
    });
}

void Connection::GoOnline(std::uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || state_ != State::Connecting) {
            return;
        }
        state_ = State::Online;
        reconnectDelay_ = std::chrono::milliseconds(250);
        for (const auto& [sub, subscription] : subscriptions_) {
            SendSubscriptionLocked(sub, subscription);
        }
        for (auto& frame : queued_) {
            transport_->Send(std::move(frame));
        }
        queued_.clear();
    }
    NotifyState(true);
}

namespace {

// A listener or request number from a server frame; none for anything but a whole number that
// fits, so a misbehaving server cannot make the client throw on its transport thread.
std::optional<std::uint64_t> FrameNumber(const Value* number) {
    if (number == nullptr || !number->is_number()) {
        return std::nullopt;
    }
    boost::system::error_code error;
    const auto converted = number->to_number<std::uint64_t>(error);
    if (error) {
        return std::nullopt;
    }
    return converted;
}

}  // namespace

void Connection::OnFrame(std::uint64_t generation, const std::string& text) {
    boost::system::error_code error;
    // Stored data nests deeper than one request may: a reply dropped here would never settle.
    boost::json::parse_options options;
    options.max_depth = 1024;
    Value parsed = boost::json::parse(text, error, {}, options);
    if (error || !parsed.is_object()) {
        return;
    }
    const auto& frame = parsed.get_object();
    if (frame.contains("event")) {
        const auto sub = FrameNumber(frame.if_contains("sub"));
        if (!sub) {
            return;
        }
        EventHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) {
                return;
            }
            auto found = subscriptions_.find(*sub);
            if (found == subscriptions_.end()) {
                return;
            }
            handler = found->second.OnEvent;
        }
        handler(frame);
        return;
    }
    const auto id = FrameNumber(frame.if_contains("id"));
    if (!id) {
        return;
    }
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) {
            return;
        }
        auto found = pending_.find(*id);
        if (found == pending_.end()) {
            return;
        }
        completion = std::move(found->second);
        pending_.erase(found);
    }
    completion(frame);
}

void Connection::OnClosed(std::uint64_t generation, const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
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
        std::lock_guard lock(mutex_);
        if (!wantOnline_ || state_ != State::Offline) {
            return;
        }
        delay = reconnectDelay_;
        reconnectDelay_ = std::min(reconnectDelay_ * 2, std::chrono::milliseconds(10'000));
    }
    std::weak_ptr<Connection> weak = weak_from_this();
    io_->PostAfter(delay, [weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            std::lock_guard lock(self->mutex_);
            if (!self->wantOnline_) {
                return;
            }
        }
        self->Connect();
    });
}

Task<Value> Connection::Request(std::string op, Object args) {
    auto source = std::make_shared<TaskCompletionSource<Value>>();
    auto task = source->GetTask();
    std::string refusal;
    std::string code;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Shut) {
            code = "terminated";
            refusal = "The client was shut down";
        } else if (state_ == State::Offline) {
            code = "unavailable";
            refusal = "The client is offline";
        } else {
            SendLocked(op, std::move(args), [source](const Object& response) {
                if (IsOk(response)) {
                    const auto* result = response.if_contains("result");
                    source->TrySetResult(result ? *result : Value(nullptr));
                } else {
                    source->TrySetException(ErrorFromResponse(response));
                }
            });
        }
    }
    if (code == "terminated") {
        // The I/O thread may be gone with the client.
        source->TrySetException(std::make_exception_ptr(ServiceError(code, refusal)));
    } else if (!refusal.empty()) {
        auto refuse = [source, code, refusal] {
            source->TrySetException(std::make_exception_ptr(ServiceError(code, refusal)));
        };
        if (!io_->TryPost(refuse)) {
            refuse();
        }
    }
    return task;
}

void Connection::SendSubscriptionLocked(std::uint64_t sub, const Subscription& subscription) {
    Object args = subscription.Args;
    args["sub"] = sub;
    std::weak_ptr<Connection> weak = weak_from_this();
    SendLocked(subscription.Op, std::move(args), [weak, sub](const Object& response) {
        auto self = weak.lock();
        if (!self || IsOk(response)) {
            return;
        }
        const auto* error = response.if_contains("error");
        const bool connectionEnded = error && error->is_object() &&
                                     (TextOf(error->get_object(), "code") == "unavailable" ||
                                      TextOf(error->get_object(), "code") == "terminated");
        if (connectionEnded) {
            return;  // sent again on the next connect
        }
        FailureHandler onFailure;
        {
            std::lock_guard lock(self->mutex_);
            auto found = self->subscriptions_.find(sub);
            if (found == self->subscriptions_.end()) {
                return;
            }
            onFailure = found->second.OnFailure;
            self->subscriptions_.erase(found);
        }
        if (onFailure) {
            onFailure(ErrorFromResponse(response));
        }
    });
}

std::uint64_t Connection::Subscribe(std::string op, Object args, EventHandler onEvent,
                                    FailureHandler onFailure) {
    std::lock_guard lock(mutex_);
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

void Connection::Unsubscribe(std::uint64_t sub) {
    std::lock_guard lock(mutex_);
    if (subscriptions_.erase(sub) == 0) {
        return;
    }
    if (state_ == State::Online) {
        SendLocked("unlisten", Object{{"sub", sub}}, [](const Object&) {});
    }
}

bool Connection::IsConnected() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Online;
}

void Connection::AddStateObserver(StateHandler observer) {
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(observer));
}

std::int64_t Connection::ServerClockOffsetMicros() const {
    std::lock_guard lock(mutex_);
    return clockOffsetMicros_;
}

}  // namespace valskarn::platform::client
