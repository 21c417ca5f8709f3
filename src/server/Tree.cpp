#include "server/Tree.hpp"

#include <algorithm>

#include "protocol/ServiceError.hpp"
#include "server/Documents.hpp"

namespace valskarn::server {

using protocol::BadRequest;
using protocol::ErrorCode;
using protocol::ServiceError;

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
    std::lock_guard lock(mutex_);
    root_ = NormaliseTreeValue(std::move(root));
    if (root_.is_null()) {
        root_ = Object();
    }
    std::vector<Write> writes;
    StorageBatch batch;
    std::set<std::uint64_t> connections;
    for (const auto& removal : staleRemovals) {
        writes.push_back({ParseTreePath(removal.Path), nullptr});
        connections.insert(removal.ConnectionId);
    }
    batch.DropRemovalsOf.assign(connections.begin(), connections.end());
    CommitLocked(std::move(writes), std::move(batch));
}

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
    std::lock_guard lock(mutex_);
    return ValueAt(parsed);
}

void RealtimeTree::SetWriteChecks(TreeWriteCheck write, DisconnectCheck disconnect) {
    std::lock_guard lock(mutex_);
    writeCheck_ = std::move(write);
    disconnectCheck_ = std::move(disconnect);
}

void RealtimeTree::SetWriteAdmission(WriteAdmission admission) {
    std::lock_guard lock(mutex_);
    admission_ = std::move(admission);
}

void RealtimeTree::Admit(const Writer* writer) const {
    if (writer == nullptr) {
        return;
    }
    WriteAdmission admission;
    {
        std::lock_guard lock(mutex_);
        admission = admission_;
    }
    if (admission) {
        admission(writer->UserId);
    }
}

RealtimeTree::Write RealtimeTree::CheckedWrite(const std::string& path, Value value) const {
    auto parsed = ParseTreePath(path);
    CheckTreeValue(value, "the value written at \"" + path + "\"");
    if (SerializedSize(value) > maxValueBytes_) {
        throw ServiceError(ErrorCode::TooLarge, "The value written at \"" + path + "\" exceeds " +
                                                    std::to_string(maxValueBytes_) + " bytes");
    }
    value = NormaliseTreeValue(std::move(value));
    if (parsed.empty() && !value.is_null() && !value.is_object()) {
        throw BadRequest("The root of the tree holds only a map");
    }
    return {std::move(parsed), std::move(value)};
}

void RealtimeTree::Set(const std::string& path, Value value, const Writer* writer) {
    Admit(writer);
    std::vector<Write> writes;
    writes.push_back(CheckedWrite(path, std::move(value)));
    std::lock_guard lock(mutex_);
    CommitLocked(std::move(writes), {}, writer);
}

void RealtimeTree::Update(const std::string& path, const Object& children, const Writer* writer) {
    Admit(writer);
    const auto base = ParseTreePath(path);
    std::vector<Write> writes;
    std::size_t total = 0;
    for (const auto& entry : children) {
        auto childPath = base;
        for (auto& segment : ParseTreePath(entry.key())) {
            childPath.push_back(std::move(segment));
        }
        if (childPath.empty()) {
            throw BadRequest("An update of \"" + path + "\" names an empty child path");
        }
        CheckTreeValue(entry.value(), "the update of \"" + path + "\"");
        total += SerializedSize(entry.value());
        writes.push_back({std::move(childPath), NormaliseTreeValue(entry.value())});
    }
    if (total > maxValueBytes_) {
        throw ServiceError(ErrorCode::TooLarge, "The update of \"" + path + "\" exceeds " +
                                                    std::to_string(maxValueBytes_) + " bytes");
    }
    std::lock_guard lock(mutex_);
    CommitLocked(std::move(writes), {}, writer);
}

bool RealtimeTree::CompareAndSet(const std::string& path, const Value& expected, Value value,
                                 Value& current, const Writer* writer) {
    Admit(writer);
    auto write = CheckedWrite(path, std::move(value));
    const auto parsed = write.Path;
    // Before `current` is written: a caller may pass the same value as both.
    auto wanted = NormaliseTreeValue(expected);
    std::lock_guard lock(mutex_);
    current = ValueAt(parsed);
    // A store that other nodes write too has the last word: this node may not have heard of
    // the value the caller saw yet.
    const bool shared = storage_.Shared();
    if (current != wanted && !shared) {
        return false;
    }
    std::vector<Write> writes;
    writes.push_back(std::move(write));
    StorageBatch batch;
    if (shared) {
        batch.TreeExpected = std::move(wanted);
    }
    try {
        CommitLocked(std::move(writes), std::move(batch), writer);
    } catch (const TreeValueConflict& conflict) {
        current = conflict.Current;  // another node wrote there; this node hears of it soon
        return false;
    }
    current = ValueAt(parsed);
    return true;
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
    if (write.Data.is_null()) {
        // Remove, then prune maps left empty on the way up.
        std::vector<Object*> chain;
        Value* at = &root_;
        for (std::size_t i = 0; i + 1 < write.Path.size(); ++i) {
            auto* object = at->if_object();
            if (object == nullptr) {
                return;
            }
            auto it = object->find(write.Path[i]);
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
        parent->erase(write.Path.back());
        for (std::size_t i = chain.size(); i > 0 && parent->empty(); --i) {
            chain[i - 1]->erase(write.Path[i - 1]);
            parent = chain[i - 1];
        }
        return;
    }
    Value* at = &root_;
    for (std::size_t i = 0; i + 1 < write.Path.size(); ++i) {
        if (!at->is_object()) {
            *at = Object();
        }
        at = &at->get_object()[write.Path[i]];
    }
    if (!at->is_object()) {
        *at = Object();
    }
    at->get_object()[write.Path.back()] = write.Data;
}

void RealtimeTree::CommitLocked(std::vector<Write> writes, StorageBatch batch,
                                const Writer* writer) {
    const bool changesNothing = std::all_of(writes.begin(), writes.end(), [&](const Write& write) {
        return ValueAt(write.Path) == write.Data;
    });
    if (changesNothing && batch.Empty()) {
        return;
    }
    if (writer != nullptr && writeCheck_) {
        for (auto& write : writes) {
            writeCheck_(*writer, SlashString(write.Path), ValueAt(write.Path), write.Data);
        }
    }
    for (const auto& write : writes) {
        batch.Tree.push_back({SlashString(write.Path), write.Data});
    }
    ApplyAndTell(writes, [&] { storage_.Apply(batch); });
}

void RealtimeTree::Replicate(const std::function<std::vector<TreeWrite>()>& pick) {
    std::lock_guard lock(mutex_);
    std::vector<Write> writes;
    for (auto& write : pick()) {
        writes.push_back({ParseTreePath(write.Path), NormaliseTreeValue(std::move(write.Value))});
    }
    if (!writes.empty()) {
        ApplyAndTell(writes, [] {});
    }
}

void RealtimeTree::ApplyAndTell(const std::vector<Write>& writes,
                                const std::function<void()>& persist) {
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
            auto& keys = childrenBefore[id];
            const Value* at = Find(watch.Path);
            if (const auto* object = at ? at->if_object() : nullptr) {
                for (const auto& entry : *object) {
                    keys.emplace(entry.key());
                }
            }
        }
    }
    persist();
    for (const auto& write : writes) {
        ApplyInMemory(write);
    }
    for (auto& [id, before] : valuesBefore) {
        const auto& watch = valueWatches_.at(id);
        Value after = ValueAt(watch.Path);
        if (after != before) {
            watch.Observer(after);
        }
    }
    for (const auto& [id, before] : childrenBefore) {
        DeliverAddedChildren(childWatches_.at(id), before);
    }
}

void RealtimeTree::DeliverAddedChildren(const ChildWatch& watch,
                                        const std::set<std::string>& before) const {
    const Value* at = Find(watch.Path);
    const auto* object = at ? at->if_object() : nullptr;
    if (object == nullptr) {
        return;
    }
    std::vector<std::string> keys;
    for (const auto& entry : *object) {
        keys.emplace_back(entry.key());
    }
    std::sort(keys.begin(), keys.end());
    const std::size_t first =
        keys.size() > static_cast<std::size_t>(watch.Limit) ? keys.size() - watch.Limit : 0;
    for (std::size_t i = first; i < keys.size(); ++i) {
        if (!before.contains(keys[i])) {
            watch.Observer(keys[i], object->at(keys[i]));
        }
    }
}

TreeSubscriptionId RealtimeTree::ListenValue(const std::string& path, ValueObserver observer) {
    auto parsed = ParseTreePath(path);
    std::lock_guard lock(mutex_);
    const auto id = nextSubscription_++;
    observer(ValueAt(parsed));
    valueWatches_.emplace(id, ValueWatch{std::move(parsed), std::move(observer)});
    return id;
}

TreeSubscriptionId RealtimeTree::ListenChildAdded(const std::string& path, std::int32_t limitToLast,
                                                  ChildAddedObserver observer) {
    auto parsed = ParseTreePath(path);
    if (limitToLast <= 0) {
        throw BadRequest("A child-added listener needs a window of at least one child");
    }
    std::lock_guard lock(mutex_);
    const auto id = nextSubscription_++;
    ChildWatch watch{std::move(parsed), limitToLast, std::move(observer)};
    DeliverAddedChildren(watch, {});
    childWatches_.emplace(id, std::move(watch));
    return id;
}

void RealtimeTree::Unsubscribe(TreeSubscriptionId id) {
    std::lock_guard lock(mutex_);
    valueWatches_.erase(id);
    childWatches_.erase(id);
}

void RealtimeTree::AddDisconnectRemoval(ConnectionId connection, const std::string& path,
                                        const Writer* writer) {
    Admit(writer);
    const auto key = SlashString(ParseTreePath(path));
    std::lock_guard lock(mutex_);
    if (writer != nullptr && disconnectCheck_) {
        disconnectCheck_(*writer, path);
    }
    auto& held = removals_[connection];
    if (std::find(held.begin(), held.end(), key) != held.end()) {
        return;
    }
    StorageBatch batch;
    batch.AddRemovals.push_back({connection, key});
    storage_.Apply(batch);
    held.push_back(key);
    ++removalHolders_[key];
}

void RealtimeTree::ConnectionEnded(ConnectionId connection) {
    std::lock_guard lock(mutex_);
    auto found = removals_.find(connection);
    if (found == removals_.end()) {
        return;
    }
    std::vector<Write> writes;
    for (const auto& path : found->second) {
        auto holders = removalHolders_.find(path);
        if (holders != removalHolders_.end() && --holders->second > 0) {
            continue;
        }
        if (holders != removalHolders_.end()) {
            removalHolders_.erase(holders);
        }
        writes.push_back({ParseTreePath(path), nullptr});
    }
    removals_.erase(found);
    StorageBatch batch;
    batch.DropRemovalsOf.push_back(connection);
    CommitLocked(std::move(writes), std::move(batch));
}

}  // namespace valskarn::server
