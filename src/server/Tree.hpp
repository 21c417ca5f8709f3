#pragma once
// The realtime tree: one JSON tree addressed by slash paths. Maps never hold null or empty maps
// (writing null removes). Writes commit under one lock, are made durable, then tell the value
// observers whose subtree changed and the child-added observers whose window gained a child.
// Writes that queue for the lock while a commit is being synced go together: the next holder
// applies them in order and makes them durable with one write and one sync. Reads and new
// listeners never wait for a sync: they see the last acknowledged state, the writes in flight
// taken back out.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Mutex.hpp"
#include "server/Paths.hpp"
#include "server/Storage.hpp"

namespace valskarn::server {

using ValueObserver = std::function<void(const Value&)>;
using ChildAddedObserver = std::function<void(const std::string& key, const Value&)>;
using TreeSubscriptionId = std::uint64_t;
using ConnectionId = std::uint64_t;

struct Writer;
// Judges one client write at one path: the value there before and the value it would leave
// (null: nothing). It may stamp what the server decides (a message's time, say) into `after`.
// Throws a ServiceError to refuse; nothing of a refused write is applied.
using TreeWriteCheck = std::function<void(const Writer& writer, const std::string& path,
                                          const Value& before, Value& after)>;
// Judges the registration of an on-disconnect removal at `path`.
using DisconnectCheck = std::function<void(const Writer& writer, const std::string& path)>;
// Told of each value a client's own write removes (an on-disconnect removal is no such write).
// Runs under the tree's lock, before the write is durable: it must only hand the path on.
using RemovalObserver = std::function<void(const Writer& writer, const std::string& path)>;

class RealtimeTree {
public:
    RealtimeTree(Storage& storage, std::size_t maxValueBytes);

    // Takes the stored tree and runs the removals left by connections of an earlier run.
    void Load(Value root, const std::vector<DisconnectRemoval>& staleRemovals);

    Value Get(const std::string& path) const;
    // A write with a Writer is a client's and is judged by the checks; without, the server's.
    void Set(const std::string& path, Value value, const Writer* writer = nullptr);
    // Each key of `children` is a path below `path`; all of them change in one commit.
    void Update(const std::string& path, const Object& children, const Writer* writer = nullptr);
    void Remove(const std::string& path, const Writer* writer = nullptr) {
        Set(path, nullptr, writer);
    }
    // Writes `value` only if the current value equals `expected`; returns the value after.
    bool CompareAndSet(const std::string& path, const Value& expected, Value value, Value& current,
                       const Writer* writer = nullptr);
    void SetWriteChecks(TreeWriteCheck write, DisconnectCheck disconnect);
    // Runs once per client write or registration, before anything is checked.
    void SetWriteAdmission(WriteAdmission admission);
    void SetRemovalObserver(RemovalObserver observer);
    // Keeps at most `keep` children in the map at `path` (keyed oldest first, as push keys are):
    // a commit that leaves more removes the oldest in the same commit, as the server's write.
    // Set before Load, which trims what was stored.
    void KeepNewestChildren(const std::string& path, std::size_t keep);

    // Observers run under the tree's locks: they must only hand the value on. A listener that
    // starts while a commit is in flight gets the acknowledged value first and, once the commit
    // is acknowledged, the value it left.
    TreeSubscriptionId ListenValue(const std::string& path, ValueObserver observer);
    TreeSubscriptionId ListenChildAdded(const std::string& path, std::int32_t limitToLast,
                                        ChildAddedObserver observer);
    void Unsubscribe(TreeSubscriptionId id);

    void AddDisconnectRemoval(ConnectionId connection, const std::string& path,
                              const Writer* writer = nullptr);
    // Runs and forgets the connection's removals, except those of a path that another live
    // connection has registered too: that connection wrote the value since (a client back
    // before the server noticed its old connection was gone), and its own removal will follow.
    // On a shared store, the store removes only what the connection still owns there (another
    // node's connection may own it by now), and this node hears what went from the store.
    void ConnectionEnded(ConnectionId connection);

    // Values another node wrote: `pick` runs under the tree's lock and returns those still
    // news; they are applied and told like a commit, without storing them again.
    void Replicate(const std::function<std::vector<TreeWrite>()>& pick);

private:
    struct Write {
        TreePath Path;
        Value Data;
    };
    struct ValueWatch {
        TreePath Path;
        ValueObserver Observer;
    };
    struct ChildWatch {
        TreePath Path;
        std::int32_t Limit = 0;
        ChildAddedObserver Observer;
    };

    // What a write staged in a group leaves to do: its part of the group's storage batch, what
    // to put back if the group fails, and whom to tell once it is durable.
    struct Staged {
        StorageBatch Batch;
        std::vector<Write> Undo;  // in the order applied
        std::function<void()> Revert;
        std::vector<std::function<void()>> Tell;
    };
    // A write waiting for the lock. Set under mutex_.
    struct Queued {
        const std::function<void(Staged&)>& Stage;
        bool Done = false;
        std::exception_ptr Error;
    };

    // A listener that started while writes were in flight, with what it was first told.
    struct JoinedValue {
        TreeSubscriptionId Id;
        Value Seen;
    };
    struct JoinedChildren {
        TreeSubscriptionId Id;
        std::set<std::string> Seen;
    };

    // Runs `stage` (under the lock; it throws to refuse, having changed nothing) with the writes
    // queued beside it, then makes them durable together and tells their observers.
    void CommitQueued(const std::function<void(Staged&)>& stage) EXCLUDES(mutex_, queueMutex_);
    void CommitGroup(const std::vector<Queued*>& group) REQUIRES(mutex_) EXCLUDES(viewMutex_);
    // Checks and applies `writes` in memory, noting in `staged` how to undo them and whom to tell.
    // Both locks are held.
    void Stage(std::vector<Write> writes, const Writer* writer, Staged& staged)
        REQUIRES(mutex_, viewMutex_);
    void Undo(Staged& staged) REQUIRES(mutex_, viewMutex_);
    // The staged writes are acknowledged or undone: reads see memory as it is, and listeners
    // that joined meanwhile hear what changed since they were first told.
    void Settle() EXCLUDES(viewMutex_);
    // The value at `path` as last acknowledged: memory with the writes in flight undone.
    // viewMutex_ is held.
    Value AcknowledgedAt(const TreePath& path) const REQUIRES(viewMutex_);
    // How to put back what a write at `path` changes.
    Write UndoOf(const TreePath& path) const REQUIRES(viewMutex_);
    const Value* Find(const TreePath& path) const REQUIRES(viewMutex_);
    Value ValueAt(const TreePath& path) const REQUIRES(viewMutex_);
    // A whole-value write at `path`, checked for size and shape and normalised; throws when bad.
    Write CheckedWrite(const std::string& path, Value value) const;
    void Admit(const Writer* writer) const EXCLUDES(mutex_);
    // A commit whose writes all leave their locations as they were stores and tells nothing.
    void CommitLocked(std::vector<Write> writes, StorageBatch batch, const Writer* writer = nullptr)
        REQUIRES(mutex_) EXCLUDES(viewMutex_);
    void ApplyInMemory(const Write& write) REQUIRES(viewMutex_);
    static bool Related(const TreePath& watch, const std::vector<Write>& writes);
    // The children in the watch's window of `at` (the value at its path) not in `before`.
    static std::vector<std::pair<std::string, Value>> AddedChildren(
        const ChildWatch& watch, const Value* at, const std::set<std::string>& before);
    static std::set<std::string> KeysOf(const Value* at);
    // The removals that bring each bounded map back within its bound once `writes` are applied
    // (every bounded map when `all`).
    std::vector<Write> Trimmed(const std::vector<Write>& writes, bool all) const
        REQUIRES(viewMutex_);

    Storage& storage_;
    std::size_t maxValueBytes_;
    // Set before Load, read only after.
    std::vector<std::pair<TreePath, std::size_t>> bounded_;
    // Held by a commit from staging until its writes are told; lock order: mutex_, viewMutex_.
    mutable Mutex mutex_;
    // Held briefly: guards root_ against the commit that changes it, the watches, and what is in
    // flight. Never held across a sync.
    mutable Mutex viewMutex_;
    // The groups staged in memory and not yet acknowledged; null when none.
    const std::vector<Staged>* unacknowledged_ GUARDED_BY(viewMutex_) = nullptr;
    std::vector<JoinedValue> joinedValues_ GUARDED_BY(viewMutex_);
    std::vector<JoinedChildren> joinedChildren_ GUARDED_BY(viewMutex_);
    TreeWriteCheck writeCheck_ GUARDED_BY(mutex_);
    DisconnectCheck disconnectCheck_ GUARDED_BY(mutex_);
    WriteAdmission admission_ GUARDED_BY(mutex_);
    RemovalObserver removalObserver_ GUARDED_BY(mutex_);
    Value root_ GUARDED_BY(viewMutex_) = Object();
    std::map<TreeSubscriptionId, ValueWatch> valueWatches_ GUARDED_BY(viewMutex_);
    std::map<TreeSubscriptionId, ChildWatch> childWatches_ GUARDED_BY(viewMutex_);
    TreeSubscriptionId nextSubscription_ GUARDED_BY(viewMutex_) = 1;
    Mutex queueMutex_;
    std::vector<Queued*> queued_ GUARDED_BY(queueMutex_);
    std::unordered_map<ConnectionId, std::vector<std::string>> removals_ GUARDED_BY(mutex_);
    // How many live connections hold a removal of each path.
    std::unordered_map<std::string, int> removalHolders_ GUARDED_BY(mutex_);
};

// Drops nulls and empty maps inside maps; an empty map becomes null.
Value NormaliseTreeValue(Value value);

}  // namespace valskarn::server
