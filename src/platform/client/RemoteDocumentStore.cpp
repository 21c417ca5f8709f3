/*
 * Turns document reads, writes, queries, listeners and transactions into protocol messages on one
 * connection and decodes the replies. A listener passes each newer snapshot to the main thread and
 * also to the store's HeldSnapshots, where a transaction looks before it asks the server. A
 * transaction attempt collects the versions it read and the writes it wants, then sends both in
 * one commit. When the commit is refused, the body runs again in a new attempt that is told which
 * versions lost. Callbacks share ownership of what they use, so they do not depend on the store
 * staying alive.
 */
#include "platform/client/RemoteDocumentStore.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "platform/client/Listener.hpp"

namespace valskarn::platform::client {

namespace {

protocol::GetDocument Address(const DocumentReference& document) {
    return {document.Collection(), document.Id()};
}

// The held snapshots, the refused versions and the recorded reads are all looked up by this form,
// so they must keep using the same function: collection "users" and id "7" give "users/7".
std::string KeyOf(const std::string& collection, const std::string& id) {
    return collection + "/" + id;
}

DocumentSnapshot DecodeSnapshot(const Value& encoded) {
    return FromSnapshot(protocol::Snapshot::Decode(protocol::AsMap(encoded, "A snapshot")));
}

DocumentSnapshot DecodeSnapshotEvent(Object& event) {
    return FromSnapshot(protocol::SnapshotEvent::Take(event).Document);
}

// Waits before a rerun, longer after each lost race and at random, so that contending clients
// spread out instead of colliding again.
Task<void> BackOff(IoQueue& io, int attempt) {
    // In microseconds, doubling with each attempt: 400 after the first, 25,600 after the seventh,
    // and 50,000 from the eighth on, where 200 << 8 = 51,200 is cut down. Holding the shift at 8
    // keeps a large attempt number from overflowing the int. The wait itself is then anything from
    // 0 up to one less than this ceiling.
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

// Completes when the I/O queue reaches the posted action, not when the caller returns. A refused
// post completes the task at once, so an await on it cannot hang after the thread has ended.
Task<void> CompletedOn(IoQueue& io) {
    auto source = std::make_shared<TaskCompletionSource<void>>();
    // Once the I/O thread has ended there is nothing left to wait for.
    if (!io.TryPost([source] { source->TrySetResult(); })) {
        source->TrySetResult();
    }
    return source->GetTask();
}

// One attempt of a transaction. Reads are noted with their versions and writes are only queued;
// nothing changes on the server until Commit sends both together. Each attempt gets a new object,
// so the only thing carried over from a lost one is `refused`.
class RemoteTransaction : public Transaction,
                          public std::enable_shared_from_this<RemoteTransaction> {
public:
    // `refused`: the versions an earlier attempt read and lost with; a held snapshot no newer
    // is known stale, so those documents are read from the server.
    RemoteTransaction(std::shared_ptr<Connection> connection, std::shared_ptr<HeldSnapshots> held,
                      std::map<std::string, std::int64_t> refused)
        : connection_(std::move(connection)),
          held_(std::move(held)),
          refused_(std::move(refused)) {}

    Task<DocumentSnapshot> GetSnapshotAsync(const DocumentReference& document) override {
        {
            MutexLock lock(mutex_);
            // One queued write is enough to refuse further reads. The error comes back in the
            // task, so the body sees it when it awaits the read.
            if (!writes_.empty()) {
                return Task<DocumentSnapshot>::FromError(
                    std::logic_error("A transaction reads all its documents before it writes any"));
            }
        }
        const auto key = KeyOf(document.Collection(), document.Id());
        if (auto held = held_->Newest(key)) {
            const auto refused = refused_.find(key);
            // If version 5 of a document lost earlier, a held snapshot of version 5 or less is
            // passed over and the server is asked, while a held version 6 is used without a
            // request.
            if (refused == refused_.end() || held->Version > refused->second) {
                RecordRead(*held);
                return MakeCompletedTask(std::move(*held));
            }
        }
        // The reply may come after the caller has let go of the transaction, and RecordRead still
        // needs it then.
        auto self = shared_from_this();
        return connection_->Send(Address(document)).Then([self](const Value& encoded) {
            auto snapshot = DecodeSnapshot(encoded);
            self->RecordRead(snapshot);
            return snapshot;
        });
    }

    void Set(const DocumentReference& document, Object data) override {
        // The `true` marks a write of the whole document, with data and no field writes. Update
        // queues `false` with the field writes and empty data.
        Queue({document.Collection(), document.Id(), true, std::move(data), {}});
    }

    void Update(const DocumentReference& document, std::string path, FieldValue value) override {
        FieldUpdates updates;
        updates.emplace_back(std::move(path), std::move(value));
        Update(document, std::move(updates));
    }

    void Update(const DocumentReference& document, FieldUpdates updates) override {
        Queue({document.Collection(), document.Id(), false, {}, ToFieldWrites(updates)});
    }

    // True when committed; false when a document read has moved on since.
    Task<bool> Commit() {
        protocol::Commit commit;
        {
            MutexLock lock(mutex_);
            // A transaction that only read counts as committed without a message, so the versions
            // it read are not compared with the server's.
            if (writes_.empty()) {
                return MakeCompletedTask(true);
            }
            // Both lists are copied under the lock, which is released before sending. They also
            // stay in place for NoteReadsIn, which needs the reads after a refused commit.
            commit = {reads_, writes_};
        }
        return connection_->Send(commit).Then([](const Value& result) {
            return protocol::Committed::Decode(protocol::AsMap(result, "A commit's result"))
                .IsCommitted;
        });
    }

    // Adds the versions this attempt read to `refused`, for the attempt after a lost race.
    void NoteReadsIn(std::map<std::string, std::int64_t>& refused) const {
        MutexLock lock(mutex_);
        for (const auto& read : reads_) {
            // A new key starts at 0 and the larger version stays: with 4 noted earlier and 6 read
            // now, the entry becomes 6. It never goes down, so a version that has lost cannot
            // become usable again.
            auto& version = refused[KeyOf(read.Collection, read.Id)];
            version = std::max(version, read.Version);
        }
    }

private:
    void RecordRead(const DocumentSnapshot& snapshot) {
        MutexLock lock(mutex_);
        // Only the first read of a document counts. If the body reads it at version 4 and again at
        // version 5, the commit is checked against 4, the version its earlier decisions rested on.
        if (readKeys_.insert(KeyOf(snapshot.Collection, snapshot.Id)).second) {
            reads_.push_back({snapshot.Collection, snapshot.Id, snapshot.Version});
        }
    }
    void Queue(protocol::DocumentWrite write) {
        MutexLock lock(mutex_);
        writes_.push_back(std::move(write));
    }

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<HeldSnapshots> held_;
    const std::map<std::string, std::int64_t> refused_;
    mutable Mutex mutex_;
    std::set<std::string> readKeys_ GUARDED_BY(mutex_);
    std::vector<protocol::ReadVersion> reads_ GUARDED_BY(mutex_);
    std::vector<protocol::DocumentWrite> writes_ GUARDED_BY(mutex_);
};

}  // namespace

// Counts listeners per document, so two listeners on one document share an entry that lasts until
// both have released it. Each Hold needs exactly one Release.
void HeldSnapshots::Hold(const std::string& key) {
    MutexLock lock(mutex_);
    ++held_[key].Listeners;
}

void HeldSnapshots::Offer(const std::string& key,
                          std::shared_ptr<const DocumentSnapshot> snapshot) {
    MutexLock lock(mutex_);
    auto found = held_.find(key);
    // An event that arrives after the last Release finds no entry and is dropped. Creating one
    // here would leave a snapshot that no listener updates or removes.
    if (found != held_.end() &&
        (!found->second.Newest || found->second.Newest->Version < snapshot->Version)) {
        found->second.Newest = std::move(snapshot);
    }
}

void HeldSnapshots::Release(const std::string& key) {
    MutexLock lock(mutex_);
    auto found = held_.find(key);
    if (found != held_.end() && --found->second.Listeners == 0) {
        held_.erase(found);
    }
}

std::optional<DocumentSnapshot> HeldSnapshots::Newest(const std::string& key) const {
    MutexLock lock(mutex_);
    auto found = held_.find(key);
    // A document with a listener but no snapshot yet counts as not held, which sends the
    // transaction to the server.
    if (found == held_.end() || !found->second.Newest) {
        return std::nullopt;
    }
    // Copies the document while the lock is held, so the caller may change or move its copy
    // without touching the one shared with deliveries.
    return *found->second.Newest;
}

protocol::FieldWrites ToFieldWrites(const FieldUpdates& updates) {
    protocol::FieldWrites fields;
    for (const auto& [path, value] : updates) {
        fields.push_back({path, value.Plain(), value.IsIncrement(), value.IncrementBy()});
    }
    return fields;
}

DocumentSnapshot FromSnapshot(protocol::Snapshot snapshot) {
    DocumentSnapshot converted;
    converted.Collection = std::move(snapshot.Collection);
    converted.Id = std::move(snapshot.Id);
    converted.Exists = snapshot.Exists;
    converted.Version = snapshot.Version;
    converted.Data = std::move(snapshot.Data);
    return converted;
}

RemoteDocumentStore::RemoteDocumentStore(std::shared_ptr<Connection> connection,
                                         ActionQueue& mainThread, int maxTransactionAttempts)
    : connection_(std::move(connection)),
      mainThread_(mainThread),
      maxTransactionAttempts_(maxTransactionAttempts) {}

Task<void> RemoteDocumentStore::RunTransaction(std::function<Task<void>(Transaction&)> body) {
    // Needs the store to be owned by a shared_ptr. The coroutine keeps that pointer, so the
    // connection and held snapshots last until the transaction ends.
    return RunAttempts(std::static_pointer_cast<RemoteDocumentStore>(shared_from_this()),
                       std::move(body));
}

// Runs the body once per attempt, up to the maximum, so the body must be fit to run again from the
// start. Only a refused commit leads to another attempt; an error from the body or the connection
// ends the transaction.
Task<void> RemoteDocumentStore::RunAttempts(std::shared_ptr<RemoteDocumentStore> self,
                                            std::function<Task<void>(Transaction&)> body) {
    std::map<std::string, std::int64_t> refused;
    for (int attempt = 1; attempt <= self->maxTransactionAttempts_; ++attempt) {
        bool shutDown = false;
        try {
            auto transaction =
                std::make_shared<RemoteTransaction>(self->connection_, self->held_, refused);
            // The body has to finish before Commit, which sends only the writes queued by then.
            // The transaction belongs to this pass of the loop, so the body must not keep the
            // reference for later use.
            co_await body(*transaction);
            if (co_await transaction->Commit()) {
                co_return;
            }
            // Must come before the next attempt, which copies `refused` when it is built. If this
            // one read version 7 from a listener's snapshot and lost, the next would otherwise
            // read the same held 7 and lose again.
            transaction->NoteReadsIn(refused);
            co_await BackOff(self->connection_->Io(), attempt);
        } catch (const protocol::ServiceError& error) {
            if (error.Code() != protocol::ErrorCode::Terminated) {
                throw;
            }
            shutDown = true;
        }
        // Whichever step it was on, a transaction whose app closed ends cancelled.
        if (shutDown) {
            throw TaskCanceledError("The transaction was cancelled: the client was shut down");
        }
    }
    throw protocol::ServiceError(protocol::ErrorCode::Aborted,
                                 "The transaction gave up after " +
                                     std::to_string(self->maxTransactionAttempts_) +
                                     " attempts: the documents it read kept changing");
}

Task<DocumentSnapshot> RemoteDocumentStore::Get(const DocumentReference& document) {
    // Unlike a read inside a transaction, this goes to the server even when a listener holds the
    // document, because no commit would later catch a stale version.
    return connection_->Send(Address(document)).Then([](const Value& encoded) {
        return DecodeSnapshot(encoded);
    });
}

Task<void> RemoteDocumentStore::Set(const DocumentReference& document, Object data) {
    return connection_
        ->Send(protocol::SetDocument{document.Collection(), document.Id(), std::move(data)})
        .Then([](const Value&) {});
}

Task<void> RemoteDocumentStore::Update(const DocumentReference& document, FieldUpdates updates) {
    return connection_
        ->Send(
            protocol::UpdateDocument{document.Collection(), document.Id(), ToFieldWrites(updates)})
        .Then([](const Value&) {});
}

// Wires one subscription to two receivers: the handler, through a gate on the main thread, and the
// held snapshots, directly in the event callback. Malformed events and subscription errors go to
// `onError` when there is one and are otherwise dropped.
ListenerRegistration RemoteDocumentStore::Listen(const DocumentReference& document,
                                                 SnapshotHandler onSnapshot, ErrorHandler onError) {
    auto gate = ListenerGate::Make();
    auto* mainThread = &mainThread_;
    // Starting at -1 lets a first snapshot of version 0 through the check in the event callback.
    auto lastVersion = std::make_shared<std::int64_t>(-1);  // touched on the I/O thread only
    const protocol::ListenDocument listen{0, document.Collection(), document.Id()};
    const auto key = KeyOf(document.Collection(), document.Id());
    // Done before subscribing, because the first event may come at once and Offer ignores a key
    // that nobody holds.
    held_->Hold(key);
    const auto sub = connection_->Subscribe(
        std::string(listen.Op), listen.Encode(),
        [gate, mainThread, lastVersion, onSnapshot, onError, held = held_, key](Object& event) {
            std::shared_ptr<const DocumentSnapshot> snapshot;
            std::exception_ptr malformed;
            try {
                snapshot = std::make_shared<const DocumentSnapshot>(DecodeSnapshotEvent(event));
            } catch (const std::exception&) {
                malformed = std::current_exception();
            }
            // Handed on once the catch has ended: were the main thread done with the error
            // first, the end of the catch would free it here, where ThreadSanitizer sees nothing
            // that orders the free after the main thread's reading of it.
            if (malformed) {
                if (onError) {
                    gate->Deliver(*mainThread, [onError, malformed] { onError(malformed); });
                }
                return;
            }
            // After a reconnect the server sends the current version again.
            if (snapshot->Version <= *lastVersion) {
                // With version 12 delivered, a repeated 12 or a late 11 stops here and 13 goes on,
                // so the handler sees strictly rising versions.
                return;
            }
            *lastVersion = snapshot->Version;
            // Offered before delivery, so a transaction started from the handler finds this
            // version or a newer one while the listener is held. It also has to precede the
            // delivery because that moves the pointer away.
            held->Offer(key, snapshot);
            gate->Deliver(*mainThread,
                          [onSnapshot, snapshot = std::move(snapshot)] { onSnapshot(*snapshot); });
        },
        [gate, mainThread, onError](std::exception_ptr error) {
            if (onError) {
                gate->Deliver(*mainThread, [onError, error] { onError(error); });
            }
        });
    auto stop = StopListening(gate, connection_, sub);
    // Stops first and releases afterwards, so the document stays held while a handler call in
    // progress finishes. The captured pointers let this work even after the store itself is gone.
    return ListenerRegistration([stop, held = held_, key] {
        stop.Stop();
        held->Release(key);
    });
}

Task<std::vector<DocumentSnapshot>> RemoteDocumentStore::RunQuery(const Query& query) {
    protocol::QueryDocuments request;
    request.Collection = query.Collection();
    if (query.Filter()) {
        // Set only when the query has a filter; otherwise the request's condition stays empty.
        request.Where.emplace(query.Filter()->first, query.Filter()->second);
    }
    request.OrderBy = query.OrderPath();
    request.LimitToLast = query.Limit();
    return connection_->Send(request).Then([](const Value& result) {
        auto found = protocol::QueryResult::Decode(protocol::AsMap(result, "A query's result"));
        std::vector<DocumentSnapshot> documents;
        for (auto& snapshot : found.Documents) {
            documents.push_back(FromSnapshot(std::move(snapshot)));
        }
        return documents;
    });
}

Task<void> RemoteDocumentStore::DisableNetworkAsync() {
    connection_->Disconnect();
    return CompletedOn(connection_->Io());
}

Task<void> RemoteDocumentStore::TerminateAsync() {
    // Set before the shutdown, and nothing here resets it. ClearPersistenceAsync fails until this
    // flag is true.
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
