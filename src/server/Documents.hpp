#pragma once
// The document store: collections of versioned documents. A commit holds the locks of the
// documents it touches (never one for the whole store), is judged, made durable (sharing a sync
// with concurrent commits), then bumps each changed document's version by one and tells that
// document's observers in commit order. Reads see the last durable version without waiting for
// a commit in flight.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/Paths.hpp"
#include "server/Storage.hpp"

namespace valskarn::server {

using ConnectionId = std::uint64_t;

// The text made from each distinct view of one delivered version, shared by every observer
// whose recipient gets an equal view: a version is encoded once per view, not per listener.
class ViewEncodings {
public:
    const std::string& EncodedFor(const Object& view,
                                  const std::function<std::string(const Object&)>& encode);

private:
    std::mutex mutex_;
    std::deque<std::pair<Object, std::string>> made_;  // few: one per distinct view
};

struct DocumentState {
    std::string Collection;
    std::string Id;
    bool Exists = false;
    // Monotonic per document; 0 while it never existed.
    std::int64_t Version = 0;
    Object Data;
    // Set on the states handed to observers, one per delivery.
    std::shared_ptr<ViewEncodings> Encodings;
};

struct FieldWrite {
    FieldPath Path;
    Value Plain;
    bool IsIncrement = false;
    std::int64_t IncrementBy = 0;
};

struct DocumentWrite {
    enum class Kind { Set, Update };
    Kind Action = Kind::Set;
    std::string Collection;
    std::string Id;
    Object Data;                     // Set
    std::vector<FieldWrite> Fields;  // Update, applied in order
};

// A commit goes through only if the document is still at the version that was read.
struct ReadPrecondition {
    std::string Collection;
    std::string Id;
    std::int64_t Version = 0;
};

struct DocumentQuery {
    std::string Collection;
    std::optional<std::pair<FieldPath, Value>> Filter;
    std::optional<FieldPath> OrderBy;
    std::optional<std::int32_t> LimitToLast;
};

// Who asks for a write. The server's own functions write without a Writer and are not judged.
struct Writer {
    ConnectionId Connection = 0;
    std::string UserId;       // empty before sign-in
    bool IsOperator = false;  // presented the operators' credential
};

// Judges one document a write would change: the stored data before (none when the document
// does not exist) and the data it would leave. It may stamp what the server decides (a creation
// time, say) into `after`. Throws a ServiceError to refuse; a refusal fails the whole commit
// with nothing written.
using DocumentWriteCheck =
    std::function<void(const Writer& writer, const std::string& collection, const std::string& id,
                       const std::optional<Object>& before, Object& after)>;

// How a client write sees a document: it applies to what the writer was shown (`Shown`), and
// what it leaves is merged back onto the stored data (`Merge`), which keeps what the writer did
// not see. Both run under the commit locks of the documents written; Merge throws a ServiceError to
// refuse.
struct WriteLens {
    std::function<Object(const Writer& writer, const DocumentState& stored)> Shown;
    std::function<Object(const Writer& writer, const DocumentState& stored, const Object& shown,
                         Object written)>
        Merge;
};

using DocumentObserver = std::function<void(const DocumentState&)>;
using SubscriptionId = std::uint64_t;

class DocumentTable {
public:
    DocumentTable(Storage& storage, std::size_t maxDocumentBytes);

    void Load(std::vector<StoredDocument> documents);

    DocumentState Get(const std::string& collection, const std::string& id) const;
    // False (and nothing written) when a read document moved on. Bad input, a missing document
    // for an update, or an oversized result throw a ServiceError, also with nothing written.
    // A document the commit leaves as it was keeps its version and wakes no observer.
    bool Commit(const std::vector<ReadPrecondition>& reads,
                const std::vector<DocumentWrite>& writes, const Writer* writer = nullptr);
    void SetWriteCheck(DocumentWriteCheck check);
    void SetWriteLens(WriteLens lens);
    // Runs once per client commit, before anything is read or checked.
    void SetWriteAdmission(WriteAdmission admission);
    // Reads and writes one document atomically: `decide` sees the current state and returns
    // the writes to commit (or throws to refuse, writing nothing).
    void Modify(const std::string& collection, const std::string& id,
                const std::function<std::vector<DocumentWrite>(const DocumentState&)>& decide);
    std::vector<DocumentState> Query(const DocumentQuery& query) const;
    // Versions another node committed: each newer one becomes the document's state and goes
    // to its observers; one this table has already is dropped.
    void Replicate(std::vector<StoredDocument> documents);

    // The observer gets the current state at once, then every committed version in order. It
    // runs under the document's lock: it must only hand the state on, never call back in.
    SubscriptionId Subscribe(const std::string& collection, const std::string& id,
                             DocumentObserver observer);
    void Unsubscribe(SubscriptionId id);
    // Documents the store tracks: those that exist, and those in use.
    std::size_t TrackedCount() const;

private:
    using Key = std::pair<std::string, std::string>;
    struct Stored {
        std::int64_t Version = 0;
        bool Exists = false;
        Object Data;
    };
    // One document. Lock order: Commit, then Delivery, then Read.
    struct Entry {
        // Held by a commit from its precondition check until its versions are delivered.
        std::mutex Commit;
        // Orders deliveries against subscribing; guards Observers.
        std::mutex Delivery;
        std::map<SubscriptionId, DocumentObserver> Observers;
        // Guards Durable: held only to swap or copy the pointer, or to wait for it to move.
        mutable std::mutex Read;
        std::shared_ptr<const Stored> Durable = std::make_shared<Stored>();
        // The version a commit is making durable now; 0 when none. Set under Commit.
        std::atomic<std::int64_t> Writing{0};
        // Told when Durable moves on or a write in flight ends.
        std::condition_variable Settled;
    };
    using Locked = std::map<Key, std::shared_ptr<Entry>>;

    std::shared_ptr<Entry> Find(const Key& key) const;
    std::shared_ptr<Entry> FindOrAdd(const Key& key);
    // Drops the entry of a document that never existed once nothing uses it, so that reads,
    // listeners and refused commits of made-up ids leave nothing behind.
    void ForgetUnused(const Key& key);
    static std::shared_ptr<const Stored> DurableOf(const Entry& entry);
    // False when a read is sure to fail: its document moved on, or a commit over the version it
    // read is being written (waits, without taking any commit lock, until that one settles).
    bool MayStillHold(const ReadPrecondition& read) const;
    static DocumentState StateOf(const Key& key, const Stored& stored);
    // The commit with every entry it touches locked (their Commit mutexes held).
    bool CommitLocked(const Locked& entries, const std::vector<ReadPrecondition>& reads,
                      const std::vector<DocumentWrite>& writes, const Writer* writer);
    void ApplyWrite(const DocumentWrite& write, Stored& target) const;
    void Deliver(const Key& key, Entry& entry, std::shared_ptr<const Stored> stored);

    Storage& storage_;
    std::size_t maxDocumentBytes_;
    // Guards the hooks; copied out before use, never held while judging.
    mutable std::mutex hooksMutex_;
    std::shared_ptr<const DocumentWriteCheck> check_;
    std::shared_ptr<const WriteLens> lens_;
    std::shared_ptr<const WriteAdmission> admission_;
    // Guards the maps below, never a document's data.
    mutable std::shared_mutex entriesMutex_;
    std::map<Key, std::shared_ptr<Entry>> entries_;
    std::unordered_map<SubscriptionId, Key> subscriptionKeys_;
    SubscriptionId nextSubscription_ = 1;
};

}  // namespace valskarn::server
