#include "platform/client/RemoteDocumentStore.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/client/Errors.hpp"
#include "platform/client/Listener.hpp"

namespace valskarn::platform::client {

namespace {

Object Address(const DocumentReference& document) {
    return Object{{"collection", document.Collection()}, {"id", document.Id()}};
}

// Waits before a rerun, longer after each lost race and at random, so that contending clients
// spread out instead of colliding again.
Task<void> BackOff(IoThread& io, int attempt) {
    const auto ceiling = std::min<std::int64_t>(200 << std::min(attempt, 8), 50'000);
    unsigned char random[4];
    RAND_bytes(random, sizeof random);
    const std::uint32_t r = (std::uint32_t{random[0]} << 24) | (std::uint32_t{random[1]} << 16) |
                            (std::uint32_t{random[2]} << 8) | random[3];
    auto source = std::make_shared<TaskCompletionSource<void>>();
    // Disposing the app ends the pause cancelled, and with it the transaction.
    io.PostAfter(
        std::chrono::microseconds(r % ceiling), [source] { source->TrySetResult(); },
        [source] { source->TrySetCanceled(); });
    return source->GetTask();
}

Task<void> CompletedOn(IoThread& io) {
    auto source = std::make_shared<TaskCompletionSource<void>>();
    // Once the I/O thread has ended there is nothing left to wait for.
    if (!io.TryPost([source] { source->TrySetResult(); })) {
        source->TrySetResult();
    }
    return source->GetTask();
}

class RemoteTransaction : public Transaction,
                          public std::enable_shared_from_this<RemoteTransaction> {
public:
    explicit RemoteTransaction(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)) {}

    Task<DocumentSnapshot> GetSnapshotAsync(const DocumentReference& document) override {
        {
            std::lock_guard lock(mutex_);
            if (!writes_.empty()) {
                return Task<DocumentSnapshot>::FromError(
                    std::logic_error("A transaction reads all its documents before it writes any"));
            }
        }
        auto self = shared_from_this();
        return connection_->Request("doc.get", Address(document))
            .Then([self](const Value& encoded) {
                auto snapshot = DecodeSnapshot(encoded);
                self->RecordRead(snapshot);
                return snapshot;
            });
    }

    void Set(const DocumentReference& document, Object data) override {
        Object write = Address(document);
        write["set"] = std::move(data);
        Queue(std::move(write));
    }

    void Update(const DocumentReference& document, std::string path, FieldValue value) override {
        FieldUpdates updates;
        updates.emplace_back(std::move(path), std::move(value));
        Update(document, std::move(updates));
    }

    void Update(const DocumentReference& document, FieldUpdates updates) override {
        Object write = Address(document);
        write["update"] = EncodeFieldUpdates(updates);
        Queue(std::move(write));
    }

    // True when committed; false when a document read has moved on since.
    Task<bool> Commit() {
        Object args;
        {
            std::lock_guard lock(mutex_);
            if (writes_.empty()) {
                return MakeCompletedTask(true);
            }
            args = Object{{"reads", reads_}, {"writes", writes_}};
        }
        return connection_->Request("doc.commit", std::move(args)).Then([](const Value& result) {
            return result.at("committed").as_bool();
        });
    }

private:
    void RecordRead(const DocumentSnapshot& snapshot) {
        std::lock_guard lock(mutex_);
        const auto key = snapshot.Collection + "/" + snapshot.Id;
        if (readKeys_.insert(key).second) {
            reads_.push_back(Object{{"collection", snapshot.Collection},
                                    {"id", snapshot.Id},
                                    {"version", snapshot.Version}});
        }
    }
    void Queue(Object write) {
        std::lock_guard lock(mutex_);
        writes_.push_back(std::move(write));
    }

    std::shared_ptr<Connection> connection_;
    std::mutex mutex_;
    std::set<std::string> readKeys_;
    Array reads_;
    Array writes_;
};

}  // namespace

Array EncodeFieldUpdates(const FieldUpdates& updates) {
    Array encoded;
    for (const auto& [path, value] : updates) {
        if (value.IsIncrement()) {
            encoded.push_back(Object{{"path", path}, {"increment", value.IncrementBy()}});
        } else {
            encoded.push_back(Object{{"path", path}, {"value", value.Plain()}});
        }
    }
    return encoded;
}

DocumentSnapshot DecodeSnapshot(const Value& encoded) {
    const auto& object = encoded.as_object();
    DocumentSnapshot snapshot;
    snapshot.Collection = std::string(object.at("collection").as_string());
    snapshot.Id = std::string(object.at("id").as_string());
    snapshot.Exists = object.at("exists").as_bool();
    snapshot.Version = object.at("version").to_number<std::int64_t>();
    if (const auto* data = object.if_contains("data"); data && data->is_object()) {
        snapshot.Data = data->get_object();
    }
    return snapshot;
}

RemoteDocumentStore::RemoteDocumentStore(std::shared_ptr<Connection> connection,
                                         ActionQueue& mainThread, int maxTransactionAttempts)
    : connection_(std::move(connection)),
      mainThread_(mainThread),
      maxTransactionAttempts_(maxTransactionAttempts) {}

Task<void> RemoteDocumentStore::RunTransaction(std::function<Task<void>(Transaction&)> body) {
    return RunAttempts(std::static_pointer_cast<RemoteDocumentStore>(shared_from_this()),
                       std::move(body));
}

Task<void> RemoteDocumentStore::RunAttempts(std::shared_ptr<RemoteDocumentStore> self,
                                            std::function<Task<void>(Transaction&)> body) {
    for (int attempt = 1; attempt <= self->maxTransactionAttempts_; ++attempt) {
        bool shutDown = false;
        try {
            auto transaction = std::make_shared<RemoteTransaction>(self->connection_);
            co_await body(*transaction);
            if (co_await transaction->Commit()) {
                co_return;
            }
            co_await BackOff(self->connection_->Io(), attempt);
        } catch (const ServiceError& error) {
            if (error.Code() != "terminated") {
                throw;
            }
            shutDown = true;
        }
        // Whichever step it was on, a transaction whose app closed ends cancelled.
        if (shutDown) {
            throw TaskCanceledError("The transaction was cancelled: the client was shut down");
        }
    }
    throw TransactionFailedError("The transaction gave up after " +
                                 std::to_string(self->maxTransactionAttempts_) +
                                 " attempts: the documents it read kept changing");
}

Task<DocumentSnapshot> RemoteDocumentStore::Get(const DocumentReference& document) {
    return connection_->Request("doc.get", Address(document)).Then([](const Value& encoded) {
        return DecodeSnapshot(encoded);
    });
}

Task<void> RemoteDocumentStore::Set(const DocumentReference& document, Object data) {
    Object args = Address(document);
    args["data"] = std::move(data);
    return connection_->Request("doc.set", std::move(args)).Then([](const Value&) {});
}

Task<void> RemoteDocumentStore::Update(const DocumentReference& document, FieldUpdates updates) {
    Object args = Address(document);
    args["update"] = EncodeFieldUpdates(updates);
    return connection_->Request("doc.update", std::move(args)).Then([](const Value&) {});
}

ListenerRegistration RemoteDocumentStore::Listen(const DocumentReference& document,
                                                 SnapshotHandler onSnapshot, ErrorHandler onError) {
    auto gate = ListenerGate::Make();
    auto* mainThread = &mainThread_;
    auto lastVersion = std::make_shared<std::int64_t>(-1);  // touched on the I/O thread only
    const auto sub = connection_->Subscribe(
        "doc.listen", Address(document),
        [gate, mainThread, lastVersion, onSnapshot, onError](const Object& event) {
            DocumentSnapshot snapshot;
            try {
                snapshot = DecodeSnapshot(event.at("snapshot"));
            } catch (const std::exception&) {
                if (onError) {
                    auto error = std::current_exception();
                    gate->Deliver(*mainThread, [onError, error] { onError(error); });
                }
                return;
            }
            // After a reconnect the server sends the current version again.
            if (snapshot.Version <= *lastVersion) {
                return;
            }
            *lastVersion = snapshot.Version;
            gate->Deliver(*mainThread, [onSnapshot, snapshot] { onSnapshot(snapshot); });
        },
        [gate, mainThread, onError](std::exception_ptr error) {
            if (onError) {
                gate->Deliver(*mainThread, [onError, error] { onError(error); });
            }
        });
    return StopListening(gate, connection_, sub);
}

Task<std::vector<DocumentSnapshot>> RemoteDocumentStore::RunQuery(const Query& query) {
    Object args{{"collection", query.Collection()}};
    if (query.Filter()) {
        args["where"] = Object{{"path", query.Filter()->first}, {"value", query.Filter()->second}};
    }
    if (query.OrderPath()) {
        args["orderBy"] = *query.OrderPath();
    }
    if (query.Limit()) {
        args["limitToLast"] = *query.Limit();
    }
    return connection_->Request("doc.query", std::move(args)).Then([](const Value& result) {
        std::vector<DocumentSnapshot> documents;
        for (const auto& encoded : result.at("documents").as_array()) {
            documents.push_back(DecodeSnapshot(encoded));
        }
        return documents;
    });
}

Task<void> RemoteDocumentStore::DisableNetworkAsync() {
    connection_->Disconnect();
    return CompletedOn(connection_->Io());
}

Task<void> RemoteDocumentStore::TerminateAsync() {
    terminated_ = true;
    connection_->Shutdown();
    return CompletedOn(connection_->Io());
}

Task<void> RemoteDocumentStore::ClearPersistenceAsync() {
    if (!terminated_) {
        return Task<void>::FromError(
            std::logic_error("The document store's cache is cleared only after terminating it"));
    }
    // This client keeps no local cache: there is nothing on the device to clear.
    return CompletedOn(connection_->Io());
}

}  // namespace valskarn::platform::client
