/*
 * Resolves slash paths in two ways: inside a JSON value already held by a snapshot, and as
 * normalised addresses handed to the database. Snapshots answer from their own copy of the value
 * without calling the database. References, queries and on-disconnect handles keep a shared
 * database pointer and a path, and forward each operation with them.
 */
#include "platform/RealtimeDb.hpp"

namespace valskarn::platform {

namespace {

// Walks down from root one segment at a time, skipping empty ones, so an empty path gives root
// itself. A missing key, or a step into something that is not an object, gives null. The result
// points into root and must not outlive it.
const Value* FindPath(const Value& root, std::string_view path) {
    const Value* at = &root;
    std::size_t start = 0;
    while (start < path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const auto segment = path.substr(start, end - start);
        if (!segment.empty()) {
            const auto* object = at->if_object();
            if (object == nullptr) {
                return nullptr;
            }
            auto found = object->find(segment);
            if (found == object->end()) {
                return nullptr;
            }
            at = &found->value();
        }
        start = end + 1;
    }
    return at;
}

}  // namespace

std::string JoinPath(std::string_view parent, std::string_view child) {
    std::string out;
    auto append = [&](std::string_view part) {
        std::size_t start = 0;
        // With <= an empty last piece is visited too, and start never passes the size when substr
        // is called. For "a/" start goes 0, 2, 3: "a" is added, the empty piece is skipped, and
        // the loop ends.
        while (start <= part.size()) {
            auto end = part.find('/', start);
            if (end == std::string_view::npos) {
                end = part.size();
            }
            const auto segment = part.substr(start, end - start);
            if (!segment.empty()) {
                if (!out.empty()) {
                    out += '/';
                }
                out += segment;
            }
            start = end + 1;
        }
    };
    append(parent);
    append(child);
    return out;
}

std::size_t DataSnapshot::ChildrenCount() const {
    if (const auto* object = value_.if_object()) {
        return object->size();
    }
    if (const auto* array = value_.if_array()) {
        return array->size();
    }
    return 0;
}

// A stored null counts as absent, the same rule as Exists.
bool DataSnapshot::HasChild(std::string_view path) const {
    const Value* found = FindPath(value_, path);
    return found != nullptr && !found->is_null();
}

// A path that leads nowhere still gives a snapshot, with a null value and the key asked for.
// Normalising first keeps a trailing slash out of the key: "players/u1/" becomes "players/u1",
// whose key is "u1".
DataSnapshot DataSnapshot::Child(std::string_view path) const {
    const Value* found = FindPath(value_, path);
    const auto joined = JoinPath("", path);
    const auto slash = joined.rfind('/');
    std::string key = slash == std::string::npos ? joined : joined.substr(slash + 1);
    return DataSnapshot(std::move(key), found ? *found : Value(nullptr));
}

std::vector<DataSnapshot> DataSnapshot::Children() const {
    std::vector<DataSnapshot> children;
    if (const auto* object = value_.if_object()) {
        for (const auto& entry : *object) {
            children.emplace_back(std::string(entry.key()), entry.value());
        }
    }
    return children;
}

std::string DataSnapshot::GetRawJsonValue() const {
    return boost::json::serialize(value_);
}

// The kind is tested first because get_bool requires a boolean; a number or text gives false.
bool DataSnapshot::ValueAsBool() const {
    return value_.is_bool() && value_.get_bool();
}

std::size_t MutableData::ChildrenCount() const {
    return DataSnapshot("", Data).ChildrenCount();
}

Task<void> OnDisconnect::RemoveValue() const {
    return db_->OnDisconnectRemove(path_);
}

ListenerRegistration RealtimeQuery::AddChildAddedListener(ChildAddedHandler handler) const {
    return db_->ListenChildAdded(path_, limit_, std::move(handler));
}

// Relies on a path without a trailing slash: "room/ABC" gives "ABC".
std::string DatabaseReference::Key() const {
    const auto slash = path_.rfind('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

DatabaseReference DatabaseReference::Child(std::string_view path) const {
    return {db_, JoinPath(path_, path)};
}

Task<void> DatabaseReference::SetValueAsync(Value value) const {
    return db_->Set(path_, std::move(value));
}

Task<void> DatabaseReference::UpdateChildrenAsync(Object children) const {
    return db_->Update(path_, std::move(children));
}

Task<void> DatabaseReference::RemoveValueAsync() const {
    return db_->Remove(path_);
}

// Only makes the address; nothing is stored there until a value is set.
DatabaseReference DatabaseReference::Push() const {
    return Child(db_->NewPushKey());
}

Task<DataSnapshot> DatabaseReference::GetValueAsync() const {
    return db_->Get(path_);
}

void DatabaseReference::KeepSynced(bool keep) const {
    db_->KeepSynced(path_, keep);
}

Task<DataSnapshot> DatabaseReference::RunTransaction(TransactionHandler handler) const {
    return db_->Transaction(path_, std::move(handler));
}

ListenerRegistration DatabaseReference::AddValueListener(ValueHandler handler) const {
    return db_->ListenValue(path_, std::move(handler));
}

DatabaseReference RealtimeDb::GetReference(std::string_view path) {
    return {shared_from_this(), JoinPath("", path)};
}

}  // namespace valskarn::platform
