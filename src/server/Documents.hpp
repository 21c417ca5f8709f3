#pragma once
// The document store: collections of versioned documents. A commit holds the locks of the
// documents it touches (never one for the whole store), is judged, made durable (sharing a sync
// with concurrent commits), then bumps each changed document's version by one and tells that
// document's observers in commit order. Reads see the last durable version without waiting for
// a commit in flight, and a commit answered through a completion holds no thread while it is
// being synced.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Mutex.hpp"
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
    Mutex mutex_;
    std::deque<std::pair<Object, std::string>> made_ GUARDED_BY(mutex_);  // few: one per view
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
    // When a delivered version became durable, for the fan-out latency; unset on a state that
    // is only read (a get, or the first state a new observer is given).
    std::optional<std::chrono::steady_clock::time_point> DurableAt;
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

// Gives a client commit of one document that lost to versions committed since it read a second
// chance. `Applies` tells at once, before any lock, whether a commit is of a kind `Merge` may
// take; `Merge` makes from the document as it stands now and the commit's writes the data that
// rerunning the commit's transaction would leave, or nothing when that cannot be told (the
// client reruns). The result is judged by the write check as any write is; a refusal turns into
// a lost race.
struct ConflictMerge {
    std::function<bool(const Writer& writer, const std::vector<DocumentWrite>& writes)> Applies;
    std::function<std::optional<Object>(const Writer& writer, const std::string& collection,
                                        const std::string& id, const Object& now,
                                        const std::vector<DocumentWrite>& writes)>
        Merge;
};

using DocumentObserver = std::function<void(const DocumentState&)>;
using SubscriptionId = std::uint64_t;
// How a commit that did not wait ends: its error, or whether it went through.
using CommitDone = std::function<void(std::exception_ptr error, bool committed)>;
// Runs work elsewhere; when none is set, the work runs where it was handed on. `owner` is the
// same for every piece of work of one document, so that an executor with a thread per owner
// runs a document's commits on one thread, in order, with one wake per synced group.
using Executor = std::function<void(std::size_t owner, std::function<void()> work)>;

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
    // Commit, without waiting for the sync: `done` hears the outcome once the sync that holds
    // the commit is done (on the executor), or at once when nothing needed syncing. Throws
    // nothing; every error goes to `done`.
    void CommitAsync(std::vector<ReadPrecondition> reads, std::vector<DocumentWrite> writes,
                     std::optional<Writer> writer, CommitDone done);
    // False when CommitAsync would wait for the sync anyway: a store shared with other nodes
    // judges each commit alone, against what the other nodes committed.
    bool CommitsWithoutWaiting() const { return !storage_.Shared(); }
    // Where commits that did not wait carry on once synced: delivering, answering, deciding
    // the commits queued behind them.
    void SetExecutor(Executor executor);
    void SetWriteCheck(DocumentWriteCheck check);
    void SetWriteLens(WriteLens lens);
    // Runs once per client commit, before anything is read or checked.
    void SetWriteAdmission(WriteAdmission admission);
    void SetConflictMerge(ConflictMerge merge);
    // Told of each version that becomes a document's state (committed here or replicated),
    // under the document's lock: it must only hand the news on.
    using DeliveryHook = std::function<void(const std::string& collection, const std::string& id,
                                            bool exists, const Object& data)>;
    void SetDeliveryHook(DeliveryHook hook);
    // Reads and writes one document atomically: `decide` sees the current state and returns
    // the writes to commit (or throws to refuse, writing nothing).
    void Modify(const std::string& collection, const std::string& id,
                const std::function<std::vector<DocumentWrite>(const DocumentState&)>& decide);
    // Deletes a document outright: the server's own clean-up, never a client's write. Its
    // observers see it gone. False when it did not exist.
    bool Remove(const std::string& collection, const std::string& id);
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
    struct Waiting;
    // One document. Lock order: holding the document (Held), then Delivery, then Read; Queue is
    // taken alone.
    struct Entry {
        // Orders deliveries against subscribing; guards Observers.
        Mutex Delivery;
        std::map<SubscriptionId, DocumentObserver> Observers GUARDED_BY(Delivery);
        // Guards Durable: held only to swap or copy the pointer, or to wait for it to move.
        mutable Mutex Read;
        std::shared_ptr<const Stored> Durable GUARDED_BY(Read) = std::make_shared<Stored>();
        // The version a commit is making durable now; 0 when none. Set under Commit.
        std::atomic<std::int64_t> Writing{0};
        // Told when Durable moves on or a write in flight ends.
        std::condition_variable Settled;
        // Guards Queued and Held.
        Mutex Queue;
        // Commits of this document alone waiting for it to be let go.
        std::vector<std::unique_ptr<Waiting>> Queued GUARDED_BY(Queue);
        // Whether a commit holds the document: from its precondition check until its versions
        // are delivered (a commit that did not wait lets it go where its sync's completion
        // carries on). Let go only through Release, which hands it on to the commits queued
        // meanwhile. A flag beside the queue rather than a semaphore: queueing a commit and
        // finding whether anyone holds the document take one lock, and never spin.
        bool Held GUARDED_BY(Queue) = false;
        // Told when Held is let go, for a commit that waits to hold the document.
        std::condition_variable Freed;
    };
    using Locked = std::map<Key, std::shared_ptr<Entry>>;
    using Current = std::map<Key, std::shared_ptr<const Stored>>;
    // A version a commit makes, with its text (measured, and what gets stored).
    struct Made {
        Key Document;
        std::shared_ptr<Stored> Version;
        std::string Encoded;
    };
    // A commit of one document waiting for that document's commit lock; whoever takes the lock
    // decides every waiting commit in order and makes them durable with one write.
    struct Waiting {
        std::vector<ReadPrecondition> Reads;
        std::vector<DocumentWrite> Writes;
        std::optional<Writer> Author;
        CommitDone Done;
        // A caller blocked on Done: its group carries on on the storage's thread, never behind
        // the executor, whose threads may all be such callers.
        bool Blocking = false;
        // Set under the document's commit lock.
        bool Committed = false;
        std::exception_ptr Error;
        const Writer* Who() const { return Author ? &*Author : nullptr; }
    };
    // Commits decided together, the versions they made and the ones whose outcome stands only
    // once those are durable.
    struct Group {
        std::vector<std::unique_ptr<Waiting>> Waitings;
        std::vector<Made> Versions;
        std::vector<Waiting*> Decided;
        // Set by the sync's completion, before the group is handed on.
        std::chrono::steady_clock::time_point DurableAt;
    };
    struct Hooks {
        std::shared_ptr<const DocumentWriteCheck> Check;
        std::shared_ptr<const WriteLens> Lens;
        std::shared_ptr<const ConflictMerge> Merge;
    };
    // Every hook as set; replaced whole by a setter, so a commit reads them all with one load
    // and never waits on a lock every commit of the server shares.
    struct HookSet {
        std::shared_ptr<const DocumentWriteCheck> Check;
        std::shared_ptr<const WriteLens> Lens;
        std::shared_ptr<const WriteAdmission> Admission;
        std::shared_ptr<const ConflictMerge> Merge;
        std::shared_ptr<const DeliveryHook> Delivered;
    };
    std::shared_ptr<const HookSet> CurrentHooks() const { return hooks_.load(); }
    // Replaces the hooks with what `change` makes of a copy.
    void ChangeHooks(const std::function<void(HookSet&)>& change);
    // Waits until nothing holds the entry, then holds it.
    static void Hold(Entry& entry);

    std::shared_ptr<Entry> Find(const Key& key) const;
    std::shared_ptr<Entry> FindOrAdd(const Key& key);
    // Drops the entry of a document that never existed once nothing uses it, so that reads,
    // listeners and refused commits of made-up ids leave nothing behind.
    void ForgetUnused(const Key& key);
    static std::shared_ptr<const Stored> DurableOf(const Entry& entry);
    // The version a store holds of it: a removed document, still listened to here, has none.
    static std::int64_t StoredVersion(const Stored& stored);
    // False when a read is sure to fail: its document moved on, or a commit over the version it
    // read is being written (waits, without taking any commit lock, until that one settles).
    bool MayStillHold(const ReadPrecondition& read) const;
    // True when a read's document has moved on already; never waits.
    bool LostAlready(const ReadPrecondition& read) const;
    // Runs the write admission for a client's commit; throws to refuse.
    void Admit(const Writer* writer) const;
    // The documents a commit names, each checked, none locked yet.
    static Locked Named(const std::vector<ReadPrecondition>& reads,
                        const std::vector<DocumentWrite>& writes);
    // A commit of several documents: their locks taken in key order, the sync waited for.
    bool CommitMany(Locked entries, const std::vector<ReadPrecondition>& reads,
                    const std::vector<DocumentWrite>& writes, const Writer* writer);
    static DocumentState StateOf(const Key& key, const Stored& stored);
    Hooks HooksFor(const Writer* writer) const;
    // A commit of one document (reads and writes name no other), queued behind its lock.
    bool CommitAlone(const Key& key, const std::vector<ReadPrecondition>& reads,
                     const std::vector<DocumentWrite>& writes, const Writer* writer);
    // On a store only this node writes: queues the commit; the document's holder decides it.
    void Enqueue(const Key& key, std::shared_ptr<Entry> entry, std::unique_ptr<Waiting> waiting);
    // The document is held: decides what is queued and hands it to storage without waiting, again
    // each time a group is synced, and lets it go once nothing is queued.
    void Release(const Key& key, std::shared_ptr<Entry> entry);
    // The decided group is synced (or failed with `error`): delivers its versions, answers it.
    void Finish(const Key& key, Entry& entry, Group& group, std::exception_ptr error);
    // Decides the queued commits in order over the document as they leave it; the document is held.
    void DecideGroup(const Key& key, Entry& entry, Group& group) const;
    // Decides the queued commits, then makes the last version durable and delivers each;
    // the document is held.
    void CommitQueued(const Key& key, Entry& entry, Group& group);
    // The commit with every entry it touches locked (each held).
    bool CommitLocked(const Locked& entries, const std::vector<ReadPrecondition>& reads,
                      const std::vector<DocumentWrite>& writes, const Writer* writer);
    // The versions a commit would make over `current`; none when a read moved on, empty when
    // nothing changes. Throws a ServiceError to refuse.
    std::optional<std::vector<Made>> Decide(const Current& current,
                                            const std::vector<ReadPrecondition>& reads,
                                            const std::vector<DocumentWrite>& writes,
                                            const Writer* writer, const Hooks& hooks) const;
    // The version `after` makes of `before`: judged, stamped and measured; none if unchanged.
    std::optional<Made> Judge(const Key& key, const Stored& before, Stored after,
                              const Writer* writer, const Hooks& hooks) const;
    // A lost commit merged onto `now`; none when it cannot be, or the merge is refused.
    std::optional<std::vector<Made>> Merged(const Key& key, const Stored& now,
                                            const std::vector<DocumentWrite>& writes,
                                            const Writer& writer, const Hooks& hooks) const;
    // Writes the versions (the last of each document) with one Apply, then delivers each.
    // `reads`: the version each document was decided over, which a shared store compares.
    void MakeDurable(const std::map<Key, Entry*>& entries, std::vector<Made> made,
                     std::vector<DocumentRead> reads);
    void ApplyWrite(const DocumentWrite& write, Stored& target) const;
    void Deliver(const Key& key, Entry& entry, std::shared_ptr<const Stored> stored,
                 std::chrono::steady_clock::time_point durableAt);

    Storage& storage_;
    std::size_t maxDocumentBytes_;
    // Guards executor_; copied out before use.
    mutable Mutex executorMutex_;
    Executor executor_ GUARDED_BY(executorMutex_);
    // Orders the setters of the hooks; a reader only loads hooks_.
    Mutex hooksMutex_;
    std::atomic<std::shared_ptr<const HookSet>> hooks_{std::make_shared<const HookSet>()};
    // Guards the maps below, never a document's data.
    mutable SharedMutex entriesMutex_;
    std::map<Key, std::shared_ptr<Entry>> entries_ GUARDED_BY(entriesMutex_);
    std::unordered_map<SubscriptionId, Key> subscriptionKeys_ GUARDED_BY(entriesMutex_);
    SubscriptionId nextSubscription_ GUARDED_BY(entriesMutex_) = 1;
};

}  // namespace valskarn::server
