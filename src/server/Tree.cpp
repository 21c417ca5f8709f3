/*
 * Holds one JSON tree in memory and keeps it in step with a store. Client and server writes are
 * parsed and checked, then staged: applied to memory while noting how to undo them and which
 * observers to tell. The staged batch goes to the store, and afterwards the notes are either run
 * as notifications or used to put memory back. While the store works, reads subtract the staged
 * writes through those same undo notes, so they need only the short view lock. The commit lock is
 * always taken before the view lock, and the same staging also serves connection removals and
 * writes arriving from other nodes.
 */
#include "server/Tree.hpp"

#include <algorithm>

#include "protocol/ServiceError.hpp"
#include "server/Documents.hpp"

namespace valskarn::server {

using protocol::BadRequest;
using protocol::ErrorCode;
using protocol::ServiceError;

namespace {

// Writes `data` at the non-empty `path` below `root`, as a tree write does: null removes and
// prunes the maps it leaves empty, a leaf on the way becomes a map.
void ApplyBelow(Value& root, const TreePath& path, const Value& data) {
    if (data.is_null()) {
        // Remove, then prune maps left empty on the way up.
        std::vector<Object*> chain;
        Value* at = &root;
        // Stops one segment short, because the last one is the key to erase. `chain[i]` ends up as
        // the map that holds `path[i]`, which the pruning below relies on.
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            auto* object = at->if_object();
            if (object == nullptr) {
                return;
            }
            auto it = object->find(path[i]);
            if (it == object->end()) {
                return;
            }
            chain.push_back(object);
            at = &it->value();
        }
        auto* parent = at->if_object();
        if (parent == nullptr) {
            return;
        }
        parent->erase(path.back());
        // Removing a/b/c from {a:{b:{c:1}}} leaves `chain` as [root, map of a] and empties the map
        // of b. Then i=2 erases "b" from the map of a, and i=1 erases "a" from the root. The loop
        // ends there, so the root itself stays as an empty map, and it ends earlier at the first
        // map that still has a child.
        for (std::size_t i = chain.size(); i > 0 && parent->empty(); --i) {
            chain[i - 1]->erase(path[i - 1]);
            parent = chain[i - 1];
        }
        return;
    }
    Value* at = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (!at->is_object()) {
            *at = Object();
        }
        // A missing key is created here as null, and the next `is_object` test turns it into a
        // map, so missing steps and leaves in the way are handled alike.
        at = &at->get_object()[path[i]];
    }
    if (!at->is_object()) {
        *at = Object();
    }
    at->get_object()[path.back()] = data;
}

// Applies the write (`path`, `data`) to `value`, which is what lies at `at`, as the write would
// change the whole tree there.
void ApplyAt(Value& value, const TreePath& at, const TreePath& path, const Value& data) {
    // The write lies at or above `at`, so `data` alone decides the result. With `at` a/b and a
    // write of {b:1} at a, the walk starts at segment 1, finds "b" and gives 1. A step that `data`
    // lacks gives null, since the write replaced everything there.
    if (IsPrefix(path, at)) {
        const Value* inside = &data;
        for (std::size_t i = path.size(); i < at.size() && inside != nullptr; ++i) {
            const auto* object = inside->if_object();
            const auto it = object ? object->find(at[i]) : nullptr;
            inside = object && it != object->end() ? &it->value() : nullptr;
        }
        value = inside ? *inside : Value(nullptr);
        // The root is the one place where nothing is shown as an empty map instead of null.
        if (at.empty() && value.is_null()) {
            value = Object();
        }
        return;
    }
    if (!IsPrefix(at, path)) {
        return;
    }
    // `path` is strictly longer than `at` here, as equal paths took the branch above, so the
    // remainder is non-empty as `ApplyBelow` needs.
    ApplyBelow(value, TreePath(path.begin() + static_cast<std::ptrdiff_t>(at.size()), path.end()),
               data);
    // In the whole tree the pruning would have gone on upwards and taken this emptied map out of
    // its parent, so seen from `at` it is null.
    if (!at.empty() && value.is_object() && value.get_object().empty()) {
        value = nullptr;
    }
}

}  // namespace

// Children are normalised before their parent is judged, so emptiness travels upwards:
// {a:{b:null},c:1} becomes {c:1}, and {a:{b:null}} becomes null altogether. A value that is not a
// map is returned as it came. Writes and expected values go through this so that they compare
// equal to what the tree holds.
Value NormaliseTreeValue(Value value) {
    auto* object = value.if_object();
    if (object == nullptr) {
        return value;
    }
    Object kept;
    for (auto& entry : *object) {
        Value child = NormaliseTreeValue(std::move(entry.value()));
        if (!child.is_null()) {
            kept.emplace(entry.key(), std::move(child));
        }
    }
    if (kept.empty()) {
        return nullptr;
    }
    return kept;
}

RealtimeTree::RealtimeTree(Storage& storage, std::size_t maxValueBytes)
    : storage_(storage), maxValueBytes_(maxValueBytes) {}

void RealtimeTree::Load(Value root, const std::vector<DisconnectRemoval>& staleRemovals) {
    MutexLock lock(mutex_);
    {
        MutexLock view(viewMutex_);
        root_ = NormaliseTreeValue(std::move(root));
        // Normalising turns an empty stored tree into null, but the root has to remain a map.
        if (root_.is_null()) {
            root_ = Object();
        }
    }
    std::vector<Write> writes;
    StorageBatch batch;
    // A set, because one connection may have left several removals while its id is to be dropped
    // once.
    std::set<std::uint64_t> connections;
    for (const auto& removal : staleRemovals) {
        writes.push_back({ParseTreePath(removal.Path), nullptr});
        connections.insert(removal.ConnectionId);
    }
    batch.DropRemovalsOf.assign(connections.begin(), connections.end());
    {
        MutexLock view(viewMutex_);
        // `Stage` trims only the maps its writes touch, so a stored map that is over its bound has
        // to be asked for here with `all`. The view lock is released again before `CommitLocked`,
        // which takes it itself.
        for (auto& removal : Trimmed({}, true)) {
            writes.push_back(std::move(removal));
        }
    }
    CommitLocked(std::move(writes), std::move(batch));
}

void RealtimeTree::KeepNewestChildren(const std::string& path, std::size_t keep) {
    bounded_.emplace_back(ParseTreePath(path), keep);
}

// Works out the keys each bounded map will have by replaying `writes` in order on a set of its
// present keys, without changing the tree. The result is a list of null writes for the caller to
// append.
std::vector<RealtimeTree::Write> RealtimeTree::Trimmed(const std::vector<Write>& writes,
                                                       bool all) const {
    std::vector<Write> removals;
    for (const auto& [path, keep] : bounded_) {
        bool touched = all;
        auto keys = KeysOf(Find(path));
        for (const auto& write : writes) {
            if (IsPrefix(write.Path, path)) {
                // The whole map is replaced: its keys are the written ones.
                touched = true;
                Value at = Object();
                ApplyAt(at, path, write.Path, write.Data);
                keys = KeysOf(&at);
            } else if (IsPrefix(path, write.Path)) {
                touched = true;
                // The index is valid because an equal path was caught by the first branch, so
                // `write.Path` has at least one more segment.
                const auto& key = write.Path[path.size()];
                if (!write.Data.is_null()) {
                    keys.insert(key);
                } else if (write.Path.size() == path.size() + 1) {
                    keys.erase(key);
                }
            }
        }
        if (!touched || keys.size() <= keep) {
            continue;
        }
        // The set iterates in ascending key order, so the smallest keys go first. With `keep` 2
        // and keys k1 to k4, `extra` starts at 2 and k1 and k2 are removed.
        auto it = keys.begin();
        for (std::size_t extra = keys.size() - keep; extra > 0; --extra, ++it) {
            auto child = path;
            child.push_back(*it);
            removals.push_back({std::move(child), nullptr});
        }
    }
    return removals;
}

// Returns a pointer into `root_`, good only until the tree next changes, so it must not outlive
// the caller's hold on the view lock. A missing key and a path leading through a leaf both give a
// null pointer; the empty path gives the root.
const Value* RealtimeTree::Find(const TreePath& path) const {
    const Value* at = &root_;
    for (const auto& segment : path) {
        const auto* object = at->if_object();
        if (object == nullptr) {
            return nullptr;
        }
        auto it = object->find(segment);
        if (it == object->end()) {
            return nullptr;
        }
        at = &it->value();
    }
    return at;
}

Value RealtimeTree::ValueAt(const TreePath& path) const {
    const Value* found = Find(path);
    return found ? *found : Value(nullptr);
}

Value RealtimeTree::Get(const std::string& path) const {
    const auto parsed = ParseTreePath(path);
    MutexLock view(viewMutex_);
    return AcknowledgedAt(parsed);
}

// Copies just the value at `path` and takes the staged writes back out of the copy, newest first.
// If x went 1 to 2 to 3 in flight, the undo notes are x=1 and x=2; applying 2 and then 1 ends at
// the acknowledged 1, while the opposite order would end at 2.
Value RealtimeTree::AcknowledgedAt(const TreePath& path) const {
    Value value = ValueAt(path);
    if (unacknowledged_ == nullptr) {
        return value;
    }
    for (auto staged = unacknowledged_->rbegin(); staged != unacknowledged_->rend(); ++staged) {
        for (auto undo = staged->Undo.rbegin(); undo != staged->Undo.rend(); ++undo) {
            ApplyAt(value, path, undo->Path, undo->Data);
        }
    }
    return value;
}

// Must run before the caller's vector of staged writes goes out of scope, because
// `unacknowledged_` points at it. Listeners that joined during the sync are not in any `Tell`
// list, which was built at staging, so this is where they learn the outcome. After an undo the
// value equals what they saw, and nothing is sent.
void RealtimeTree::Settle() {
    MutexLock view(viewMutex_);
    unacknowledged_ = nullptr;
    for (auto& joined : joinedValues_) {
        const auto watch = valueWatches_.find(joined.Id);
        if (watch == valueWatches_.end()) {
            continue;
        }
        auto now = ValueAt(watch->second.Path);
        if (now != joined.Seen) {
            watch->second.Observer(now);
        }
    }
    joinedValues_.clear();
    for (const auto& joined : joinedChildren_) {
        const auto watch = childWatches_.find(joined.Id);
        if (watch == childWatches_.end()) {
            continue;
        }
        for (const auto& [key, value] :
             AddedChildren(watch->second, Find(watch->second.Path), joined.Seen)) {
            watch->second.Observer(key, value);
        }
    }
    joinedChildren_.clear();
}

void RealtimeTree::SetWriteChecks(TreeWriteCheck write, DisconnectCheck disconnect) {
    MutexLock lock(mutex_);
    writeCheck_ = std::move(write);
    disconnectCheck_ = std::move(disconnect);
}

void RealtimeTree::SetWriteAdmission(WriteAdmission admission) {
    MutexLock lock(mutex_);
    admission_ = std::move(admission);
}

void RealtimeTree::SetRemovalObserver(RemovalObserver observer) {
    MutexLock lock(mutex_);
    removalObserver_ = std::move(observer);
}

void RealtimeTree::Admit(const Writer* writer) const {
    if (writer == nullptr) {
        return;
    }
    // The function is copied out so that it runs without the commit lock. An exception from it
    // leaves before anything is queued.
    WriteAdmission admission;
    {
        MutexLock lock(mutex_);
        admission = admission_;
    }
    if (admission) {
        admission(writer->UserId);
    }
}

RealtimeTree::Write RealtimeTree::CheckedWrite(const std::string& path, Value value) const {
    auto parsed = ParseTreePath(path);
    CheckTreeValue(value, "the value written at \"" + path + "\"");
    // Measured before normalising, so nulls and empty maps that will be dropped still count
    // towards the limit.
    if (SerializedSize(value) > maxValueBytes_) {
        throw ServiceError(ErrorCode::TooLarge, "The value written at \"" + path + "\" exceeds " +
                                                    std::to_string(maxValueBytes_) + " bytes");
    }
    value = NormaliseTreeValue(std::move(value));
    // Null is let through at the root: `ApplyInMemory` turns it into an empty map.
    if (parsed.empty() && !value.is_null() && !value.is_object()) {
        throw BadRequest("The root of the tree holds only a map");
    }
    return {std::move(parsed), std::move(value)};
}

void RealtimeTree::Set(const std::string& path, Value value, const Writer* writer) {
    Admit(writer);
    std::vector<Write> writes;
    writes.push_back(CheckedWrite(path, std::move(value)));
    // The lambda may run on another thread that commits the group. Capturing locals by reference
    // works because `CommitQueued` does not return until the lambda has run and its group is
    // settled.
    CommitQueued([&](Staged& staged) REQUIRES(mutex_, viewMutex_) {
        Stage(std::move(writes), writer, staged);
    });
}

void RealtimeTree::Update(const std::string& path, const Object& children, const Writer* writer) {
    Admit(writer);
    const auto base = ParseTreePath(path);
    std::vector<Write> writes;
    std::size_t total = 0;
    for (const auto& entry : children) {
        auto childPath = base;
        // A key may itself be a path: "b/c" in an update of "a" writes a/b/c.
        for (auto& segment : ParseTreePath(entry.key())) {
            childPath.push_back(std::move(segment));
        }
        // Happens only when both the base and the key are empty. Such a write would replace the
        // root, and the rule that the root holds a map is checked in `CheckedWrite`, which updates
        // do not use.
        if (childPath.empty()) {
            throw BadRequest("An update of \"" + path + "\" names an empty child path");
        }
        CheckTreeValue(entry.value(), "the update of \"" + path + "\"");
        // The limit applies to the sum of the values in the update, not to each one.
        total += SerializedSize(entry.value());
        writes.push_back({std::move(childPath), NormaliseTreeValue(entry.value())});
    }
    if (total > maxValueBytes_) {
        throw ServiceError(ErrorCode::TooLarge, "The update of \"" + path + "\" exceeds " +
                                                    std::to_string(maxValueBytes_) + " bytes");
    }
    CommitQueued([&](Staged& staged) REQUIRES(mutex_, viewMutex_) {
        Stage(std::move(writes), writer, staged);
    });
}

bool RealtimeTree::CompareAndSet(const std::string& path, const Value& expected, Value value,
                                 Value& current, const Writer* writer) {
    Admit(writer);
    auto write = CheckedWrite(path, std::move(value));
    // Copied because `write` is moved into the staging below, while the path is still needed to
    // read the value back.
    const auto parsed = write.Path;
    // Before `current` is written: a caller may pass the same value as both.
    const auto wanted = NormaliseTreeValue(expected);
    // A store that other nodes write too has the last word: this node may not have heard of
    // the value the caller saw yet.
    const bool shared = storage_.Shared();
    bool written = false;
    try {
        CommitQueued([&](Staged& staged) REQUIRES(mutex_, viewMutex_) {
            current = ValueAt(parsed);
            // On an unshared store memory decides: a mismatch stages nothing, `current` keeps the
            // differing value and the result is false. On a shared store a local mismatch does not
            // end the attempt; the expected value travels with the batch for the store to compare.
            if (current != wanted && !shared) {
                return;
            }
            if (shared) {
                staged.Batch.TreeExpected = wanted;
            }
            std::vector<Write> writes;
            writes.push_back(std::move(write));
            Stage(std::move(writes), writer, staged);
            // Read again after staging, since the write check may have altered the value on its
            // way in.
            current = ValueAt(parsed);
            written = true;
        });
    } catch (const TreeValueConflict& conflict) {
        // By now `CommitGroup` has undone the staged write in memory, and the conflict reached
        // this caller through its `Error`. Other failures pass through as exceptions.
        current = conflict.Current;  // another node wrote there; this node hears of it soon
        return false;
    }
    return written;
}

void RealtimeTree::Replicate(const std::function<std::vector<TreeWrite>()>& pick) {
    MutexLock lock(mutex_);
    std::vector<Write> writes;
    for (auto& write : pick()) {
        writes.push_back({ParseTreePath(write.Path), NormaliseTreeValue(std::move(write.Value))});
    }
    if (writes.empty()) {
        return;
    }
    // Already durable where another node put it: applied and told, not stored again.
    Staged staged;
    {
        MutexLock view(viewMutex_);
        // The null writer skips the client checks and the removal observer. `unacknowledged_`
        // stays null, so reads see these values at once, and the batch and undo notes are dropped
        // unused.
        Stage(std::move(writes), nullptr, staged);
    }
    for (const auto& tell : staged.Tell) {
        tell();
    }
}

bool RealtimeTree::Related(const TreePath& watch, const std::vector<Write>& writes) {
    return std::any_of(writes.begin(), writes.end(), [&](const Write& w) {
        return IsPrefix(watch, w.Path) || IsPrefix(w.Path, watch);
    });
}

void RealtimeTree::ApplyInMemory(const Write& write) {
    if (write.Path.empty()) {
        root_ = write.Data.is_null() ? Value(Object()) : write.Data;
        return;
    }
    ApplyBelow(root_, write.Path, write.Data);
}

void RealtimeTree::CommitLocked(std::vector<Write> writes, StorageBatch batch,
                                const Writer* writer) {
    // A vector of one, because `unacknowledged_` points to a vector of staged writes.
    std::vector<Staged> staged(1);
    auto& one = staged.front();
    one.Batch = std::move(batch);
    {
        MutexLock view(viewMutex_);
        Stage(std::move(writes), writer, one);
        unacknowledged_ = &staged;
    }
    if (one.Batch.Empty()) {
        Settle();
        return;
    }
    try {
        storage_.Apply(one.Batch);
    } catch (...) {
        {
            // Memory is put back before `Settle` clears the pointer. A read that slips in between
            // applies the undo notes a second time and gets the same value, since they hold whole
            // values and not differences.
            MutexLock view(viewMutex_);
            Undo(one);
        }
        Settle();
        throw;
    }
    Settle();
    for (const auto& tell : one.Tell) {
        tell();
    }
}

void RealtimeTree::CommitQueued(const std::function<void(Staged&)>& stage) {
    // Lives on this stack while others hold its address. Whoever swaps it out of the queue sets
    // `Done` before releasing `mutex_`, so once this thread has that lock its entry is either done
    // or still queued.
    Queued mine{stage};
    if (storage_.Shared()) {
        // Other nodes' writes land between any two of ours, so each goes to the store alone
        // with its own compare.
        MutexLock lock(mutex_);
        CommitGroup({&mine});
        if (mine.Error) {
            std::rethrow_exception(mine.Error);
        }
        return;
    }
    {
        MutexLock queue(queueMutex_);
        queued_.push_back(&mine);
    }
    {
        MutexLock lock(mutex_);
        // Committed by the holder before, or now by this one with everything queued since.
        if (!mine.Done) {
            // If A is syncing while B and C queue up, B may get the lock next, take both entries
            // and store them in one batch. C then finds `Done` set and only looks at its own
            // `Error`.
            std::vector<Queued*> group;
            {
                MutexLock queue(queueMutex_);
                group.swap(queued_);
            }
            CommitGroup(group);
        }
    }
    if (mine.Error) {
        std::rethrow_exception(mine.Error);
    }
}

void RealtimeTree::CommitGroup(const std::vector<Queued*>& group) {
    std::vector<Staged> staged;
    std::vector<Queued*> accepted;
    StorageBatch batch;
    const auto append = [](auto& to, auto& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()),
                  std::make_move_iterator(from.end()));
        from.clear();
    };
    {
        // Reads wait for the staging, never for the sync: from here they take back out what
        // the group changed until it is acknowledged.
        MutexLock view(viewMutex_);
        staged.reserve(group.size());
        for (auto* queued : group) {
            Staged one;
            try {
                queued->Stage(one);
            } catch (...) {
                // A refusal belongs to its own caller; the rest of the group is staged and stored
                // without it.
                queued->Error = std::current_exception();
                continue;
            }
            // In order, so that storage ends where memory does.
            append(batch.Tree, one.Batch.Tree);
            append(batch.AddRemovals, one.Batch.AddRemovals);
            append(batch.DropRemovalsOf, one.Batch.DropRemovalsOf);
            if (one.Batch.TreeExpected) {
                batch.TreeExpected = std::move(one.Batch.TreeExpected);  // a group of one
            }
            staged.push_back(std::move(one));
            accepted.push_back(queued);
        }
        // Set in the same hold of the view lock as the staging, so no read can take a staged value
        // for an acknowledged one.
        unacknowledged_ = &staged;
    }
    bool durable = true;
    try {
        if (!batch.Empty()) {
            storage_.Apply(batch);
        }
    } catch (...) {
        // Nothing of the group is durable: memory goes back to where it was, newest first.
        durable = false;
        {
            MutexLock view(viewMutex_);
            // Later entries were staged on top of earlier ones, so their notes fit only once the
            // newer changes are gone.
            for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
                Undo(*it);
            }
        }
        // The batch fails as a whole, so each accepted caller gets the same exception, while
        // refused ones keep their own.
        for (auto* queued : accepted) {
            queued->Error = std::current_exception();
        }
    }
    Settle();
    for (auto* queued : group) {
        queued->Done = true;
    }
    if (durable) {
        for (const auto& one : staged) {
            for (const auto& tell : one.Tell) {
                tell();
            }
        }
    }
}

RealtimeTree::Write RealtimeTree::UndoOf(const TreePath& path) const {
    // The highest place the write can change: the first step that is no map (a leaf there is
    // replaced by maps leading down), or the path itself.
    const Value* at = &root_;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto* object = at->if_object();
        auto it = object ? object->find(path[i]) : nullptr;
        // With {a:5}, a write of 1 at a/b/c stops at the leaf a and notes a=5. Noting only that
        // a/b/c was absent would prune a away on undo and lose the 5. Where a is missing, the note
        // is a=null, which also removes the maps the write built.
        if (object == nullptr || it == object->end() || !it->value().is_object()) {
            TreePath prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return {std::move(prefix), object && it != object->end() ? it->value() : Value()};
        }
        at = &it->value();
    }
    return {path, *at};
}

void RealtimeTree::Undo(Staged& staged) {
    for (auto it = staged.Undo.rbegin(); it != staged.Undo.rend(); ++it) {
        ApplyInMemory(*it);
    }
    if (staged.Revert) {
        staged.Revert();
    }
}

// The order matters: everything that may refuse runs before memory is touched, so a throw leaves
// nothing to undo. Then come the trims, the snapshots for observers, the changes themselves, and
// last the comparison that fills `Tell`.
void RealtimeTree::Stage(std::vector<Write> writes, const Writer* writer, Staged& staged) {
    const bool changesNothing = std::all_of(
        writes.begin(), writes.end(),
        [&](const Write& write) REQUIRES(viewMutex_) { return ValueAt(write.Path) == write.Data; });
    // Returns before the checks, so a client rewriting what is already there is not judged. A
    // batch that carries something else, such as removals to drop, still goes on.
    if (changesNothing && staged.Batch.Empty()) {
        return;
    }
    if (writer != nullptr && writeCheck_) {
        for (auto& write : writes) {
            // Every write of an update is judged against the tree as it stood before any of them.
            // `write.Data` is passed by reference, so what the check changes is what gets stored.
            writeCheck_(*writer, SlashString(write.Path), ValueAt(write.Path), write.Data);
        }
    }
    // Runs after all checks, so a refused update reports nothing, and before the trims are added,
    // so those are not reported as the client's removals.
    if (writer != nullptr && removalObserver_) {
        for (const auto& write : writes) {
            if (write.Data.is_null() && !ValueAt(write.Path).is_null()) {
                removalObserver_(*writer, SlashString(write.Path));
            }
        }
    }
    for (auto& removal : Trimmed(writes, false)) {
        writes.push_back(std::move(removal));
    }
    // What the interested observers saw before, to tell a real change from a rewrite.
    std::map<TreeSubscriptionId, Value> valuesBefore;
    for (const auto& [id, watch] : valueWatches_) {
        if (Related(watch.Path, writes)) {
            valuesBefore.emplace(id, ValueAt(watch.Path));
        }
    }
    std::map<TreeSubscriptionId, std::set<std::string>> childrenBefore;
    for (const auto& [id, watch] : childWatches_) {
        if (Related(watch.Path, writes)) {
            childrenBefore.emplace(id, KeysOf(Find(watch.Path)));
        }
    }
    for (const auto& write : writes) {
        staged.Batch.Tree.push_back({SlashString(write.Path), write.Data});
    }
    for (const auto& write : writes) {
        // Taken just before each write, so that it describes the tree with the earlier writes of
        // this commit already in.
        staged.Undo.push_back(UndoOf(write.Path));
        ApplyInMemory(write);
    }
    // Told under the commit lock after the sync; the watches cannot go before.
    for (auto& [id, before] : valuesBefore) {
        const auto& watch = valueWatches_.at(id);
        Value after = ValueAt(watch.Path);
        if (after != before) {
            // `after` is fixed now, so the observer hears the value this write left even if a
            // later one in the group changes it again. The reference to the observer holds because
            // inserting into a `std::map`, as a new listener may do during the sync, does not move
            // its other entries.
            staged.Tell.push_back(
                [&observer = watch.Observer, after = std::move(after)] { observer(after); });
        }
    }
    for (const auto& [id, before] : childrenBefore) {
        const auto& watch = childWatches_.at(id);
        auto added = AddedChildren(watch, Find(watch.Path), before);
        if (!added.empty()) {
            staged.Tell.push_back([&observer = watch.Observer, added = std::move(added)] {
                for (const auto& [key, value] : added) {
                    observer(key, value);
                }
            });
        }
    }
}

std::set<std::string> RealtimeTree::KeysOf(const Value* at) {
    std::set<std::string> keys;
    if (const auto* object = at ? at->if_object() : nullptr) {
        for (const auto& entry : *object) {
            keys.emplace(entry.key());
        }
    }
    return keys;
}

std::vector<std::pair<std::string, Value>> RealtimeTree::AddedChildren(
    const ChildWatch& watch, const Value* at, const std::set<std::string>& before) {
    std::vector<std::pair<std::string, Value>> added;
    const auto* object = at ? at->if_object() : nullptr;
    if (object == nullptr) {
        return added;
    }
    std::vector<std::string> keys;
    for (const auto& entry : *object) {
        keys.emplace_back(entry.key());
    }
    std::sort(keys.begin(), keys.end());
    // With a limit of 2 and three sorted keys, `first` is 1 and the last two form the window.
    // `ListenChildAdded` refuses limits below 1, so the cast to an unsigned type keeps the value.
    const std::size_t first =
        keys.size() > static_cast<std::size_t>(watch.Limit) ? keys.size() - watch.Limit : 0;
    for (std::size_t i = first; i < keys.size(); ++i) {
        // `before` holds all earlier keys, not just those in the window. An older child that
        // slides into the window after a removal is therefore not reported as added.
        if (!before.contains(keys[i])) {
            added.emplace_back(keys[i], object->at(keys[i]));
        }
    }
    return added;
}

TreeSubscriptionId RealtimeTree::ListenValue(const std::string& path, ValueObserver observer) {
    auto parsed = ParseTreePath(path);
    MutexLock view(viewMutex_);
    const auto id = nextSubscription_++;
    auto seen = AcknowledgedAt(parsed);
    // Told and registered under one hold of the view lock, so no commit can be staged in between
    // and be missed. If the observer throws, no watch is left behind.
    observer(seen);
    valueWatches_.emplace(id, ValueWatch{std::move(parsed), std::move(observer)});
    if (unacknowledged_ != nullptr) {
        joinedValues_.push_back({id, std::move(seen)});
    }
    return id;
}

TreeSubscriptionId RealtimeTree::ListenChildAdded(const std::string& path, std::int32_t limitToLast,
                                                  ChildAddedObserver observer) {
    auto parsed = ParseTreePath(path);
    if (limitToLast <= 0) {
        throw BadRequest("A child-added listener needs a window of at least one child");
    }
    MutexLock view(viewMutex_);
    const auto id = nextSubscription_++;
    const auto seen = AcknowledgedAt(parsed);
    ChildWatch watch{std::move(parsed), limitToLast, std::move(observer)};
    // With an empty `before`, the whole window counts as added, in ascending key order.
    for (const auto& [key, value] : AddedChildren(watch, &seen, {})) {
        watch.Observer(key, value);
    }
    childWatches_.emplace(id, std::move(watch));
    if (unacknowledged_ != nullptr) {
        joinedChildren_.push_back({id, KeysOf(&seen)});
    }
    return id;
}

void RealtimeTree::Unsubscribe(TreeSubscriptionId id) {
    // The commit lock too: a commit in flight holds its observers until it tells them.
    MutexLock lock(mutex_);
    MutexLock view(viewMutex_);
    valueWatches_.erase(id);
    childWatches_.erase(id);
}

void RealtimeTree::AddDisconnectRemoval(ConnectionId connection, const std::string& path,
                                        const Writer* writer) {
    Admit(writer);
    // The path is parsed and written out again so that the duplicate search and the holder counts
    // compare one spelling.
    const auto key = SlashString(ParseTreePath(path));
    CommitQueued([&](Staged& staged) REQUIRES(mutex_, viewMutex_) {
        if (writer != nullptr && disconnectCheck_) {
            disconnectCheck_(*writer, path);
        }
        auto& held = removals_[connection];
        // A repeated registration must not raise the holder count, or the path would seem held by
        // a second connection.
        if (std::find(held.begin(), held.end(), key) != held.end()) {
            return;
        }
        staged.Batch.AddRemovals.push_back({connection, key});
        held.push_back(key);
        ++removalHolders_[key];
        // Takes back exactly this registration if the batch fails, and drops emptied entries so
        // that neither map keeps leftovers.
        staged.Revert = [this, connection, key]() REQUIRES(mutex_) {
            auto& kept = removals_[connection];
            kept.erase(std::find(kept.begin(), kept.end(), key));
            if (kept.empty()) {
                removals_.erase(connection);
            }
            if (--removalHolders_[key] == 0) {
                removalHolders_.erase(key);
            }
        };
    });
}

void RealtimeTree::ConnectionEnded(ConnectionId connection) {
    StorageBatch batch;
    {
        MutexLock lock(mutex_);
        auto found = removals_.find(connection);
        if (found == removals_.end()) {
            return;
        }
        std::vector<Write> writes;
        for (const auto& path : found->second) {
            auto holders = removalHolders_.find(path);
            // If connections 7 and 9 both registered a path, its count is 2. When 7 ends the count
            // falls to 1 and the value stays; when 9 ends it reaches 0 and the value is removed.
            if (holders != removalHolders_.end() && --holders->second > 0) {
                continue;
            }
            if (holders != removalHolders_.end()) {
                removalHolders_.erase(holders);
            }
            writes.push_back({ParseTreePath(path), nullptr});
        }
        removals_.erase(found);
        batch.DropRemovalsOf.push_back(connection);
        if (!storage_.Shared()) {
            CommitLocked(std::move(writes), std::move(batch));
            return;
        }
        // The tree in memory is left alone on this path, and the batch is applied only after this
        // block has released `mutex_`.
        for (const auto& write : writes) {
            batch.Tree.push_back({SlashString(write.Path), nullptr});
        }
    }
    // A connection at another node may own these values by now (the client came back
    // through it): the shared store removes only what this connection still owns, and this
    // node hears what went from it, as the others do.
    storage_.Apply(batch);
}

}  // namespace valskarn::server
