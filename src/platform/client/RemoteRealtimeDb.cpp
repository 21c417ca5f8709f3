/*
 * Reads, writes and watches values at slash-separated paths over one connection. The path of the
 * connection state is answered on the device: reads and value listeners take it from the
 * connection, and writes to it fail. Other listeners subscribe with the server, filter out repeats
 * in their event callback and reach their handler through a gate on the main thread. Transactions
 * read once and then compare and set until the server accepts. The mutex guards the push-key
 * clock, the synced paths and the list of connection listeners; handlers run without it.
 */
#include "platform/client/RemoteRealtimeDb.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include "core/ErrorText.hpp"
#include "core/Mutex.hpp"
#include "platform/client/Listener.hpp"
#include "protocol/Messages.hpp"
#include "protocol/Tree.hpp"

namespace valskarn::platform::client {

namespace {

using protocol::tree::PushKeyAlphabet;

// The part after the last slash: "rooms/a/b" gives "b", and "rooms" is returned whole. A path that
// ends in a slash gives an empty key.
std::string KeyOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsLocalPath(const std::string& path) {
    return path == protocol::tree::Connected;
}

std::int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Value ValueOf(const Value& result) {
    return protocol::ValueResult::Decode(protocol::AsMap(result, "A read's result")).Data;
}

// Fails the task from the I/O thread rather than before the caller has it, as a reply from the
// server would. If the queue refuses the action, the task is failed directly, so it does not stay
// open.
template <class T>
Task<T> FailedOn(IoQueue& io, std::exception_ptr error) {
    auto source = std::make_shared<TaskCompletionSource<T>>();
    if (!io.TryPost([source, error] { source->TrySetException(error); })) {
        source->TrySetException(error);  // the I/O thread has ended
    }
    return source->GetTask();
}

}  // namespace

std::string MakePushKey(std::int64_t micros) {
    constexpr auto timeLength = protocol::tree::PushKeyTimeLength;
    std::string key(timeLength, '-');
    auto time = static_cast<std::uint64_t>(micros);
    // Writes the time in base 64 from the last character back, so the most significant digit comes
    // first and later keys sort after earlier ones if the alphabet ascends. For 65 the last two
    // digits are 1 and 1, and those before them are 0. The '-' filler is overwritten throughout.
    for (auto i = timeLength; i-- > 0;) {
        key[i] = PushKeyAlphabet[time % 64];
        time /= 64;
    }
    unsigned char random[protocol::tree::PushKeyLength - timeLength];
    // Without this check a failed call would leave unset bytes in the key, so no key is made at
    // all.
    if (RAND_bytes(random, sizeof random) != 1) {
        throw std::runtime_error("The secure random source failed");
    }
    for (unsigned char r : random) {
        // 256 is a multiple of 64, so the remainder favours no character.
        key += PushKeyAlphabet[r % 64];
    }
    return key;
}

RemoteRealtimeDb::RemoteRealtimeDb(std::shared_ptr<Connection> connection, ActionQueue& mainThread,
                                   int maxTransactionAttempts)
    : connection_(std::move(connection)),
      mainThread_(mainThread),
      maxTransactionAttempts_(maxTransactionAttempts) {}

// Cannot be done in the constructor, because shared_from_this needs an owning shared_ptr. Until it
// is called, connection listeners get their first value but no changes. The weak pointer keeps the
// connection's observer from holding this object alive.
void RemoteRealtimeDb::Start() {
    std::weak_ptr<RemoteRealtimeDb> weak =
        std::static_pointer_cast<RemoteRealtimeDb>(shared_from_this());
    connection_->AddStateObserver([weak](bool connected) {
        if (auto self = weak.lock()) {
            self->OnConnectedChanged(connected);
        }
    });
}

void RemoteRealtimeDb::GoOffline() {
    connection_->Disconnect();
}
void RemoteRealtimeDb::GoOnline() {
    connection_->Connect();
}

// The one way out for the writes that need no result, so the refusal of the local path holds for
// each of them. The message type must have a Path.
template <class Message>
Task<void> RemoteRealtimeDb::Write(const Message& message) {
    if (IsLocalPath(message.Path)) {
        return FailedOn<void>(connection_->Io(), std::make_exception_ptr(protocol::BadRequest(
                                                     "\"" + std::string(protocol::tree::Connected) +
                                                     "\" cannot be written")));
    }
    return connection_->Send(message).Then([](const Value&) {});
}

Task<void> RemoteRealtimeDb::Set(const std::string& path, Value value) {
    return Write(protocol::SetValue{path, std::move(value)});
}

Task<void> RemoteRealtimeDb::Update(const std::string& path, Object children) {
    return Write(protocol::UpdateChildren{path, std::move(children)});
}

Task<void> RemoteRealtimeDb::Remove(const std::string& path) {
    return Write(protocol::RemoveValue{path});
}

Task<void> RemoteRealtimeDb::OnDisconnectRemove(const std::string& path) {
    return Write(protocol::RemoveOnDisconnect{path});
}

std::string RemoteRealtimeDb::NewPushKey() {
    MutexLock lock(mutex_);
    // Uses the server's clock as estimated by the connection, so that keys from devices with
    // different clocks sort close to their real order.
    auto micros = NowMicros() + connection_->ServerClockOffsetMicros();
    // Keys of one client ascend strictly even within one microsecond.
    if (micros <= lastPushMicros_) {
        // With 1000 used last, a clock reading of 1000, or of 990 after it was set back, gives
        // 1001. The lock covers reading and storing the last value, so two threads cannot get the
        // same time.
        micros = lastPushMicros_ + 1;
    }
    lastPushMicros_ = micros;
    return MakePushKey(micros);
}

Task<DataSnapshot> RemoteRealtimeDb::Get(const std::string& path) {
    if (IsLocalPath(path)) {
        return MakeCompletedTask(DataSnapshot("connected", connection_->IsConnected()));
    }
    const auto key = KeyOf(path);
    return connection_->Send(protocol::GetValue{path}).Then([key](const Value& result) {
        return DataSnapshot(key, ValueOf(result));
    });
}

void RemoteRealtimeDb::KeepSynced(const std::string& path, bool keep) {
    // No local cache: every read goes to the server, so a location is always in sync.
    MutexLock lock(mutex_);
    if (keep) {
        // A set, not a count: keeping a path twice is undone by a single call with false.
        keptSynced_.insert(path);
    } else {
        keptSynced_.erase(path);
    }
}

Task<DataSnapshot> RemoteRealtimeDb::Transaction(const std::string& path,
                                                 TransactionHandler handler) {
    return RunTransaction(std::static_pointer_cast<RemoteRealtimeDb>(shared_from_this()), path,
                          std::move(handler));
}

// Calls the handler on the last known value and sends the result together with that value, which
// the server must still have for the write to count. The handler may run several times, up to the
// maximum, so it should depend only on the data it is given.
Task<DataSnapshot> RemoteRealtimeDb::RunTransaction(std::shared_ptr<RemoteRealtimeDb> self,
                                                    std::string path, TransactionHandler handler) {
    const auto key = KeyOf(path);
    // Messages are named locals here: a temporary in a co_await expression is destroyed twice
    // by some compilers.
    const protocol::GetValue read{path};
    Value current = ValueOf(co_await self->connection_->Send(read));
    for (int attempt = 1; attempt <= self->maxTransactionAttempts_; ++attempt) {
        MutableData data{current};
        const auto outcome = handler(data);
        // An abort and an unchanged value both end here with no write. The caller gets the last
        // value the server reported, without the edits of an aborted handler.
        if (outcome.Abort || data.Data == current) {
            co_return DataSnapshot(key, current);
        }
        const protocol::CompareAndSet write{path, current, data.Data};
        const auto encoded = co_await self->connection_->Send(write);
        auto result = protocol::CompareAndSetResult::Decode(
            protocol::AsMap(encoded, "A compare-and-set's result"));
        // A refused write brings back the value that beat it, so the next attempt needs no new
        // read. If the handler turned 5 into 6 while the server moved to 8, it is next given 8.
        current = std::move(result.Current);
        if (result.IsCommitted) {
            co_return DataSnapshot(key, current);
        }
    }
    throw protocol::ServiceError(protocol::ErrorCode::Aborted,
                                 "The transaction at \"" + path + "\" gave up after " +
                                     std::to_string(self->maxTransactionAttempts_) +
                                     " attempts: the value kept changing");
}

// Each event sent to the handler carries either a snapshot or an error, with the other left empty.
ListenerRegistration RemoteRealtimeDb::ListenValue(const std::string& path, ValueHandler handler) {
    if (IsLocalPath(path)) {
        return ListenConnected(std::move(handler));
    }
    auto gate = ListenerGate::Make();
    auto* mainThread = &mainThread_;
    const auto key = KeyOf(path);
    // The last value delivered; a reconnect sends the current value again.
    auto last = std::make_shared<std::optional<Value>>();
    const protocol::ListenValue listen{0, path};
    const auto sub = connection_->Subscribe(
        std::string(listen.Op), listen.Encode(),
        [gate, mainThread, key, last, handler](const Object& event) {
            Value value;
            try {
                value = protocol::ValueResult::Decode(event).Data;
            } catch (const protocol::ServiceError&) {
                return;  // a malformed event from a misbehaving server
            }
            // An empty `last` means nothing was delivered yet, so the first value passes whatever
            // it is. After that only a value different from the one before gets through.
            if (*last && **last == value) {
                return;
            }
            *last = value;
            ValueChangedEvent changed{DataSnapshot(key, value), std::nullopt};
            gate->Deliver(*mainThread, [handler, changed] { handler(changed); });
        },
        [gate, mainThread, handler](std::exception_ptr error) {
            ValueChangedEvent failed{std::nullopt, DatabaseError{ErrorText(error)}};
            gate->Deliver(*mainThread, [handler, failed] { handler(failed); });
        });
    return StopListening(gate, connection_, sub);
}

ListenerRegistration RemoteRealtimeDb::ListenChildAdded(const std::string& path,
                                                        std::int32_t limitToLast,
                                                        ChildAddedHandler handler) {
    auto gate = ListenerGate::Make();
    auto* mainThread = &mainThread_;
    auto seen = std::make_shared<std::set<std::string>>();  // I/O thread only
    const protocol::ListenChildAdded listen{0, path, limitToLast};
    const auto sub = connection_->Subscribe(
        std::string(listen.Op), listen.Encode(),
        [gate, mainThread, seen, handler](const Object& encoded) {
            protocol::ChildAddedEvent event;
            try {
                event = protocol::ChildAddedEvent::Decode(encoded);
            } catch (const protocol::ServiceError&) {
                return;  // a malformed event from a misbehaving server
            }
            // A key is reported once per registration. This hides children sent again after a
            // reconnect, and also a child that comes back under a key already seen.
            if (!seen->insert(event.Key).second) {
                return;
            }
            ChildAddedEvent added{DataSnapshot(event.Key, std::move(event.Data)), std::nullopt};
            gate->Deliver(*mainThread, [handler, added] { handler(added); });
        },
        [gate, mainThread, handler](std::exception_ptr error) {
            ChildAddedEvent failed{std::nullopt, DatabaseError{ErrorText(error)}};
            gate->Deliver(*mainThread, [handler, failed] { handler(failed); });
        });
    return StopListening(gate, connection_, sub);
}

ListenerRegistration RemoteRealtimeDb::ListenConnected(ValueHandler handler) {
    auto gate = ListenerGate::Make();
    std::uint64_t id = 0;
    {
        MutexLock lock(mutex_);
        // Registered before the state is read below, so a change after this point comes through
        // OnConnectedChanged. The handler may therefore be told the same state twice.
        id = nextConnectedListener_++;
        connectedListeners_.emplace_back(id, ConnectedListener{gate, handler});
    }
    ValueChangedEvent now{DataSnapshot("connected", connection_->IsConnected()), std::nullopt};
    gate->Deliver(mainThread_, [handler, now] { handler(now); });
    std::weak_ptr<RemoteRealtimeDb> weak =
        std::static_pointer_cast<RemoteRealtimeDb>(shared_from_this());
    return ListenerRegistration([gate, weak, id] {
        // Closed before the mutex is taken, because Close waits for a handler call in progress and
        // that handler may itself need the mutex, for example in NewPushKey. Closing also stops
        // deliveries for which OnConnectedChanged had already copied this listener, which removing
        // the entry would not.
        gate->Close();
        if (auto self = weak.lock()) {
            MutexLock lock(self->mutex_);
            std::erase_if(self->connectedListeners_,
                          [id](const auto& entry) { return entry.first == id; });
        }
    });
}

void RemoteRealtimeDb::OnConnectedChanged(bool connected) {
    // Copied so that the mutex is free again before anything is queued. Each copy shares its gate
    // with the registration, so a listener stopped in the meantime is still skipped.
    std::vector<ConnectedListener> listeners;
    {
        MutexLock lock(mutex_);
        for (const auto& [id, listener] : connectedListeners_) {
            listeners.push_back(listener);
        }
    }
    ValueChangedEvent changed{DataSnapshot("connected", connected), std::nullopt};
    for (const auto& listener : listeners) {
        auto handler = listener.Handler;
        listener.Gate->Deliver(mainThread_, [handler, changed] { handler(changed); });
    }
}

}  // namespace valskarn::platform::client
