/*
 * Turns calls on document references and queries into calls on the store each one holds, passing
 * itself as the address or the query description. Nothing is checked here, so a
 * default-constructed reference or query, whose store is null, must not run an operation.
 */
#include "platform/DocumentStore.hpp"

#include "model/RoomJson.hpp"

namespace valskarn::platform {

model::Room DocumentSnapshot::ToRoom() const {
    return model::RoomFromJson(Data);
}

Task<DocumentSnapshot> DocumentReference::GetSnapshotAsync() const {
    return store_->Get(*this);
}

Task<void> DocumentReference::SetAsync(Object data) const {
    return store_->Set(*this, std::move(data));
}

Task<void> DocumentReference::UpdateAsync(std::string path, FieldValue value) const {
    FieldUpdates updates;
    updates.emplace_back(std::move(path), std::move(value));
    return store_->Update(*this, std::move(updates));
}

Task<void> DocumentReference::UpdateAsync(FieldUpdates updates) const {
    return store_->Update(*this, std::move(updates));
}

ListenerRegistration DocumentReference::Listen(SnapshotHandler onSnapshot,
                                               ErrorHandler onError) const {
    return store_->Listen(*this, std::move(onSnapshot), std::move(onError));
}

// Works on a copy, so the query it is called on stays as it was. There is room for one filter: a
// second call replaces the first.
Query Query::WhereEqualTo(std::string path, Value value) const {
    Query q = *this;
    q.filter_.emplace(std::move(path), std::move(value));
    return q;
}

Query Query::OrderBy(std::string path) const {
    Query q = *this;
    q.orderBy_ = std::move(path);
    return q;
}

Query Query::LimitToLast(std::int32_t count) const {
    Query q = *this;
    q.limitToLast_ = count;
    return q;
}

Task<std::vector<DocumentSnapshot>> Query::GetSnapshotAsync() const {
    return store_->RunQuery(*this);
}

}  // namespace valskarn::platform
