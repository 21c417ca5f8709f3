#pragma once
// The hosted realtime tree database: a JSON tree addressed by slash paths, with listeners, push
// keys, on-disconnect removals and the connection flag (protocol::tree::Connected).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Task.hpp"
#include "platform/Values.hpp"

namespace valskarn::platform {

class RealtimeDb;

// The value at a location at one moment; a null value means nothing is there.
class DataSnapshot {
public:
    DataSnapshot() = default;
    DataSnapshot(std::string key, Value value) : key_(std::move(key)), value_(std::move(value)) {}

    const std::string& Key() const { return key_; }
    const Value& GetValue() const { return value_; }
    bool Exists() const { return !value_.is_null(); }
    std::size_t ChildrenCount() const;
    bool HasChild(std::string_view path) const;
    DataSnapshot Child(std::string_view path) const;
    std::vector<DataSnapshot> Children() const;
    // The value as JSON text ("null" when nothing is there).
    std::string GetRawJsonValue() const;
    // True only for a stored boolean true.
    bool ValueAsBool() const;

private:
    std::string key_;
    Value value_;
};

struct DatabaseError {
    std::string Message;
};

// A value listener's call: a snapshot, or an error with a message.
struct ValueChangedEvent {
    std::optional<DataSnapshot> Snapshot;
    std::optional<DatabaseError> Error;
};
struct ChildAddedEvent {
    std::optional<DataSnapshot> Snapshot;
    std::optional<DatabaseError> Error;
};
using ValueHandler = std::function<void(const ValueChangedEvent&)>;
using ChildAddedHandler = std::function<void(const ChildAddedEvent&)>;

// What a realtime transaction's handler sees and may change.
struct MutableData {
    Value Data;
    std::size_t ChildrenCount() const;
};
struct TransactionResult {
    bool Abort = false;
    static TransactionResult Success() { return {false}; }
    static TransactionResult Aborted() { return {true}; }
};
using TransactionHandler = std::function<TransactionResult(MutableData&)>;

class DatabaseReference;

class OnDisconnect {
public:
    OnDisconnect(std::shared_ptr<RealtimeDb> db, std::string path)
        : db_(std::move(db)), path_(std::move(path)) {}
    // The server removes the value when this client's connection ends.
    Task<void> RemoveValue() const;

private:
    std::shared_ptr<RealtimeDb> db_;
    std::string path_;
};

// The last N children of a location, ordered by key.
class RealtimeQuery {
public:
    RealtimeQuery(std::shared_ptr<RealtimeDb> db, std::string path, std::int32_t limitToLast)
        : db_(std::move(db)), path_(std::move(path)), limit_(limitToLast) {}
    // One call per child in the window, then one per child added later; on the main thread.
    ListenerRegistration AddChildAddedListener(ChildAddedHandler handler) const;

private:
    std::shared_ptr<RealtimeDb> db_;
    std::string path_;
    std::int32_t limit_;
};

// A location in the tree. A cheap value; no I/O until an operation is called. Paths have no
// leading or trailing slash; the root's path is empty.
class DatabaseReference {
public:
    DatabaseReference() = default;
    DatabaseReference(std::shared_ptr<RealtimeDb> db, std::string path)
        : db_(std::move(db)), path_(std::move(path)) {}

    const std::string& Path() const { return path_; }
    // The last segment of the path; empty for the root.
    std::string Key() const;
    DatabaseReference Child(std::string_view path) const;
    DatabaseReference Root() const { return {db_, ""}; }
    bool IsValid() const { return db_ != nullptr; }

    Task<void> SetValueAsync(Value value) const;
    Task<void> UpdateChildrenAsync(Object children) const;
    Task<void> RemoveValueAsync() const;
    // A new child with a fresh push key (made on the client; unique, ascending by creation).
    DatabaseReference Push() const;
    OnDisconnect GetOnDisconnect() const { return {db_, path_}; }
    Task<DataSnapshot> GetValueAsync() const;
    void KeepSynced(bool keep) const;
    // Runs `handler` on the current value and writes what it leaves unless it aborts or leaves
    // the data unchanged; completes with the value after the transaction.
    Task<DataSnapshot> RunTransaction(TransactionHandler handler) const;
    // The current value at once, then after every change in the subtree; on the main thread.
    ListenerRegistration AddValueListener(ValueHandler handler) const;
    RealtimeQuery LimitToLast(std::int32_t count) const { return {db_, path_, count}; }

private:
    std::shared_ptr<RealtimeDb> db_;
    std::string path_;
};

class RealtimeDb : public std::enable_shared_from_this<RealtimeDb> {
public:
    virtual ~RealtimeDb() = default;

    DatabaseReference RootReference() { return {shared_from_this(), ""}; }
    DatabaseReference GetReference(std::string_view path);

    // Ends the connection (the server runs this client's on-disconnect removals) / makes it again.
    virtual void GoOffline() = 0;
    virtual void GoOnline() = 0;

    virtual Task<void> Set(const std::string& path, Value value) = 0;
    virtual Task<void> Update(const std::string& path, Object children) = 0;
    virtual Task<void> Remove(const std::string& path) = 0;
    virtual std::string NewPushKey() = 0;
    virtual Task<void> OnDisconnectRemove(const std::string& path) = 0;
    virtual Task<DataSnapshot> Get(const std::string& path) = 0;
    virtual void KeepSynced(const std::string& path, bool keep) = 0;
    virtual Task<DataSnapshot> Transaction(const std::string& path, TransactionHandler handler) = 0;
    virtual ListenerRegistration ListenValue(const std::string& path, ValueHandler handler) = 0;
    virtual ListenerRegistration ListenChildAdded(const std::string& path, std::int32_t limitToLast,
                                                  ChildAddedHandler handler) = 0;
};

// Joins and normalises slash paths: JoinPath("room/ABC", "players/u1") == "room/ABC/players/u1".
std::string JoinPath(std::string_view parent, std::string_view child);

}  // namespace valskarn::platform
