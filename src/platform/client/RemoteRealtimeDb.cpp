#include "platform/client/RemoteRealtimeDb.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include "core/ErrorText.hpp"
#include "platform/client/Errors.hpp"
#include "platform/client/Listener.hpp"

namespace valskarn::platform::client {

namespace {

constexpr std::string_view kConnectedPath = ".info/connected";
// 64 characters in ascending byte order, so that the text order of keys is their time order.
constexpr std::string_view kPushAlphabet =
    "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

std::string KeyOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsLocalPath(const std::string& path) {
    return path == kConnectedPath;
}

std::int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

template <class T>
Task<T> FailedOn(IoThread& io, std::exception_ptr error) {
    auto source = std::make_shared<TaskCompletionSource<T>>();
    if (!io.TryPost([source, error] { source->TrySetException(error); })) {
        source->TrySetException(error);  // the I/O thread has ended
    }
    return source->GetTask();
}

}  // namespace

std::string MakePushKey(std::int64_t micros) {
    std::string key(10, '-');
    auto time = static_cast<std::uint64_t>(micros);
    for (int i = 9; i >= 0; --i) {
        key[static_cast<std::size_t>(i)] = kPushAlphabet[time % 64];
        time /= 64;
    }
    unsigned char random[10];
    if (RAND_bytes(random, sizeof random) != 1) {
        throw std::runtime_error("The secure random source failed");
    }
    for (unsigned char r : random) {
        key += kPushAlphabet[r % 64];
    }
    return key;
}

RemoteRealtimeDb::RemoteRealtimeDb(std::shared_ptr<Connection> connection, ActionQueue& mainThread,
                                   int maxTransactionAttempts)
    : connection_(std::move(connection)),
      mainThread_(mainThread),
      maxTransactionAttempts_(maxTransactionAttempts) {}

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

Task<void> RemoteRealtimeDb::Write(std::string op, Object args) {
    const auto& path = args.at("path").as_string();
    if (IsLocalPath(std::string(path))) {
        return FailedOn<void>(connection_->Io(),
                              std::make_exception_ptr(ServiceError(
                                  "bad-request", "\".info/connected\" cannot be written")));
    }
    return connection_->Request(std::move(op), std::move(args)).Then([](const Value&) {});
}

Task<void> RemoteRealtimeDb::Set(const std::string& path, Value value) {
    return Write("tree.set", Object{{"path", path}, {"value", std::move(value)}});
}

Task<void> RemoteRealtimeDb::Update(const std::string& path, Object children) {
    return Write("tree.update", Object{{"path", path}, {"children", std::move(children)}});
}

Task<void> RemoteRealtimeDb::Remove(const std::string& path) {
    return Write("tree.remove", Object{{"path", path}});
}

Task<void> RemoteRealtimeDb::OnDisconnectRemove(const std::string& path) {
    return Write("tree.onDisconnectRemove", Object{{"path", path}});
}

std::string RemoteRealtimeDb::NewPushKey() {
    std::lock_guard lock(mutex_);
    auto micros = NowMicros() + connection_->ServerClockOffsetMicros();
    // Keys of one client ascend strictly even within one microsecond.
    if (micros <= lastPushMicros_) {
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
    return connection_->Request("tree.get", Object{{"path", path}})
        .Then([key](const Value& result) { return DataSnapshot(key, result.at("value")); });
}

void RemoteRealtimeDb::KeepSynced(const std::string& path, bool keep) {
    // No local cache: every read goes to the server, so a location is always in sync.
    std::lock_guard lock(mutex_);
    if (keep) {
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

Task<DataSnapshot> RemoteRealtimeDb::RunTransaction(std::shared_ptr<RemoteRealtimeDb> self,
                                                    std::string path, TransactionHandler handler) {
    const auto key = KeyOf(path);
    Object read;
    read["path"] = path;
    Value current = (co_await self->connection_->Request("tree.get", std::move(read))).at("value");
    for (int attempt = 1; attempt <= self->maxTransactionAttempts_; ++attempt) {
        MutableData data{current};
        const auto outcome = handler(data);
        if (outcome.Abort || data.Data == current) {
            co_return DataSnapshot(key, current);
        }
        Object write;
        write["path"] = path;
        write["expected"] = current;
        write["value"] = data.Data;
        const auto result =
            (co_await self->connection_->Request("tree.cas", std::move(write))).as_object();
        current = result.at("value");
        if (result.at("committed").as_bool()) {
            co_return DataSnapshot(key, current);
        }
    }
    throw TransactionFailedError("The transaction at \"" + path + "\" gave up after " +
                                 std::to_string(self->maxTransactionAttempts_) +
                                 " attempts: the value kept changing");
}

ListenerRegistration RemoteRealtimeDb::ListenValue(const std::string& path, ValueHandler handler) {
    if (IsLocalPath(path)) {
        return ListenConnected(std::move(handler));
    }
    auto gate = ListenerGate::Make();
    auto* mainThread = &mainThread_;
    const auto key = KeyOf(path);
    // The last value delivered; a reconnect sends the current value again.
    auto last = std::make_shared<std::optional<Value>>();
    const auto sub = connection_->Subscribe(
        "tree.listenValue", Object{{"path", path}},
        [gate, mainThread, key, last, handler](const Object& event) {
            const auto& value = event.at("value");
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
    const auto sub = connection_->Subscribe(
        "tree.listenChildAdded", Object{{"path", path}, {"limitToLast", limitToLast}},
        [gate, mainThread, seen, handler](const Object& event) {
            std::string key(event.at("key").as_string());
            if (!seen->insert(key).second) {
                return;
            }
            ChildAddedEvent added{DataSnapshot(key, event.at("value")), std::nullopt};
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
        std::lock_guard lock(mutex_);
        id = nextConnectedListener_++;
        connectedListeners_.emplace_back(id, ConnectedListener{gate, handler});
    }
    ValueChangedEvent now{DataSnapshot("connected", connection_->IsConnected()), std::nullopt};
    gate->Deliver(mainThread_, [handler, now] { handler(now); });
    std::weak_ptr<RemoteRealtimeDb> weak =
        std::static_pointer_cast<RemoteRealtimeDb>(shared_from_this());
    return ListenerRegistration([gate, weak, id] {
        gate->Close();
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            std::erase_if(self->connectedListeners_,
                          [id](const auto& entry) { return entry.first == id; });
        }
    });
}

void RemoteRealtimeDb::OnConnectedChanged(bool connected) {
    std::vector<ConnectedListener> listeners;
    {
        std::lock_guard lock(mutex_);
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
