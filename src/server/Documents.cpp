#include "server/Documents.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "protocol/ServiceError.hpp"

namespace valskarn::server {

using protocol::BadRequest;
using protocol::ErrorCode;
using protocol::ServiceError;

namespace {

std::string Address(const std::string& collection, const std::string& id) {
    return collection + "/" + id;
}

// Sets `value` at `path`, making the maps on the way; a null on the way becomes a map.
Value& FieldSlot(Object& data, const FieldPath& path, const std::string& address) {
    Object* at = &data;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        auto& step = (*at)[path[i]];
        if (step.is_null()) {
            step = Object();
        }
        if (!step.is_object()) {
            FieldPath prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            throw BadRequest("Cannot write " + DottedString(path) + " of " + address + ": " +
                             DottedString(prefix) + " holds a value that is not a map");
        }
        at = &step.get_object();
    }
    return (*at)[path.back()];
}

// Exact, or refused: a wrapped counter would be stored as if the client had asked for it.
Value IncrementedInteger(const Value& current, std::int64_t by, const FieldPath& path,
                         const std::string& address) {
    __extension__ typedef __int128 Wide;
    const Wide sum = (current.is_int64() ? static_cast<Wide>(current.get_int64())
                                         : static_cast<Wide>(current.get_uint64())) +
                     by;
    if (sum >= std::numeric_limits<std::int64_t>::min() &&
        sum <= std::numeric_limits<std::int64_t>::max()) {
        return static_cast<std::int64_t>(sum);
    }
    throw BadRequest("Cannot increment " + DottedString(path) + " of " + address +
                     ": the result is outside the signed 64-bit integer range");
}

void ApplyField(Object& data, const FieldWrite& field, const std::string& address) {
    Value& slot = FieldSlot(data, field.Path, address);
    if (!field.IsIncrement) {
        slot = field.Plain;
        return;
    }
    if (slot.is_null()) {
        slot = field.IncrementBy;
    } else if (slot.is_int64() || slot.is_uint64()) {
        slot = IncrementedInteger(slot, field.IncrementBy, field.Path, address);
    } else if (slot.is_double()) {
        slot = slot.get_double() + static_cast<double>(field.IncrementBy);
    } else {
        throw BadRequest("Cannot increment " + DottedString(field.Path) + " of " + address +
                         ": it holds a value that is not a number");
    }
}

}  // namespace

const std::string& ViewEncodings::EncodedFor(
    const Object& view, const std::function<std::string(const Object&)>& encode) {
    std::lock_guard lock(mutex_);
    for (const auto& [made, text] : made_) {
        if (made == view) {
            return text;
        }
    }
    return made_.emplace_back(view, encode(view)).second;
}

DocumentTable::DocumentTable(Storage& storage, std::size_t maxDocumentBytes)
    : storage_(storage), maxDocumentBytes_(maxDocumentBytes) {}

void DocumentTable::Load(std::vector<StoredDocument> documents) {
    std::unique_lock lock(entriesMutex_);
    for (auto& doc : documents) {
        auto entry = std::make_shared<Entry>();
        entry->Durable =
            std::make_shared<const Stored>(Stored{doc.Version, true, std::move(doc.Data)});
        entries_[{doc.Collection, doc.Id}] = std::move(entry);
    }
}

std::shared_ptr<DocumentTable::Entry> DocumentTable::Find(const Key& key) const {
    std::shared_lock lock(entriesMutex_);
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second;
}

std::shared_ptr<DocumentTable::Entry> DocumentTable::FindOrAdd(const Key& key) {
    if (auto entry = Find(key)) {
        return entry;
    }
    std::unique_lock lock(entriesMutex_);
    auto& slot = entries_[key];
    if (!slot) {
        slot = std::make_shared<Entry>();
    }
    return slot;
}

void DocumentTable::ForgetUnused(const Key& key) {
    std::unique_lock lock(entriesMutex_);
    auto found = entries_.find(key);
    // Every other holder got its pointer under this lock: alone now, it stays alone.
    if (found == entries_.end() || found->second.use_count() != 1) {
        return;
    }
    const auto& entry = *found->second;
    if (entry.Durable->Version == 0 && entry.Observers.empty()) {
        entries_.erase(found);
    }
}

std::size_t DocumentTable::TrackedCount() const {
    std::shared_lock lock(entriesMutex_);
    return entries_.size();
}

std::shared_ptr<const DocumentTable::Stored> DocumentTable::DurableOf(const Entry& entry) {
    std::lock_guard lock(entry.Read);
    return entry.Durable;
}

DocumentState DocumentTable::StateOf(const Key& key, const Stored& stored) {
    DocumentState state;
    state.Collection = key.first;
    state.Id = key.second;
    state.Exists = stored.Exists;
    state.Version = stored.Version;
    state.Data = stored.Data;
    return state;
}

DocumentState DocumentTable::Get(const std::string& collection, const std::string& id) const {
    CheckCollectionName(collection);
    CheckDocumentId(id);
    const Key key{collection, id};
    const auto entry = Find(key);
    return StateOf(key, entry ? *DurableOf(*entry) : Stored{});
}

void DocumentTable::SetWriteCheck(DocumentWriteCheck check) {
    std::lock_guard lock(hooksMutex_);
    check_ = check ? std::make_shared<const DocumentWriteCheck>(std::move(check)) : nullptr;
}

void DocumentTable::SetWriteLens(WriteLens lens) {
    std::lock_guard lock(hooksMutex_);
    lens_ = lens.Shown && lens.Merge ? std::make_shared<const WriteLens>(std::move(lens)) : nullptr;
}

void DocumentTable::SetWriteAdmission(WriteAdmission admission) {
    std::lock_guard lock(hooksMutex_);
    admission_ = admission ? std::make_shared<const WriteAdmission>(std::move(admission)) : nullptr;
}

bool DocumentTable::Commit(const std::vector<ReadPrecondition>& reads,
                           const std::vector<DocumentWrite>& writes, const Writer* writer) {
    if (writer != nullptr) {
        std::shared_ptr<const WriteAdmission> admission;
        {
            std::lock_guard lock(hooksMutex_);
            admission = admission_;
        }
        if (admission) {
            (*admission)(writer->UserId);
        }
    }
    Locked entries;
    for (const auto& read : reads) {
        CheckCollectionName(read.Collection);
        CheckDocumentId(read.Id);
        entries.emplace(Key{read.Collection, read.Id}, nullptr);
    }
    // Contending writers that lost already learn it here, all at once, instead of queueing
    // one by one for the commit locks.
    for (const auto& read : reads) {
        if (!MayStillHold(read)) {
            return false;
        }
    }
    for (const auto& write : writes) {
        CheckCollectionName(write.Collection);
        CheckDocumentId(write.Id);
        entries.emplace(Key{write.Collection, write.Id}, nullptr);
    }
    std::vector<Key> keys;
    for (const auto& [key, entry] : entries) {
        keys.push_back(key);
    }
    std::vector<std::unique_lock<std::mutex>> locks;
    // However the commit ends: unlocked, let go of, and forgotten if never written.
    struct Forget {
        DocumentTable& table;
        const std::vector<Key>& keys;
        Locked& entries;
        std::vector<std::unique_lock<std::mutex>>& locks;
        ~Forget() {
            locks.clear();
            entries.clear();
            for (const auto& key : keys) {
                table.ForgetUnused(key);
            }
        }
    } forget{*this, keys, entries, locks};
    // Taken in key order, so two commits over the same documents never wait on each other.
    locks.reserve(entries.size());
    for (auto& [key, entry] : entries) {
        entry = FindOrAdd(key);
        locks.emplace_back(entry->Commit);
    }
    return CommitLocked(entries, reads, writes, writer);
}

bool DocumentTable::MayStillHold(const ReadPrecondition& read) const {
    const auto entry = Find({read.Collection, read.Id});
    if (!entry) {
        return read.Version == 0;
    }
    std::unique_lock lock(entry->Read);
    entry->Settled.wait(lock, [&] {
        return entry->Durable->Version != read.Version || entry->Writing.load() == 0;
    });
    return entry->Durable->Version == read.Version;
}

void DocumentTable::ApplyWrite(const DocumentWrite& write, Stored& target) const {
    const auto address = Address(write.Collection, write.Id);
    if (write.Action == DocumentWrite::Kind::Set) {
        target.Data = write.Data;
        target.Exists = true;
        return;
    }
    if (!target.Exists) {
        throw ServiceError(ErrorCode::NotFound,
                           "Cannot update " + address + ": the document does not exist");
    }
    for (const auto& field : write.Fields) {
        ApplyField(target.Data, field, address);
    }
}

bool DocumentTable::CommitLocked(const Locked& entries, const std::vector<ReadPrecondition>& reads,
                                 const std::vector<DocumentWrite>& writes, const Writer* writer) {
    // While the commit locks are held nothing else changes these, so they are the latest.
    std::map<Key, std::shared_ptr<const Stored>> current;
    for (const auto& [key, entry] : entries) {
        current.emplace(key, DurableOf(*entry));
    }
    for (const auto& read : reads) {
        if (current.at({read.Collection, read.Id})->Version != read.Version) {
            return false;
        }
    }
    // Work on copies so that a refused write leaves the store untouched. A client's writes
    // apply to what it was shown.
    std::shared_ptr<const WriteLens> lens;
    if (writer != nullptr) {
        std::lock_guard lock(hooksMutex_);
        lens = lens_;
    }
    std::map<Key, Stored> changed;
    std::map<Key, Object> shown;
    for (const auto& write : writes) {
        const Key key{write.Collection, write.Id};
        auto slot = changed.find(key);
        if (slot == changed.end()) {
            slot = changed.emplace(key, *current.at(key)).first;
            if (lens && slot->second.Exists) {
                slot->second.Data = lens->Shown(*writer, StateOf(key, *current.at(key)));
                shown.emplace(key, slot->second.Data);
            }
        }
        ApplyWrite(write, slot->second);
    }
    for (auto& [key, seen] : shown) {
        auto& doc = changed.at(key);
        doc.Data = lens->Merge(*writer, StateOf(key, *current.at(key)), seen, std::move(doc.Data));
    }
    for (auto it = changed.begin(); it != changed.end();) {
        const auto& before = *current.at(it->first);
        const bool unchanged = before.Exists && it->second.Exists && before.Data == it->second.Data;
        it = unchanged ? changed.erase(it) : std::next(it);
    }
    if (changed.empty()) {
        return true;
    }
    std::shared_ptr<const DocumentWriteCheck> check;
    if (writer != nullptr) {
        std::lock_guard lock(hooksMutex_);
        check = check_;
    }
    StorageBatch batch;
    for (auto& [key, doc] : changed) {
        if (check) {
            const auto& stored = *current.at(key);
            const auto before = stored.Exists ? std::optional<Object>(stored.Data) : std::nullopt;
            (*check)(*writer, key.first, key.second, before, doc.Data);
        }
        // Measured after the check, which may stamp fields; the text is what gets stored.
        auto encoded = boost::json::serialize(doc.Data);
        if (encoded.size() > maxDocumentBytes_) {
            throw ServiceError(ErrorCode::TooLarge,
                               "Document " + Address(key.first, key.second) + " would exceed " +
                                   std::to_string(maxDocumentBytes_) + " bytes");
        }
        batch.Documents.push_back(
            {key.first, key.second, doc.Version + 1, std::move(doc.Data), std::move(encoded)});
    }
    // Marks the versions being written, so that commits over what they replace wait for them
    // to settle rather than for the commit locks; cleared however this ends.
    std::vector<Entry*> writing;
    for (const auto& doc : batch.Documents) {
        auto* entry = entries.at({doc.Collection, doc.Id}).get();
        entry->Writing = doc.Version;
        writing.push_back(entry);
    }
    struct Settle {
        std::vector<Entry*>& entries;
        ~Settle() {
            for (auto* entry : entries) {
                entry->Writing = 0;
                std::lock_guard lock(entry->Read);
                entry->Settled.notify_all();
            }
        }
    } settle{writing};
    for (const auto& [key, stored] : current) {
        batch.Reads.push_back({key.first, key.second, stored->Version});
    }
    try {
        // A shared store numbers the versions itself; they still only grow.
        if (const auto version = storage_.Commit(batch); version != 0) {
            for (auto& written : batch.Documents) {
                written.Version = version;
            }
        }
    } catch (const StorageConflict&) {
        return false;  // another node moved a document on
    }
    for (auto& written : batch.Documents) {
        const Key key{std::move(written.Collection), std::move(written.Id)};
        Deliver(
            key, *entries.at(key),
            std::make_shared<const Stored>(Stored{written.Version, true, std::move(written.Data)}));
    }
    return true;
}

void DocumentTable::Replicate(std::vector<StoredDocument> documents) {
    for (auto& doc : documents) {
        Key key{std::move(doc.Collection), std::move(doc.Id)};
        auto entry = FindOrAdd(key);
        Deliver(key, *entry,
                std::make_shared<const Stored>(Stored{doc.Version, true, std::move(doc.Data)}));
    }
}

void DocumentTable::Deliver(const Key& key, Entry& entry, std::shared_ptr<const Stored> stored) {
    std::lock_guard delivery(entry.Delivery);
    // A version arrives twice when a shared store echoes this node's own commit back.
    if (stored->Version <= entry.Durable->Version) {
        return;
    }
    {
        std::lock_guard read(entry.Read);
        entry.Durable = stored;
        entry.Settled.notify_all();
    }
    if (entry.Observers.empty()) {
        return;
    }
    auto state = StateOf(key, *stored);
    state.Encodings = std::make_shared<ViewEncodings>();
    for (auto& [id, observer] : entry.Observers) {
        observer(state);
    }
}

void DocumentTable::Modify(
    const std::string& collection, const std::string& id,
    const std::function<std::vector<DocumentWrite>(const DocumentState&)>& decide) {
    CheckCollectionName(collection);
    CheckDocumentId(id);
    const Key key{collection, id};
    auto entry = FindOrAdd(key);
    std::lock_guard lock(entry->Commit);
    // Only a store shared with other nodes refuses: decide again once their version is here.
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        const auto state = StateOf(key, *DurableOf(*entry));
        const auto writes = decide(state);
        for (const auto& write : writes) {
            if (write.Collection != collection || write.Id != id) {
                // Its lock is not held, and taking it now could deadlock with a commit.
                throw std::logic_error("Modify writes only the document it read");
            }
        }
        if (CommitLocked({{key, entry}}, {{collection, id, state.Version}}, writes, nullptr)) {
            return;
        }
        if (attempt == kAttempts) {
            throw ServiceError(ErrorCode::Aborted, Address(collection, id) +
                                                       " kept changing at another node; try again");
        }
        std::unique_lock read(entry->Read);
        entry->Settled.wait_for(read, std::chrono::milliseconds(200),
                                [&] { return entry->Durable->Version != state.Version; });
    }
}

std::vector<DocumentState> DocumentTable::Query(const DocumentQuery& query) const {
    CheckCollectionName(query.Collection);
    if (query.LimitToLast && *query.LimitToLast < 0) {
        throw BadRequest("A query's limit cannot be negative");
    }
    std::vector<std::pair<Key, std::shared_ptr<const Stored>>> found;
    {
        std::shared_lock lock(entriesMutex_);
        auto it = entries_.lower_bound({query.Collection, std::string()});
        for (; it != entries_.end() && it->first.first == query.Collection; ++it) {
            found.emplace_back(it->first, DurableOf(*it->second));
        }
    }
    std::vector<DocumentState> matches;
    for (const auto& [key, stored] : found) {
        if (!stored->Exists) {
            continue;
        }
        const auto& data = stored->Data;
        if (query.Filter) {
            const Value* field = FindField(data, query.Filter->first);
            if (field == nullptr || CompareValues(*field, query.Filter->second) != 0) {
                continue;
            }
        }
        // Ordering by a field leaves out the documents that lack it.
        if (query.OrderBy && FindField(data, *query.OrderBy) == nullptr) {
            continue;
        }
        matches.push_back(StateOf(key, *stored));
    }
    if (query.OrderBy) {
        const auto& path = *query.OrderBy;
        std::stable_sort(matches.begin(), matches.end(), [&](const auto& a, const auto& b) {
            return CompareValues(*FindField(a.Data, path), *FindField(b.Data, path)) < 0;
        });
    }
    if (query.LimitToLast && matches.size() > static_cast<std::size_t>(*query.LimitToLast)) {
        matches.erase(matches.begin(),
                      matches.end() - static_cast<std::ptrdiff_t>(*query.LimitToLast));
    }
    return matches;
}

SubscriptionId DocumentTable::Subscribe(const std::string& collection, const std::string& id,
                                        DocumentObserver observer) {
    CheckCollectionName(collection);
    CheckDocumentId(id);
    const Key key{collection, id};
    auto entry = FindOrAdd(key);
    SubscriptionId subscription = 0;
    {
        std::unique_lock lock(entriesMutex_);
        subscription = nextSubscription_++;
        subscriptionKeys_.emplace(subscription, key);
    }
    std::lock_guard delivery(entry->Delivery);
    auto state = StateOf(key, *DurableOf(*entry));
    state.Encodings = std::make_shared<ViewEncodings>();
    observer(state);
    entry->Observers.emplace(subscription, std::move(observer));
    return subscription;
}

void DocumentTable::Unsubscribe(SubscriptionId id) {
    std::shared_ptr<Entry> entry;
    Key key;
    {
        std::unique_lock lock(entriesMutex_);
        auto found = subscriptionKeys_.find(id);
        if (found == subscriptionKeys_.end()) {
            return;
        }
        key = found->second;
        auto watched = entries_.find(found->second);
        if (watched != entries_.end()) {
            entry = watched->second;
        }
        subscriptionKeys_.erase(found);
    }
    if (entry) {
        {
            std::lock_guard delivery(entry->Delivery);
            entry->Observers.erase(id);
        }
        entry.reset();
        ForgetUnused(key);
    }
}

}  // namespace valskarn::server
