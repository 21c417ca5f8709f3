#pragma once
// Where the backend keeps what it acknowledged. The backend serves from memory and writes
// through: a batch is applied atomically and is durable when Apply returns, before any client
// hears of it. An implementation needs only Load and Apply, so another store (a file, a
// cluster) can stand in; a store that other nodes write too also numbers the versions, refuses
// commits over documents that moved on, and feeds the others' commits back.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/ServiceError.hpp"

namespace valskarn::server {

struct StoredDocument {
    std::string Collection;
    std::string Id;
    std::int64_t Version = 0;
    boost::json::object Data;
    // Data as JSON text when the writer already made it (it measured the size); empty otherwise.
    std::string Encoded;
    // Another node's removal of the document, at Version: it is gone, Data is empty.
    bool Removed = false;
};

// Replaces the subtree at Path (slash path, "" = root) with Value; null removes it.
struct TreeWrite {
    std::string Path;
    boost::json::value Value;
};

struct StoredAccount {
    // SHA-256 of the installation credential, hex; the credential itself is never stored.
    std::string CredentialHash;
    std::string UserId;
};

// A removal to run when a connection ends; kept so that removals of connections that were open
// when the server stopped run at the next start.
struct DisconnectRemoval {
    std::uint64_t ConnectionId = 0;
    std::string Path;
};

// A document a commit depends on, at the version it was read (0: it did not exist).
struct DocumentRead {
    std::string Collection;
    std::string Id;
    std::int64_t Version = 0;
};

struct StorageBatch {
    std::vector<StoredDocument> Documents;
    // Documents to delete outright (only the server's own clean-up removes one; no client
    // write can), each at the version this node last had.
    std::vector<DocumentRead> RemovedDocuments;
    // Every document read or written, at the version this node saw; a shared store compares
    // them, since another node may have moved one on.
    std::vector<DocumentRead> Reads;
    std::vector<TreeWrite> Tree;
    // A compare-and-set: what the first Tree write's path holds now (null: nothing). A shared
    // store checks it, since another node may have written there.
    std::optional<boost::json::value> TreeExpected;
    std::vector<StoredAccount> Accounts;
    std::vector<DisconnectRemoval> AddRemovals;
    // Connections that ended; their removals are the batch's Tree writes. A shared store
    // removes only what those connections still own.
    std::vector<std::uint64_t> DropRemovalsOf;

    bool Empty() const {
        return Documents.empty() && RemovedDocuments.empty() && Tree.empty() && !TreeExpected &&
               Accounts.empty() && AddRemovals.empty() && DropRemovalsOf.empty();
    }
};

struct StoredState {
    std::vector<StoredDocument> Documents;
    boost::json::value Tree = boost::json::object();
    std::vector<StoredAccount> Accounts;
    std::vector<DisconnectRemoval> Removals;
};

// What other nodes committed, one commit at a time, in commit order.
struct StoredChanges {
    std::vector<StoredDocument> Documents;
    // The tree values the commit changed that are still news here, one per stored value (the
    // value at the path, or null where it went). Called under the tree's lock, so that it
    // orders with this node's own tree commits; empty when the commit left the tree alone.
    std::function<std::vector<TreeWrite>()> Tree;
    std::vector<StoredAccount> Accounts;
};

// Room ids handed out by generateRoomId and not yet used, kept where every node sees them.
class SharedRoomIds {
public:
    virtual ~SharedRoomIds() = default;
    // False when the id is issued already (to anyone).
    virtual bool Issue(const std::string& roomId, const std::string& userId,
                       std::chrono::seconds lifetime) = 0;
    // True, once, when the id was issued to `userId` and has not expired.
    virtual bool Claim(const std::string& roomId, const std::string& userId) = 0;
};

// A shared store refused a commit because a document it read moved on at another node: a
// ServiceError with the Conflict code (the write may be tried again once this node has heard).
inline protocol::ServiceError StorageConflict(const std::string& message) {
    return {protocol::ErrorCode::Conflict, message};
}

// A shared store refused a compare-and-set: the value was not the one expected, which it
// carries.
class TreeValueConflict : public protocol::ServiceError {
public:
    explicit TreeValueConflict(boost::json::value current)
        : protocol::ServiceError(StorageConflict("The value moved on at another node")),
          Current(std::move(current)) {}
    boost::json::value Current;
};

class Storage {
public:
    virtual ~Storage() = default;
    virtual StoredState Load() = 0;
    // All or nothing; throws when the batch could not be made durable.
    virtual void Apply(const StorageBatch& batch) = 0;
    // Apply, for a store that numbers versions itself: returns the version the batch's
    // documents now have, or 0 when they have the versions the batch names. Throws
    // a StorageConflict, with nothing written, when one of the batch's Reads moved on.
    virtual std::int64_t Commit(const StorageBatch& batch) {
        Apply(batch);
        return 0;
    }
    // Apply without waiting for the sync: `done` runs once the batch is durable (with no error)
    // or has failed, on whichever thread finished it, and must only hand the outcome on. The
    // store keeps the batch until then. Only for a store that numbers no versions itself. The
    // default waits for Apply on the caller's thread: a store that wraps another forwards it.
    using Completion = std::function<void(std::exception_ptr error)>;
    virtual void ApplyAsync(StorageBatch batch, Completion done) {
        std::exception_ptr error;
        try {
            Apply(batch);
        } catch (...) {
            error = std::current_exception();
        }
        done(error);
    }
    // Tells `changes` of every commit another node makes after Load, in commit order (this
    // node's own may come too: each part keeps only what is newer than it has). A store that
    // only this node writes has none.
    using ChangeFeed = std::function<void(StoredChanges changes)>;
    virtual void Follow(ChangeFeed changes) { (void)changes; }
    // True when other nodes write the store too (what this node has may lag behind it).
    virtual bool Shared() const { return false; }
    // Waits until Follow has told this node of every commit made anywhere before the call, so
    // that a refusal judged on memory that lagged can be judged again. False when it could
    // not tell (or there is nothing to catch up with): then a second judgement would not differ.
    virtual bool CatchUp() { return false; }
    // Where issued room ids live when the store shares them; none keeps them in memory.
    virtual SharedRoomIds* RoomIds() { return nullptr; }
    // The key that signs sessions, when the store shares one between every node.
    virtual std::optional<std::vector<unsigned char>> SharedServerKey() { return std::nullopt; }
    // Writes a consistent copy of everything acknowledged so far to `file` (which must not
    // exist) while commits go on. Throws a ServiceError when the store keeps no such copy.
    virtual void Backup(const std::string& file) {
        (void)file;
        throw protocol::ServiceError(protocol::ErrorCode::FailedPrecondition,
                                     "This server's store keeps no database file to back up");
    }
};

// Keeps nothing: the backend's memory is the only copy (fast tests, offline practice).
std::unique_ptr<Storage> MakeMemoryStorage();
// An SQLite database file (created when missing), write-ahead logged, synchronous commits; its
// own thread writes and syncs the batches, many at a time.
std::unique_ptr<Storage> MakeSqliteStorage(const std::string& file);

}  // namespace valskarn::server
