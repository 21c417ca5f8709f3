#pragma once
// The hosted document database: collections of documents, field updates by dotted path,
// optimistic transactions, listeners and the public-room query.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/Task.hpp"
#include "model/Room.hpp"
#include "platform/Values.hpp"

namespace valskarn::platform {

class DocumentStore;

struct DocumentSnapshot {
    std::string Collection;
    std::string Id;
    bool Exists = false;
    // Monotonic per document; 0 when the document does not exist.
    std::int64_t Version = 0;
    Object Data;

    // The document as a Room; throws model::DocumentFormatError for a malformed document.
    model::Room ToRoom() const;
};

using SnapshotHandler = std::function<void(const DocumentSnapshot&)>;
using ErrorHandler = std::function<void(std::exception_ptr)>;

// A document's address. A cheap value; no I/O until an operation is called.
class DocumentReference {
public:
    DocumentReference() = default;
    DocumentReference(std::shared_ptr<DocumentStore> store, std::string collection, std::string id)
        : store_(std::move(store)), collection_(std::move(collection)), id_(std::move(id)) {}

    const std::string& Collection() const { return collection_; }
    const std::string& Id() const { return id_; }
    std::string Path() const { return collection_ + "/" + id_; }
    const std::shared_ptr<DocumentStore>& Store() const { return store_; }
    bool IsValid() const { return store_ != nullptr; }

    Task<DocumentSnapshot> GetSnapshotAsync() const;
    // Replaces the whole document.
    Task<void> SetAsync(Object data) const;
    // Changes only the named fields; fails when the document does not exist.
    Task<void> UpdateAsync(std::string path, FieldValue value) const;
    Task<void> UpdateAsync(FieldUpdates updates) const;
    // The current snapshot at once, then one per committed change, on the device's main thread.
    ListenerRegistration Listen(SnapshotHandler onSnapshot, ErrorHandler onError = {}) const;

private:
    std::shared_ptr<DocumentStore> store_;
    std::string collection_;
    std::string id_;
};

// Equality filter, ascending order, keep the last N.
class Query {
public:
    Query() = default;
    Query(std::shared_ptr<DocumentStore> store, std::string collection)
        : store_(std::move(store)), collection_(std::move(collection)) {}

    Query WhereEqualTo(std::string path, Value value) const;
    Query OrderBy(std::string path) const;
    Query LimitToLast(std::int32_t count) const;
    Task<std::vector<DocumentSnapshot>> GetSnapshotAsync() const;

    const std::string& Collection() const { return collection_; }
    const std::optional<std::pair<std::string, Value>>& Filter() const { return filter_; }
    const std::optional<std::string>& OrderPath() const { return orderBy_; }
    const std::optional<std::int32_t>& Limit() const { return limitToLast_; }

private:
    std::shared_ptr<DocumentStore> store_;
    std::string collection_;
    std::optional<std::pair<std::string, Value>> filter_;
    std::optional<std::string> orderBy_;
    std::optional<std::int32_t> limitToLast_;
};

class CollectionReference {
public:
    CollectionReference() = default;
    CollectionReference(std::shared_ptr<DocumentStore> store, std::string name)
        : store_(std::move(store)), name_(std::move(name)) {}

    const std::string& Name() const { return name_; }
    DocumentReference Document(std::string id) const { return {store_, name_, std::move(id)}; }
    Query WhereEqualTo(std::string path, Value value) const {
        return Query(store_, name_).WhereEqualTo(std::move(path), std::move(value));
    }

private:
    std::shared_ptr<DocumentStore> store_;
    std::string name_;
};

// The handle a transaction body reads and writes through. Reads come first; writes are queued
// and commit together when the body's task succeeds, only if nothing read has changed since.
class Transaction {
public:
    virtual ~Transaction() = default;
    virtual Task<DocumentSnapshot> GetSnapshotAsync(const DocumentReference& document) = 0;
    virtual void Set(const DocumentReference& document, Object data) = 0;
    virtual void Update(const DocumentReference& document, std::string path, FieldValue value) = 0;
    virtual void Update(const DocumentReference& document, FieldUpdates updates) = 0;
};

class DocumentStore : public std::enable_shared_from_this<DocumentStore> {
public:
    virtual ~DocumentStore() = default;

    CollectionReference Collection(std::string name) {
        return CollectionReference(shared_from_this(), std::move(name));
    }

    // Runs `body(transaction)`, which returns Task<T>; reruns it on a fresh read when another
    // write got in first (a bounded number of times). The task carries the last run's result, or
    // the body's error with nothing committed. The body object is kept alive until the task
    // completes.
    template <class Body>
    auto RunTransactionAsync(Body body) {
        using BodyTask = std::invoke_result_t<Body&, Transaction&>;
        using T = typename BodyTask::value_type;
        if constexpr (std::is_void_v<T>) {
            return RunTransaction(
                [body = std::move(body)](Transaction& t) mutable -> Task<void> { return body(t); });
        } else {
            auto result = std::make_shared<std::optional<T>>();
            auto run = [body = std::move(body), result](Transaction& t) mutable -> Task<void> {
                return body(t).Then([result](const T& value) { *result = value; });
            };
            return RunTransaction(std::move(run)).Then([result]() -> T { return **result; });
        }
    }

    virtual Task<void> RunTransaction(std::function<Task<void>(Transaction&)> body) = 0;

    virtual Task<DocumentSnapshot> Get(const DocumentReference& document) = 0;
    virtual Task<void> Set(const DocumentReference& document, Object data) = 0;
    virtual Task<void> Update(const DocumentReference& document, FieldUpdates updates) = 0;
    virtual ListenerRegistration Listen(const DocumentReference& document,
                                        SnapshotHandler onSnapshot, ErrorHandler onError) = 0;
    virtual Task<std::vector<DocumentSnapshot>> RunQuery(const Query& query) = 0;

    // The shutdown steps, in this order.
    virtual Task<void> DisableNetworkAsync() = 0;
    virtual Task<void> TerminateAsync() = 0;
    virtual Task<void> ClearPersistenceAsync() = 0;
};

}  // namespace valskarn::platform
