#pragma once
// The document store: collections of versioned documents. Every change commits under one lock,
// is made durable, then bumps each changed document's version by one and tells that document's
// observers, still in commit order; an observer never sees a half-applied commit.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/Paths.hpp"
#include "server/Storage.hpp"

namespace valskarn::server {

using ConnectionId = std::uint64_t;

struct DocumentState {
    std::string Collection;
    std::string Id;
    bool Exists = false;
    // Monotonic per document; 0 while it never existed.
    std::int64_t Version = 0;
    Object Data;
};

struct FieldWrite {
    FieldPath Path;
    Value Plain;
    bool IsIncrement = false;
    std::int64_t IncrementBy = 0;
};

struct DocumentWrite {
    enum class Kind { Set, Update };
    Kind Action = Kind::Set;
    std::string Collection;
    std::string Id;
    Object Data;                     // Set
    std::vector<FieldWrite> Fields;  // Update, applied in order
};

// A commit goes through only if the document is still at the version that was read.
struct ReadPrecondition {
    std::string Collection;
    std::string Id;
    std::int64_t Version = 0;
};

struct DocumentQuery {
    std::string Collection;
    std::optional<std::pair<FieldPath, Value>> Filter;
    std::optional<FieldPath> OrderBy;
    std::optional<std::int32_t> LimitToLast;
};

// Who asks for a write. The server's own functions write without a Writer and are not judged.
struct Writer {
    ConnectionId Connection = 0;
    std::string UserId;       // empty before sign-in
    bool IsOperator = false;  // presented the operators' credential
};

// Judges one document a write would change: the stored data before (none when the document
// does not exist) and the data it would leave. It may stamp what the server decides (a creation
// time, say) into `after`. Throws a ServiceError to refuse; a refusal fails the whole commit
// with nothing written.
using DocumentWriteCheck =
    std::function<void(const Writer& writer, const std::string& collection, const std::string& id,
                       const std::optional<Object>& before, Object& after)>;

// How a client write sees a document: it applies to what the writer was shown (`Shown`), and
// what it leaves is merged back onto the stored data (`Merge`), which keeps what the writer did
// not see. Both run under the store's lock; Merge throws a ServiceError to refuse.
struct WriteLens {
    std::function<Object(const Writer& writer, const DocumentState& stored)> Shown;
    std::function<Object(const Writer& writer, const DocumentState& stored, const Object& shown,
                         Object written)>
        Merge;
};

using DocumentObserver = std::function<void(const DocumentState&)>;
using SubscriptionId = std::uint64_t;

class DocumentTable {
public:
    DocumentTable(Storage& storage, std::size_t maxDocumentBytes);

    void Load(std::vector<StoredDocument> documents);

    DocumentState Get(const std::string& collection, const std::string& id) const;
    // False (and nothing written) when a read document moved on. Bad input, a missing document
    // for an update, or an oversized result throw a ServiceError, also with nothing written.
    // A document the commit leaves as it was keeps its version and wakes no observer.
    bool Commit(const std::vector<ReadPrecondition>& reads,
                const std::vector<DocumentWrite>& writes, const Writer* writer = nullptr);
    void SetWriteCheck(DocumentWriteCheck check);
    void SetWriteLens(WriteLens lens);
    // Runs once per client commit, before anything is read or checked.
    void SetWriteAdmission(WriteAdmission admission);
    // Reads and writes one document atomically: `decide` sees the current state and returns
    // the writes to commit (or throws to refuse, writing nothing).
    void Modify(const std::string& collection, const std::string& id,
                const std::function<std::vector<DocumentWrite>(const DocumentState&)>& decide);
    std::vector<DocumentState> Query(const DocumentQuery& query) const;

    // The observer gets the current state at once, then every committed version in order. It
    // runs under the store's lock: it must only hand the state on, never call back in.
    SubscriptionId Subscribe(const std::string& collection, const std::string& id,
                             DocumentObserver observer);
    void Unsubscribe(SubscriptionId id);

private:
    using Key = std::pair<std::string, std::string>;
    struct Stored {
        std::int64_t Version = 0;
        bool Exists = false;
        Object Data;
    };

    DocumentState StateOf(const Key& key) const;
    bool CommitLocked(const std::vector<ReadPrecondition>& reads,
                      const std::vector<DocumentWrite>& writes, const Writer* writer);
    void ApplyWrite(const DocumentWrite& write, Stored& target) const;

    Storage& storage_;
    std::size_t maxDocumentBytes_;
    mutable std::mutex mutex_;
    DocumentWriteCheck check_;
    WriteLens lens_;
    WriteAdmission admission_;
    std::map<Key, Stored> documents_;
    std::map<Key, std::map<SubscriptionId, DocumentObserver>> observers_;
    std::unordered_map<SubscriptionId, Key> subscriptionKeys_;
    SubscriptionId nextSubscription_ = 1;
};

}  // namespace valskarn::server
