#pragma once
// Where the backend keeps what it acknowledged. The backend serves from memory and writes
// through: a batch is applied atomically and is durable when Apply returns, before any client
// hears of it. An implementation needs only these two calls, so another store (a file, a
// cluster) can stand in.

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace valskarn::server {

struct StoredDocument {
    std::string Collection;
    std::string Id;
    std::int64_t Version = 0;
    boost::json::object Data;
    // Data as JSON text when the writer already made it (it measured the size); empty otherwise.
    std::string Encoded;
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

struct StorageBatch {
    std::vector<StoredDocument> Documents;
    std::vector<TreeWrite> Tree;
    std::vector<StoredAccount> Accounts;
    std::vector<DisconnectRemoval> AddRemovals;
    std::vector<std::uint64_t> DropRemovalsOf;

    bool Empty() const {
        return Documents.empty() && Tree.empty() && Accounts.empty() && AddRemovals.empty() &&
               DropRemovalsOf.empty();
    }
};

struct StoredState {
    std::vector<StoredDocument> Documents;
    boost::json::value Tree = boost::json::object();
    std::vector<StoredAccount> Accounts;
    std::vector<DisconnectRemoval> Removals;
};

class Storage {
public:
    virtual ~Storage() = default;
    virtual StoredState Load() = 0;
    // All or nothing; throws when the batch could not be made durable.
    virtual void Apply(const StorageBatch& batch) = 0;
};

// Keeps nothing: the backend's memory is the only copy (fast tests, offline practice).
std::unique_ptr<Storage> MakeMemoryStorage();
// An SQLite database file (created when missing), write-ahead logged, synchronous commits.
std::unique_ptr<Storage> MakeSqliteStorage(const std::string& file);

}  // namespace valskarn::server
