#include "server/etcd/EtcdStorage.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/Mutex.hpp"
#include "protocol/ServiceError.hpp"
#include "server/Paths.hpp"
#include "server/SecureRandom.hpp"
#include "server/etcd/EtcdClient.hpp"
#include "server/etcd/Translated.hpp"

namespace valskarn::server::etcd {

namespace {

using protocol::ErrorCode;
using protocol::ServiceError;

// etcd refuses a transaction of more operations than its --max-txn-ops (128 by default).
constexpr std::size_t kReadsPerTransaction = 100;
// A tree commit whose reads another node keeps invalidating gives up after this many.
constexpr int kTreeAttempts = 16;

std::string Hex(const std::vector<unsigned char>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

std::vector<unsigned char> FromHex(const std::string& text) {
    if (text.size() % 2 != 0 || text.size() < 64) {
        throw std::runtime_error("The server key kept in etcd is malformed");
    }
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Every value under the prefix is JSON this code wrote. Anything else (a hand-made key, say)
// reads as nothing, rather than stopping the load or the watch.
Value JsonOf(const std::string& text) {
    boost::system::error_code error;
    auto parsed = boost::json::parse(text, error);
    return error ? Value(nullptr) : std::move(parsed);
}

// Every value of `value` that is not a map, by its path below `path`.
void Leaves(const TreePath& path, const Value& value,
            std::vector<std::pair<TreePath, std::string>>& out) {
    if (const auto* object = value.if_object()) {
        for (const auto& entry : *object) {
            auto child = path;
            child.emplace_back(entry.key());
            Leaves(child, entry.value(), out);
        }
        return;
    }
    if (!value.is_null()) {
        out.emplace_back(path, boost::json::serialize(value));
    }
}

void SetAt(Value& root, const TreePath& path, Value value) {
    Value* at = &root;
    for (const auto& segment : path) {
        if (!at->is_object()) {
            *at = Object();
        }
        at = &at->get_object()[segment];
    }
    *at = std::move(value);
}

// etcd refuses a put on a lease it no longer knows (it expired while etcd was away).
bool LeaseIsGone(const EtcdError& error) {
    return std::string_view(error.what()).find("lease not found") != std::string_view::npos;
}

class EtcdStorage : public Storage, public SharedRoomIds {
public:
    explicit EtcdStorage(EtcdStoreOptions options)
        : options_(std::move(options)),
          client_({options_.Endpoints, options_.Timeout, options_.Reach}),
          documents_(options_.Prefix + "d/"),
          tree_(options_.Prefix + "t/"),
          accounts_(options_.Prefix + "a/"),
          issued_(options_.Prefix + "i/"),
          mark_(options_.Prefix + "m") {}

    ~EtcdStorage() override {
        watch_.reset();
        {
            MutexLock lock(mutex_);
            stopping_ = true;
        }
        renew_.notify_all();
        if (renewer_.joinable()) {
            renewer_.join();
        }
    }

    StoredState Load() override {
        RangeResult all;
        try {
            all = client_.Range(options_.Prefix, PrefixEnd(options_.Prefix));
        } catch (const EtcdError& error) {
            throw std::runtime_error(std::string("Cannot load the shared state from etcd: ") +
                                     error.what());
        }
        StoredState state;
        for (auto& kv : all.Kvs) {
            if (kv.Key.starts_with(documents_)) {
                if (auto doc = DocumentOf(kv)) {
                    state.Documents.push_back(std::move(*doc));
                }
            } else if (kv.Key.starts_with(tree_)) {
                if (auto path = TreePathOf(kv.Key)) {
                    SetAt(state.Tree, *path, JsonOf(kv.Value));
                }
            } else if (kv.Key.starts_with(accounts_)) {
                state.Accounts.push_back({kv.Key.substr(accounts_.size()), kv.Value});
            }
        }
        loaded_ = all.Revision;
        return state;
    }

    void Apply(const StorageBatch& batch) override { Commit(batch); }

    std::int64_t Commit(const StorageBatch& batch) override {
        return Translated("shared store", [&] {
            try {
                return CommitBatch(batch);
            } catch (const EtcdError& error) {
                if (!LeaseIsGone(error)) {
                    throw;
                }
                // A connection's lease ran out while etcd was away: the renewer gives it a
                // new one and puts its values back; the client tries again meanwhile.
                RenewNow();
                throw EtcdError("a connection's lease is being renewed", true);
            }
        });
    }

    std::int64_t CommitBatch(const StorageBatch& batch) {
        std::int64_t version = 0;
        if (!batch.Documents.empty() || !batch.RemovedDocuments.empty()) {
            version = CommitDocuments(batch);
        }
        for (const auto& account : batch.Accounts) {
            CommitAccount(account);
        }
        for (const auto& removal : batch.AddRemovals) {
            AttachRemoval(removal);
        }
        if (!batch.DropRemovalsOf.empty()) {
            // The tree writes of a batch that ends connections are their removals.
            RemoveOwned(batch.Tree, batch.DropRemovalsOf);
        } else if (!batch.Tree.empty()) {
            CommitTree(batch.Tree, batch.TreeExpected);
        }
        for (const auto connection : batch.DropRemovalsOf) {
            DropConnection(connection);
        }
        return version;
    }

    SharedRoomIds* RoomIds() override { return this; }
    bool Shared() const override { return true; }

    // Writes the mark and waits until the watch has applied its revision: the watch brings
    // every revision under the prefix in order, so everything committed before is here then.
    // (The store's revision from a read would also count writes outside the prefix, which the
    // watch never brings, and the wait could not end.)
    bool CatchUp() override {
        if (!watch_) {
            return false;
        }
        std::int64_t revision = 0;
        try {
            revision = client_.Txn({}, {Operation::Put(mark_, "")}).Revision;
        } catch (const EtcdError&) {
            return false;  // the refusal stands as judged
        }
        MutexLock lock(appliedMutex_);
        return appliedChanged_.wait_for(
            lock.Native(), options_.Timeout,
            [&]() REQUIRES(appliedMutex_) { return applied_ >= revision; });
    }

    // An issued id is a key on a lease of its lifetime: etcd forgets it when that runs out.
    bool Issue(const std::string& roomId, const std::string& userId,
               std::chrono::seconds lifetime) override {
        return Translated("shared store", [&] {
            const auto key = issued_ + roomId;
            const auto lease = client_.GrantLease(lifetime);
            const auto result = client_.Txn(
                {{Compare::Target::CreateRevision, Compare::Result::Equal, key, {}, 0, {}}},
                {Operation::Put(key, userId, lease)});
            if (!result.Succeeded) {
                client_.RevokeLease(lease);
            }
            return result.Succeeded;
        });
    }

    bool Claim(const std::string& roomId, const std::string& userId) override {
        return Translated("shared store", [&] {
            const auto key = issued_ + roomId;
            return client_
                .Txn({{Compare::Target::Value, Compare::Result::Equal, key, {}, 0, userId}},
                     {Operation::Delete(key)})
                .Succeeded;
        });
    }

    void Follow(ChangeFeed changes) override {
        feed_ = std::move(changes);
        watch_ = client_.WatchRange(
            options_.Prefix, PrefixEnd(options_.Prefix), loaded_ + 1,
            {[this](const WatchBatch& batch) { Dispatch(batch); }, [this] { return ReadAfresh(); },
             options_.OnWatch, options_.OnFault});
        renewer_ = std::thread([this] { RenewLeases(); });
    }

    std::optional<std::vector<unsigned char>> SharedServerKey() override {
        const auto key = options_.Prefix + "k";
        const auto fresh = Hex(SecureRandomBytes(32));
        // The first node to start makes the key; every other one reads it.
        auto result =
            client_.Txn({{Compare::Target::CreateRevision, Compare::Result::Equal, key, {}, 0}},
                        {Operation::Put(key, fresh)}, {Operation::Get(key)});
        if (result.Succeeded) {
            return FromHex(fresh);
        }
        if (result.Found.empty() || result.Found[0].empty()) {
            throw std::runtime_error("The server key vanished from etcd while it was read");
        }
        return FromHex(result.Found[0][0].Value);
    }

private:
    std::string DocumentKey(const std::string& collection, const std::string& id) const {
        return documents_ + collection + "/" + id;
    }
    std::string TreeKey(const TreePath& path) const { return tree_ + SlashString(path); }
    // None for a key under the tree's prefix that no tree path makes.
    std::optional<TreePath> TreePathOf(const std::string& key) const {
        try {
            return ParseTreePath(key.substr(tree_.size()));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // A document's deletion: its key, at the revision that deleted it.
    std::optional<StoredDocument> RemovalOf(const KeyValue& kv) const {
        const auto name = kv.Key.substr(documents_.size());
        const auto slash = name.find('/');
        if (slash == std::string::npos) {
            return std::nullopt;
        }
        StoredDocument gone{name.substr(0, slash), name.substr(slash + 1), kv.ModRevision, {}, {}};
        gone.Removed = true;
        return gone;
    }

    std::optional<StoredDocument> DocumentOf(const KeyValue& kv) const {
        const auto name = kv.Key.substr(documents_.size());
        const auto slash = name.find('/');
        if (slash == std::string::npos) {
            return std::nullopt;
        }
        auto parsed = JsonOf(kv.Value);
        if (!parsed.is_object()) {
            return std::nullopt;
        }
        return StoredDocument{name.substr(0, slash), name.substr(slash + 1), kv.ModRevision,
                              std::move(parsed.get_object()), kv.Value};
    }

    std::int64_t CommitDocuments(const StorageBatch& batch) {
        std::vector<Compare> compares;
        for (const auto& read : batch.Reads) {
            compares.push_back({Compare::Target::ModRevision,
                                Compare::Result::Equal,
                                DocumentKey(read.Collection, read.Id),
                                {},
                                read.Version});
        }
        std::vector<Operation> puts;
        for (const auto& doc : batch.Documents) {
            puts.push_back(Operation::Put(
                DocumentKey(doc.Collection, doc.Id),
                doc.Encoded.empty() ? boost::json::serialize(doc.Data) : doc.Encoded));
        }
        for (const auto& removed : batch.RemovedDocuments) {
            puts.push_back(Operation::Delete(DocumentKey(removed.Collection, removed.Id)));
        }
        const auto result = client_.Txn(compares, puts);
        if (!result.Succeeded) {
            throw StorageConflict("A document of the commit moved on at another node");
        }
        return result.Revision;
    }

    void CommitAccount(const StoredAccount& account) {
        const auto key = accounts_ + account.CredentialHash;
        const auto result =
            client_.Txn({{Compare::Target::CreateRevision, Compare::Result::Equal, key, {}, 0}},
                        {Operation::Put(key, account.UserId)}, {Operation::Get(key)});
        if (result.Succeeded) {
            return;
        }
        if (result.Found.empty() || result.Found[0].empty()) {
            throw ServiceError(ErrorCode::Aborted, "An account vanished while it was read");
        }
        // Another node made it first: its user id is the one, and this node learns it now
        // rather than when the watch brings it.
        if (feed_) {
            StoredChanges changes;
            changes.Accounts.push_back({account.CredentialHash, result.Found[0][0].Value});
            feed_(std::move(changes));
        }
        throw StorageConflict("The account was made at another node");
    }

    // The value at `path` and everything below it.
    std::vector<Operation> SubtreeOf(const TreePath& path) const {
        const auto below = path.empty() ? tree_ : TreeKey(path) + "/";
        std::vector<Operation> subtree{Operation::Get(below, PrefixEnd(below))};
        if (!path.empty()) {
            subtree.push_back(Operation::Get(TreeKey(path)));
        }
        return subtree;
    }

    // The region as few keys and ranges as etcd takes compares in one transaction: without
    // repeats and, when still too many (an update of many children), as the range of the
    // whole tree, which only makes a race with an unrelated write lose now and then.
    std::vector<Operation> Bounded(const std::vector<Operation>& region) const {
        std::vector<Operation> bounded;
        std::set<std::pair<std::string, std::string>> seen;
        for (const auto& op : region) {
            if (seen.emplace(op.Key, op.RangeEnd).second) {
                bounded.push_back(op);
            }
        }
        if (bounded.size() > kReadsPerTransaction) {
            return {Operation::Get(tree_, PrefixEnd(tree_))};
        }
        return bounded;
    }

    // The keys a write at `path` replaces: the value there, everything below, and any value
    // on the way down (a map replaces it).
    std::vector<Operation> RegionOf(const TreePath& path) const {
        std::vector<Operation> region;
        const auto below = path.empty() ? tree_ : TreeKey(path) + "/";
        region.push_back(Operation::Get(below, PrefixEnd(below)));
        TreePath step;
        for (const auto& segment : path) {
            step.push_back(segment);
            region.push_back(Operation::Get(TreeKey(step)));
        }
        return region;
    }

    // The value at `path` as the keys of its region make it up.
    Value ValueIn(const std::map<std::string, KeyValue>& region, const TreePath& path) const {
        TreePath step;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            step.push_back(path[i]);
            if (region.contains(TreeKey(step))) {
                return nullptr;  // a value on the way down: nothing below it
            }
        }
        if (!path.empty()) {
            if (auto exact = region.find(TreeKey(path)); exact != region.end()) {
                return JsonOf(exact->second.Value);
            }
        }
        const auto below = path.empty() ? tree_ : TreeKey(path) + "/";
        Value value = nullptr;
        for (auto it = region.lower_bound(below);
             it != region.end() && it->first.starts_with(below); ++it) {
            SetAt(value, ParseTreePath(it->first.substr(below.size())), JsonOf(it->second.Value));
        }
        return value;
    }

    static bool InRegion(const std::string& key, const std::vector<Operation>& region) {
        return std::any_of(region.begin(), region.end(), [&](const Operation& op) {
            return op.RangeEnd.empty() ? key == op.Key : key >= op.Key && key < op.RangeEnd;
        });
    }

    // Reads the regions in as few transactions as etcd allows; the revision returned is the
    // oldest of them, so that comparing against it catches any change since any of the reads.
    std::pair<std::map<std::string, KeyValue>, std::int64_t> ReadRegions(
        const std::vector<Operation>& region) {
        std::map<std::string, KeyValue> found;
        std::int64_t revision = 0;
        for (std::size_t first = 0; first < region.size(); first += kReadsPerTransaction) {
            const auto last = std::min(region.size(), first + kReadsPerTransaction);
            const std::vector<Operation> chunk(region.begin() + static_cast<std::ptrdiff_t>(first),
                                               region.begin() + static_cast<std::ptrdiff_t>(last));
            const auto result = client_.Txn({}, chunk);
            revision = revision == 0 ? result.Revision : std::min(revision, result.Revision);
            for (const auto& kvs : result.Found) {
                for (const auto& kv : kvs) {
                    found.emplace(kv.Key, kv);
                }
            }
        }
        return {std::move(found), revision};
    }

    static std::vector<Compare> UnchangedSince(const std::vector<Operation>& region,
                                               std::int64_t revision) {
        std::vector<Compare> compares;
        for (const auto& op : region) {
            compares.push_back({Compare::Target::ModRevision, Compare::Result::Less, op.Key,
                                op.RangeEnd, revision + 1});
        }
        return compares;
    }

    // Tree writes replace whole subtrees, but etcd keeps one key per value: read what is
    // there, then write the difference in one transaction that holds only if none of it
    // changed meanwhile.
    void CommitTree(const std::vector<TreeWrite>& writes, const std::optional<Value>& expected) {
        for (int attempt = 0; attempt < kTreeAttempts; ++attempt) {
            std::vector<Operation> region;
            for (const auto& write : writes) {
                auto more = RegionOf(ParseTreePath(write.Path));
                region.insert(region.end(), more.begin(), more.end());
            }
            auto [existing, revision] = ReadRegions(region);
            if (expected) {
                auto current = ValueIn(existing, ParseTreePath(writes.front().Path));
                if (current != *expected) {
                    throw TreeValueConflict(std::move(current));
                }
            }
            // Key -> value to leave, or nothing: replayed in order, later writes win.
            std::map<std::string, std::optional<std::string>> outcome;
            for (const auto& [key, kv] : existing) {
                outcome.emplace(key, kv.Value);
            }
            for (const auto& write : writes) {
                const auto path = ParseTreePath(write.Path);
                const auto replaced = RegionOf(path);
                for (auto& [key, value] : outcome) {
                    if (InRegion(key, replaced)) {
                        value.reset();
                    }
                }
                std::vector<std::pair<TreePath, std::string>> leaves;
                Leaves(path, write.Value, leaves);
                for (auto& [leaf, text] : leaves) {
                    outcome[TreeKey(leaf)] = std::move(text);
                }
            }
            // A removal whose region nothing in the commit writes again goes as one range
            // delete, however many values it holds (etcd limits the operations of a
            // transaction, and refuses a put inside a range the same transaction deletes).
            std::vector<Operation> deletes;
            std::vector<Operation> wholeRemovals;
            for (const auto& write : writes) {
                if (!write.Value.is_null()) {
                    continue;
                }
                auto removed = SubtreeOf(ParseTreePath(write.Path));
                const bool rewritten = std::any_of(outcome.begin(), outcome.end(), [&](auto& kv) {
                    return kv.second && InRegion(kv.first, removed);
                });
                if (!rewritten) {
                    wholeRemovals.insert(wholeRemovals.end(), removed.begin(), removed.end());
                }
            }
            for (const auto& op : wholeRemovals) {
                deletes.push_back(Operation::Delete(op.Key, op.RangeEnd));
            }
            std::vector<Operation> puts;
            std::vector<std::string> touched;
            std::vector<HeldChange> held;
            {
                MutexLock lock(mutex_);
                for (auto& [key, value] : outcome) {
                    const auto was = existing.find(key);
                    if (!value) {
                        if (was != existing.end()) {
                            if (!InRegion(key, wholeRemovals)) {
                                deletes.push_back(Operation::Delete(key));
                            }
                            touched.push_back(key);
                            held.push_back({key, std::nullopt, 0});
                        }
                        continue;
                    }
                    const auto owner = OwnerLocked(key.substr(tree_.size()));
                    const auto lease = LeaseOfOwnerLocked(owner);
                    if (was == existing.end() || was->second.Value != *value ||
                        was->second.Lease != lease) {
                        puts.push_back(Operation::Put(key, *value, lease));
                        touched.push_back(key);
                        held.push_back({key, *value, lease == 0 ? 0 : owner});
                    }
                }
            }
            if (touched.empty()) {
                return;
            }
            // Deletes first: other nodes replay the events in this order, and a value removed
            // on the way down must go before the map that replaces it grows.
            deletes.insert(deletes.end(), puts.begin(), puts.end());
            const auto result = client_.Txn(UnchangedSince(Bounded(region), revision), deletes);
            if (result.Succeeded) {
                Remember(touched, result.Revision);
                Hold(held, result.Revision);
                return;
            }
        }
        throw ServiceError(ErrorCode::Aborted,
                           "The tree kept changing at other nodes while it was written; try again");
    }

    // This node's own tree commits come back through the watch; these are the revisions of
    // the keys it wrote, so that neither the echo nor an older value replaces what it has.
    void Remember(const std::vector<std::string>& keys, std::int64_t revision) {
        MutexLock lock(mutex_);
        for (const auto& key : keys) {
            ownRevisions_[key] = revision;
        }
    }

    // A value this node put on a connection's lease (Value), or one that no longer is (none).
    struct HeldChange {
        std::string Key;
        std::optional<std::string> Value;
        std::uint64_t Connection = 0;  // 0: on no connection's lease
        std::int64_t Revision = 0;     // that wrote it
    };

    struct HeldValue {
        std::string Value;
        std::int64_t Revision = 0;
    };

    // What a connection with on-disconnect removals keeps in etcd: its lease, and the values
    // this node put on it, to put back should etcd let the lease run out while it was away.
    struct LeasedConnection {
        std::int64_t Lease = 0;
        bool Lost = false;       // etcd no longer knows Lease: the renewer replaces it
        bool Restoring = false;  // Lease replaced a lost one; Held is not all back yet
        std::map<std::string, HeldValue> Held;
    };

    // The connection whose removal covers `path`, or 0.
    std::uint64_t OwnerLocked(const std::string& path) const REQUIRES(mutex_) {
        auto steps = ParseTreePath(path);
        while (!steps.empty()) {
            if (auto found = removalOwners_.find(SlashString(steps));
                found != removalOwners_.end()) {
                return found->second;
            }
            steps.pop_back();
        }
        return 0;
    }

    std::int64_t LeaseOfOwnerLocked(std::uint64_t owner) const REQUIRES(mutex_) {
        const auto found = connections_.find(owner);
        return found == connections_.end() ? 0 : found->second.Lease;
    }

    void ForgetHeldLocked(const std::string& key) REQUIRES(mutex_) {
        if (auto by = heldBy_.find(key); by != heldBy_.end()) {
            if (auto connection = connections_.find(by->second); connection != connections_.end()) {
                connection->second.Held.erase(key);
            }
            heldBy_.erase(by);
        }
    }

    void Hold(std::vector<HeldChange> changes, std::int64_t revision) {
        MutexLock lock(mutex_);
        for (auto& change : changes) {
            if (change.Revision == 0) {
                change.Revision = revision;
            }
            ForgetHeldLocked(change.Key);
            auto connection = connections_.find(change.Connection);
            if (change.Value && connection != connections_.end()) {
                connection->second.Held[change.Key] = {*change.Value, change.Revision};
                heldBy_[change.Key] = change.Connection;
            }
        }
    }

    std::int64_t LeaseOf(std::uint64_t connection) {
        {
            MutexLock lock(mutex_);
            if (auto found = connections_.find(connection);
                found != connections_.end() && !found->second.Lost) {
                return found->second.Lease;
            }
        }
        const auto lease = client_.GrantLease(options_.LeaseTtl);
        bool restore = false;
        std::int64_t current = 0;
        {
            MutexLock lock(mutex_);
            auto& entry = connections_[connection];
            if (entry.Lease == 0 || entry.Lost) {
                restore = entry.Lost;
                entry.Restoring = entry.Restoring || entry.Lost;
                entry.Lease = lease;
                entry.Lost = false;
            }
            current = entry.Lease;
        }
        if (restore) {
            RenewNow();  // what the lost lease held goes back on the new one
        }
        return current;
    }

    // The values already under the path move onto the connection's lease; later writes there
    // take it from removalOwners_.
    void AttachRemoval(const DisconnectRemoval& removal) {
        const auto lease = LeaseOf(removal.ConnectionId);
        {
            MutexLock lock(mutex_);
            removalOwners_[removal.Path] = removal.ConnectionId;
        }
        const auto path = ParseTreePath(removal.Path);
        for (int attempt = 0; attempt < kTreeAttempts; ++attempt) {
            std::vector<Operation> region{Operation::Get(TreeKey(path))};
            const auto below = path.empty() ? tree_ : TreeKey(path) + "/";
            region.push_back(Operation::Get(below, PrefixEnd(below)));
            auto [existing, revision] = ReadRegions(region);
            std::vector<Operation> puts;
            std::vector<std::string> touched;
            std::vector<HeldChange> held;
            for (const auto& [key, kv] : existing) {
                held.push_back({key, kv.Value, removal.ConnectionId, kv.ModRevision});
                if (kv.Lease != lease) {
                    puts.push_back(Operation::Put(key, kv.Value, lease));
                    touched.push_back(key);
                }
            }
            if (puts.empty()) {
                Hold(held, revision);
                return;
            }
            const auto result = client_.Txn(UnchangedSince(region, revision), puts);
            if (result.Succeeded) {
                Remember(touched, result.Revision);
                for (auto& change : held) {
                    change.Revision = result.Revision;
                }
                Hold(held, result.Revision);
                return;
            }
        }
        throw ServiceError(ErrorCode::Aborted,
                           "The tree kept changing at other nodes while a "
                           "removal was registered; try again");
    }

    // The removals of connections that ended: of what lies at their paths, only what is on
    // their leases or on none goes. A value on another lease belongs to a live connection
    // that registered a removal there since (the same client back through another node, say)
    // and goes with that one. This node applies nothing itself: it hears from its watch what
    // went, as every node does.
    void RemoveOwned(const std::vector<TreeWrite>& removals,
                     const std::vector<std::uint64_t>& connections) {
        std::set<std::int64_t> owned{0};
        {
            MutexLock lock(mutex_);
            for (const auto connection : connections) {
                if (const auto lease = LeaseOfOwnerLocked(connection); lease != 0) {
                    owned.insert(lease);
                }
            }
        }
        try {
            for (const auto& removal : removals) {
                RemoveOwnedAt(ParseTreePath(removal.Path), owned);
            }
        } catch (const EtcdError& error) {
            // etcd is away: the connections' leases, no longer renewed once they are dropped,
            // run out and take their values with them; values on no lease stay.
            if (!error.Unavailable()) {
                throw;
            }
        }
    }

    void RemoveOwnedAt(const TreePath& path, const std::set<std::int64_t>& owned) {
        for (int attempt = 0; attempt < kTreeAttempts; ++attempt) {
            auto [existing, revision] = ReadRegions(SubtreeOf(path));
            std::vector<Compare> compares;
            std::vector<Operation> deletes;
            std::vector<std::string> keys;
            for (const auto& [key, kv] : existing) {
                if (owned.contains(kv.Lease)) {
                    compares.push_back({Compare::Target::ModRevision,
                                        Compare::Result::Equal,
                                        key,
                                        {},
                                        kv.ModRevision});
                    deletes.push_back(Operation::Delete(key));
                    keys.push_back(key);
                }
            }
            bool removed = true;
            for (std::size_t first = 0; first < deletes.size() && removed;
                 first += kReadsPerTransaction) {
                const auto last = std::min(deletes.size(), first + kReadsPerTransaction);
                const auto from = static_cast<std::ptrdiff_t>(first);
                const auto to = static_cast<std::ptrdiff_t>(last);
                removed = client_
                              .Txn({compares.begin() + from, compares.begin() + to},
                                   {deletes.begin() + from, deletes.begin() + to})
                              .Succeeded;
            }
            {
                MutexLock lock(mutex_);
                for (const auto& key : keys) {
                    ForgetHeldLocked(key);
                }
            }
            if (removed) {
                return;
            }
        }
        throw ServiceError(ErrorCode::Aborted,
                           "The tree kept changing at other nodes while a connection's "
                           "removals ran");
    }

    void DropConnection(std::uint64_t connection) {
        std::int64_t lease = 0;
        {
            MutexLock lock(mutex_);
            for (auto it = removalOwners_.begin(); it != removalOwners_.end();) {
                it = it->second == connection ? removalOwners_.erase(it) : std::next(it);
            }
            auto found = connections_.find(connection);
            if (found == connections_.end()) {
                return;
            }
            lease = found->second.Lost ? 0 : found->second.Lease;
            for (const auto& [key, value] : found->second.Held) {
                heldBy_.erase(key);
            }
            connections_.erase(found);
        }
        if (lease == 0) {
            return;
        }
        try {
            client_.RevokeLease(lease);
        } catch (const EtcdError& error) {
            // The removals themselves are written already; unrenewed, the lease (and whatever
            // still holds it) expires within LeaseTtl, which is all a revocation adds.
            if (!error.Unavailable()) {
                throw;
            }
        }
    }

    // Wakes the renewer for a round now rather than at its next turn.
    void RenewNow() {
        {
            MutexLock lock(mutex_);
            renewSoon_ = true;
        }
        renew_.notify_all();
    }

    void RenewLeases() {
        MutexLock lock(mutex_);
        while (!stopping_) {
            renew_.wait_for(lock.Native(), options_.LeaseTtl / 3,
                            [this]() REQUIRES(mutex_) { return stopping_ || renewSoon_; });
            if (stopping_) {
                return;
            }
            renewSoon_ = false;
            std::vector<std::int64_t> leases;
            for (const auto& [connection, entry] : connections_) {
                if (!entry.Lost) {
                    leases.push_back(entry.Lease);
                }
            }
            lock.Unlock();
            std::vector<std::int64_t> gone;
            try {
                if (leases.empty()) {
                    // A node without clients asks etcd nothing else: one small read keeps what
                    // /health says of etcd current.
                    client_.Range(options_.Prefix + "m");
                }
                gone = client_.KeepAlive(leases);
            } catch (const EtcdError&) {
                // etcd is away: the next round tries again, and a lease that ran out meanwhile
                // shows up as gone then.
            }
            lock.Lock();
            std::vector<std::uint64_t> lost;
            for (auto& [connection, entry] : connections_) {
                if (std::find(gone.begin(), gone.end(), entry.Lease) != gone.end()) {
                    entry.Lost = true;
                }
                if (entry.Lost || entry.Restoring) {
                    lost.push_back(connection);
                }
            }
            lock.Unlock();
            for (const auto connection : lost) {
                try {
                    Restore(connection);
                } catch (const std::exception&) {
                    // Still Lost: the next round tries again.
                }
            }
            lock.Lock();
        }
    }

    // A live connection whose lease etcd let run out (it was away longer than the lease):
    // a new lease, and the values it held put back where nobody wrote since, so that its
    // presence returns and its removals still run when it ends. Throws when etcd fails
    // meanwhile; the renewer's next round goes on where this one stopped.
    void Restore(std::uint64_t connection) {
        std::int64_t lease = 0;
        {
            MutexLock lock(mutex_);
            auto found = connections_.find(connection);
            if (found == connections_.end()) {
                return;
            }
            lease = found->second.Lost ? 0 : found->second.Lease;
        }
        if (lease == 0) {
            lease = client_.GrantLease(options_.LeaseTtl);
            MutexLock lock(mutex_);
            auto found = connections_.find(connection);
            if (found == connections_.end()) {
                return;  // ended meanwhile: the unused lease runs out by itself
            }
            found->second.Lease = lease;
            found->second.Lost = false;
            found->second.Restoring = true;
        }
        std::map<std::string, HeldValue> held;
        {
            MutexLock lock(mutex_);
            auto found = connections_.find(connection);
            if (found == connections_.end() || found->second.Lease != lease) {
                return;
            }
            held = found->second.Held;
        }
        for (const auto& [key, kept] : held) {
            // Not remembered as this node's own: its watch brought the expiry here too, and
            // the echo puts the value back in this node's tree.
            const auto result =
                client_.Txn({{Compare::Target::CreateRevision, Compare::Result::Equal, key, {}, 0}},
                            {Operation::Put(key, kept.Value, lease)}, {Operation::Get(key)});
            const bool ours =
                result.Succeeded || (!result.Found.empty() && !result.Found[0].empty() &&
                                     result.Found[0][0].Lease == lease);
            MutexLock lock(mutex_);
            if (!ours) {
                ForgetHeldLocked(key);  // written since by another connection: theirs now
            } else if (auto found = connections_.find(connection); found != connections_.end()) {
                if (auto value = found->second.Held.find(key); value != found->second.Held.end()) {
                    value->second.Revision = std::max(value->second.Revision, result.Revision);
                }
            }
        }
        MutexLock lock(mutex_);
        if (auto found = connections_.find(connection);
            found != connections_.end() && found->second.Lease == lease) {
            found->second.Restoring = false;
        }
    }

    struct TreeEvent {
        std::string Key;
        std::int64_t Revision = 0;
        std::optional<std::string> Value;
    };

    void Dispatch(const WatchBatch& batch) {
        StoredChanges changes;
        std::vector<TreeEvent> tree;
        for (const auto& event : batch.Events) {
            const auto& kv = event.Kv;
            if (kv.Key.starts_with(documents_)) {
                if (!event.Deleted) {
                    if (auto doc = DocumentOf(kv)) {
                        changes.Documents.push_back(std::move(*doc));
                    }
                } else if (auto gone = RemovalOf(kv)) {
                    changes.Documents.push_back(std::move(*gone));
                }
            } else if (kv.Key.starts_with(tree_) && TreePathOf(kv.Key)) {
                if (!event.Deleted) {
                    LetGoIfTakenOver(kv);
                }
                tree.push_back({kv.Key, kv.ModRevision,
                                event.Deleted ? std::nullopt : std::optional(kv.Value)});
            } else if (kv.Key.starts_with(accounts_) && !event.Deleted) {
                changes.Accounts.push_back({kv.Key.substr(accounts_.size()), kv.Value});
            }
        }
        if (!tree.empty()) {
            changes.Tree = [this, tree = std::move(tree)] { return NewsOf(tree); };
        }
        try {
            if (feed_) {
                feed_(std::move(changes));
            }
        } catch (...) {
            Applied(batch.Revision);  // passed over, as the watch goes on past it
            throw;
        }
        Applied(batch.Revision);
    }

    // A value this node holds for a connection that someone else put since, on another lease
    // or none, is theirs: a lost lease does not bring it back.
    void LetGoIfTakenOver(const KeyValue& kv) {
        MutexLock lock(mutex_);
        auto by = heldBy_.find(kv.Key);
        if (by == heldBy_.end() || LeaseOfOwnerLocked(by->second) == kv.Lease) {
            return;
        }
        const auto& held = connections_.at(by->second).Held;
        // An older put of this node's, told late, is not someone else's.
        if (auto value = held.find(kv.Key);
            value != held.end() && kv.ModRevision > value->second.Revision) {
            ForgetHeldLocked(kv.Key);
        }
    }

    void Applied(std::int64_t revision) {
        {
            MutexLock lock(appliedMutex_);
            applied_ = std::max(applied_, revision);
        }
        appliedChanged_.notify_all();
    }

    std::vector<TreeWrite> NewsOf(const std::vector<TreeEvent>& events) {
        std::vector<TreeWrite> news;
        MutexLock lock(mutex_);
        for (const auto& event : events) {
            if (auto own = ownRevisions_.find(event.Key); own != ownRevisions_.end()) {
                const auto mine = own->second;
                if (mine >= event.Revision) {
                    if (mine == event.Revision) {
                        ownRevisions_.erase(own);  // the echo: nothing of it remains to come
                    }
                    continue;
                }
                ownRevisions_.erase(own);
            }
            news.push_back({event.Key.substr(tree_.size()),
                            event.Value ? JsonOf(*event.Value) : Value(nullptr)});
        }
        return news;
    }

    // etcd dropped the revisions the watch still needed: read everything afresh. Documents
    // keep only newer versions, the tree is replaced whole.
    std::int64_t ReadAfresh() {
        auto state = Load();
        StoredChanges changes;
        changes.Documents = std::move(state.Documents);
        changes.Accounts = std::move(state.Accounts);
        changes.Tree = [this, tree = std::move(state.Tree)] {
            MutexLock lock(mutex_);
            ownRevisions_.clear();
            return std::vector<TreeWrite>{{"", tree}};
        };
        if (feed_) {
            feed_(std::move(changes));
        }
        Applied(loaded_);
        return loaded_;
    }

    EtcdStoreOptions options_;
    Client client_;
    const std::string documents_;
    const std::string tree_;
    const std::string accounts_;
    const std::string issued_;
    const std::string mark_;
    std::int64_t loaded_ = 0;
    ChangeFeed feed_;

    Mutex mutex_;
    std::unordered_map<std::string, std::int64_t> ownRevisions_ GUARDED_BY(mutex_);
    std::unordered_map<std::uint64_t, LeasedConnection> connections_ GUARDED_BY(mutex_);
    // Key -> the connection in whose Held it is.
    std::unordered_map<std::string, std::uint64_t> heldBy_ GUARDED_BY(mutex_);
    bool renewSoon_ GUARDED_BY(mutex_) = false;
    // Path of a registered removal -> the connection that registered it last.
    std::map<std::string, std::uint64_t> removalOwners_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::condition_variable renew_;
    std::thread renewer_;

    // The last revision the watch applied here.
    Mutex appliedMutex_;
    std::condition_variable appliedChanged_;
    std::int64_t applied_ GUARDED_BY(appliedMutex_) = 0;

    std::unique_ptr<Watch> watch_;
};

}  // namespace

std::unique_ptr<Storage> MakeEtcdStorage(EtcdStoreOptions options) {
    return std::make_unique<EtcdStorage>(std::move(options));
}

}  // namespace valskarn::server::etcd
