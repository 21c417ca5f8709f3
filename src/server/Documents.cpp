#include "server/Documents.hpp"

#include <algorithm>
#include <limits>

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

DocumentTable::DocumentTable(Storage& storage, std::size_t maxDocumentBytes)
    : storage_(storage), maxDocumentBytes_(maxDocumentBytes) {}

void DocumentTable::Load(std::vector<StoredDocument> documents) {
    std::lock_guard lock(mutex_);
    for (auto& doc : documents) {
        documents_[{doc.Collection, doc.Id}] = Stored{doc.Version, true, std::move(doc.Data)};
    }
}

DocumentState DocumentTable::StateOf(const Key& key) const {
    DocumentState state;
    state.Collection = key.first;
    state.Id = key.second;
    auto found = documents_.find(key);
    if (found != documents_.end()) {
        state.Exists = found->second.Exists;
        state.Version = found->second.Version;
        state.Data = found->second.Data;
    }
    return state;
}

DocumentState DocumentTable::Get(const std::string& collection, const std::string& id) const {
    CheckCollectionName(collection);
    CheckDocumentId(id);
    std::lock_guard lock(mutex_);
    return StateOf({collection, id});
}

void DocumentTable::SetWriteCheck(DocumentWriteCheck check) {
    std::lock_guard lock(mutex_);
    check_ = std::move(check);
}

void DocumentTable::SetWriteLens(WriteLens lens) {
    std::lock_guard lock(mutex_);
    lens_ = std::move(lens);
}

void DocumentTable::SetWriteAdmission(WriteAdmission admission) {
    std::lock_guard lock(mutex_);
    admission_ = std::move(admission);
}

bool DocumentTable::Commit(const std::vector<ReadPrecondition>& reads,
                           const std::vector<DocumentWrite>& writes, const Writer* writer) {
    if (writer != nullptr) {
        WriteAdmission admission;
        {
            std::lock_guard lock(mutex_);
            admission = admission_;
        }
        if (admission) {
            admission(writer->UserId);
        }
    }
    for (const auto& read : reads) {
        CheckCollectionName(read.Collection);
        CheckDocumentId(read.Id);
    }
    for (const auto& write : writes) {
        CheckCollectionName(write.Collection);
        CheckDocumentId(write.Id);
    }
    std::lock_guard lock(mutex_);
    return CommitLocked(reads, writes, writer);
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

bool DocumentTable::CommitLocked(const std::vector<ReadPrecondition>& reads,
                                 const std::vector<DocumentWrite>& writes, const Writer* writer) {
    for (const auto& read : reads) {
        auto found = documents_.find({read.Collection, read.Id});
        const std::int64_t current = found == documents_.end() ? 0 : found->second.Version;
        if (current != read.Version) {
            return false;
        }
    }
    // Work on copies so that a refused write leaves the store untouched. A client's writes
    // apply to what it was shown.
    const bool throughLens = writer != nullptr && lens_.Shown && lens_.Merge;
    std::map<Key, Stored> changed;
    std::map<Key, Object> shown;
    for (const auto& write : writes) {
        const Key key{write.Collection, write.Id};
        auto slot = changed.find(key);
        if (slot == changed.end()) {
            auto existing = documents_.find(key);
            slot = changed.emplace(key, existing == documents_.end() ? Stored{} : existing->second)
                       .first;
            if (throughLens && slot->second.Exists) {
                slot->second.Data = lens_.Shown(*writer, StateOf(key));
                shown.emplace(key, slot->second.Data);
            }
        }
        ApplyWrite(write, slot->second);
    }
    for (auto& [key, seen] : shown) {
        auto& doc = changed.at(key);
        doc.Data = lens_.Merge(*writer, StateOf(key), seen, std::move(doc.Data));
    }
    StorageBatch batch;
    for (auto it = changed.begin(); it != changed.end();) {
        auto existing = documents_.find(it->first);
        const bool unchanged = existing != documents_.end() && existing->second.Exists &&
                               it->second.Exists && existing->second.Data == it->second.Data;
        it = unchanged ? changed.erase(it) : std::next(it);
    }
    for (auto& [key, doc] : changed) {
        if (SerializedSize(doc.Data) > maxDocumentBytes_) {
            throw ServiceError(ErrorCode::TooLarge,
                               "Document " + Address(key.first, key.second) + " would exceed " +
                                   std::to_string(maxDocumentBytes_) + " bytes");
        }
        if (writer != nullptr && check_) {
            auto stored = documents_.find(key);
            std::optional<Object> before;
            if (stored != documents_.end() && stored->second.Exists) {
                before = stored->second.Data;
            }
            check_(*writer, key.first, key.second, before, doc.Data);
        }
        doc.Version += 1;
        batch.Documents.push_back({key.first, key.second, doc.Version, doc.Data});
    }
    if (!batch.Empty()) {
        storage_.Apply(batch);
    }
    for (auto& [key, doc] : changed) {
        documents_[key] = std::move(doc);
        auto watchers = observers_.find(key);
        if (watchers != observers_.end()) {
            const auto state = StateOf(key);
            for (auto& [id, observer] : watchers->second) {
                observer(state);
            }
        }
    }
    return true;
}

void DocumentTable::Modify(
    const std::string& collection, const std::string& id,
    const std::function<std::vector<DocumentWrite>(const DocumentState&)>& decide) {
    CheckCollectionName(collection);
    CheckDocumentId(id);
    std::lock_guard lock(mutex_);
    const auto state = StateOf({collection, id});
    const auto writes = decide(state);
    CommitLocked({{collection, id, state.Version}}, writes, nullptr);
}

std::vector<DocumentState> DocumentTable::Query(const DocumentQuery& query) const {
    CheckCollectionName(query.Collection);
    if (query.LimitToLast && *query.LimitToLast < 0) {
        throw BadRequest("A query's limit cannot be negative");
    }
    std::vector<DocumentState> matches;
    {
        std::lock_guard lock(mutex_);
        auto it = documents_.lower_bound({query.Collection, std::string()});
        for (; it != documents_.end() && it->first.first == query.Collection; ++it) {
            if (!it->second.Exists) {
                continue;
            }
            const auto& data = it->second.Data;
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
            matches.push_back(StateOf(it->first));
        }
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
    std::lock_guard lock(mutex_);
    const SubscriptionId subscription = nextSubscription_++;
    const Key key{collection, id};
    observer(StateOf(key));
    observers_[key].emplace(subscription, std::move(observer));
    subscriptionKeys_.emplace(subscription, key);
    return subscription;
}

void DocumentTable::Unsubscribe(SubscriptionId id) {
    std::lock_guard lock(mutex_);
    auto found = subscriptionKeys_.find(id);
    if (found == subscriptionKeys_.end()) {
        return;
    }
    auto watchers = observers_.find(found->second);
    if (watchers != observers_.end()) {
        watchers->second.erase(id);
        if (watchers->second.empty()) {
            observers_.erase(watchers);
        }
    }
    subscriptionKeys_.erase(found);
}

}  // namespace valskarn::server
