#include <condition_variable>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/Mutex.hpp"
#include "server/Paths.hpp"
#include "server/SqliteDatabase.hpp"
#include "server/Storage.hpp"

namespace valskarn::server {

namespace {

// Stored values nest deeper than any one frame may (a field path leads to a frame's value), so
// reading them back must not apply the frame parser's depth limit.
boost::json::value ParseStored(const std::string& text) {
    boost::json::parse_options options;
    options.max_depth = 1024;
    return boost::json::parse(text, {}, options);
}

// The tree is kept as one row per leaf (any value that is not a map), keyed by its slash path,
// so a write touches only the rows under its path.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS documents (
    collection TEXT NOT NULL,
    id TEXT NOT NULL,
    version INTEGER NOT NULL,
    data TEXT NOT NULL,
    PRIMARY KEY (collection, id));
CREATE TABLE IF NOT EXISTS tree (
    path TEXT PRIMARY KEY,
    value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS accounts (
    credential_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS disconnect_removals (
    connection_id INTEGER NOT NULL,
    path TEXT NOT NULL);
)sql";

void InsertAt(boost::json::object& root, const TreePath& path, boost::json::value value) {
    if (path.empty()) {
        return;  // the root is always a map, never a stored leaf
    }
    boost::json::object* at = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        auto& child = (*at)[path[i]];
        if (!child.is_object()) {
            child = boost::json::object();
        }
        at = &child.get_object();
    }
    (*at)[path.back()] = std::move(value);
}

// A batch with its values already turned to text, so that callers serialise in parallel and
// the one thread writing a group only binds.
struct EncodedBatch {
    struct Document {
        const StoredDocument* Source;
        std::string Data;
    };
    struct Leaf {
        std::string Path;
        std::string Value;
    };
    struct Tree {
        const TreeWrite* Source;
        TreePath Path;
        std::vector<Leaf> Leaves;
    };
    const StorageBatch* Source = nullptr;
    std::vector<Document> Documents;
    std::vector<Tree> Trees;
};

void CollectLeaves(TreePath& path, const boost::json::value& value,
                   std::vector<EncodedBatch::Leaf>& leaves) {
    if (value.is_null()) {
        return;
    }
    if (const auto* object = value.if_object()) {
        for (const auto& entry : *object) {
            path.emplace_back(entry.key());
            CollectLeaves(path, entry.value(), leaves);
            path.pop_back();
        }
        return;
    }
    leaves.push_back({SlashString(path), boost::json::serialize(value)});
}

EncodedBatch Encode(const StorageBatch& batch) {
    EncodedBatch encoded;
    encoded.Source = &batch;
    encoded.Documents.reserve(batch.Documents.size());
    for (const auto& doc : batch.Documents) {
        encoded.Documents.push_back(
            {&doc, doc.Encoded.empty() ? boost::json::serialize(doc.Data) : doc.Encoded});
    }
    for (const auto& write : batch.Tree) {
        EncodedBatch::Tree tree{&write, ParseTreePath(write.Path), {}};
        auto path = tree.Path;
        CollectLeaves(path, write.Value, tree.Leaves);
        encoded.Trees.push_back(std::move(tree));
    }
    return encoded;
}

// Group commit: a batch waits in a queue; the store's writer thread takes every queued batch,
// writes them in one transaction (one savepoint each, so that a failing batch fails alone) and
// syncs once. A batch is reported done only after the sync that holds it, so an
// acknowledgement never runs ahead of the disk; the callers' threads meanwhile serve on.
class SqliteStorage : public Storage {
public:
    // One connection, used by one thread at a time (the group writer or Load).
    explicit SqliteStorage(const std::string& file)
        : file_(file),
          db_(file, "database", kSchema),
          statements_(db_.Handle()),
          writer_([this] { WriteGroups(); }) {}

    ~SqliteStorage() override {
        {
            MutexLock lock(queueMutex_);
            stopping_ = true;
        }
        queued_.notify_one();
        writer_.join();
    }

    void Backup(const std::string& file) override {
        if (std::filesystem::exists(file)) {
            throw protocol::ServiceError(protocol::ErrorCode::FailedPrecondition,
                                         "The backup file \"" + file + "\" exists already");
        }
        // A second connection reads one snapshot of the write-ahead log while the writer thread
        // goes on committing: play does not wait for the copy.
        SqliteDatabase reader(file_, "database", kSchema);
        try {
            SqliteStatement(reader.Handle(), "VACUUM INTO ?1").Bind(1, file).Run();
        } catch (const std::exception& error) {
            throw protocol::ServiceError(protocol::ErrorCode::FailedPrecondition,
                                         "The backup to \"" + file + "\" failed: " + error.what());
        }
    }

    StoredState Load() override {
        MutexLock lock(dbMutex_);
        StoredState state;
        {
            SqliteStatement rows(db_.Handle(),
                                 "SELECT collection, id, version, data FROM documents");
            while (rows.Step()) {
                StoredDocument doc;
                doc.Collection = rows.Text(0);
                doc.Id = rows.Text(1);
                doc.Version = rows.Int(2);
                doc.Data = ParseStored(rows.Text(3)).as_object();
                state.Documents.push_back(std::move(doc));
            }
        }
        {
            boost::json::object root;
            SqliteStatement rows(db_.Handle(), "SELECT path, value FROM tree ORDER BY path");
            while (rows.Step()) {
                // A stored leaf lies below the path it was written at, so its path may be
                // longer than a request may name; its keys were checked when written.
                InsertAt(root, SplitPath(rows.Text(0), '/'), ParseStored(rows.Text(1)));
            }
            state.Tree = std::move(root);
        }
        {
            SqliteStatement rows(db_.Handle(), "SELECT credential_hash, user_id FROM accounts");
            while (rows.Step()) {
                state.Accounts.push_back({rows.Text(0), rows.Text(1)});
            }
        }
        {
            SqliteStatement rows(db_.Handle(),
                                 "SELECT connection_id, path FROM disconnect_removals");
            while (rows.Step()) {
                state.Removals.push_back({static_cast<std::uint64_t>(rows.Int(0)), rows.Text(1)});
            }
        }
        return state;
    }

    void Apply(const StorageBatch& batch) override {
        if (batch.Empty()) {
            return;
        }
        Waiter waiter{Encode(batch)};
        MutexLock lock(queueMutex_);
        Enqueue(&waiter);
        waiter.Wake.wait(lock.Native(), [&] { return waiter.Done; });
        if (waiter.Error) {
            std::rethrow_exception(waiter.Error);
        }
    }

    void ApplyAsync(StorageBatch batch, Completion done) override {
        if (batch.Empty()) {
            done(nullptr);
            return;
        }
        // Encoded here, on the caller's thread, so that the writer only binds.
        auto owned = std::make_unique<StorageBatch>(std::move(batch));
        auto waiter = std::unique_ptr<Waiter>(new Waiter{Encode(*owned)});
        waiter->Owned = std::move(owned);
        waiter->Then = std::move(done);
        MutexLock lock(queueMutex_);
        Enqueue(waiter.get());
        waiter.release();  // the writer frees it once told
    }

private:
    struct Waiter {
        EncodedBatch Batch;
        bool Done = false;
        std::exception_ptr Error;
        std::condition_variable Wake;
        // Set for a batch applied without waiting: the batch kept, and whom to tell.
        std::unique_ptr<StorageBatch> Owned;
        Completion Then;
    };

    void Enqueue(Waiter* waiter) REQUIRES(queueMutex_) {
        queue_.push_back(waiter);
        queued_.notify_one();
    }

    // The writer thread: one group per turn, every batch queued while the last was synced.
    void WriteGroups() {
        MutexLock lock(queueMutex_);
        for (;;) {
            queued_.wait(lock.Native(),
                         [&]() REQUIRES(queueMutex_) { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;  // stopping, and nothing left to write
            }
            std::vector<Waiter*> group;
            group.swap(queue_);
            lock.Unlock();
            WriteGroup(group);
            lock.Lock();
        }
    }

    struct Statements {
        explicit Statements(sqlite3* db)
            : UpsertDocument(db,
                             "INSERT INTO documents (collection, id, version, data) VALUES (?1, "
                             "?2, ?3, ?4) ON CONFLICT (collection, id) DO UPDATE SET version = "
                             "excluded.version, data = excluded.data"),
              DeleteDocument(db, "DELETE FROM documents WHERE collection = ?1 AND id = ?2"),
              ClearTree(db, "DELETE FROM tree"),
              DeleteUnder(db,
                          "DELETE FROM tree WHERE path = ?1 OR (path >= ?1 || '/' AND path < ?1 "
                          "|| '0')"),
              DeleteLeaf(db, "DELETE FROM tree WHERE path = ?1"),
              InsertLeaf(db, "INSERT INTO tree (path, value) VALUES (?1, ?2)"),
              InsertAccount(db, "INSERT INTO accounts (credential_hash, user_id) VALUES (?1, ?2)"),
              DropRemovals(db, "DELETE FROM disconnect_removals WHERE connection_id = ?1"),
              AddRemoval(db,
                         "INSERT INTO disconnect_removals (connection_id, path) VALUES (?1, ?2)") {}
        SqliteStatement UpsertDocument;
        SqliteStatement DeleteDocument;
        SqliteStatement ClearTree;
        SqliteStatement DeleteUnder;
        SqliteStatement DeleteLeaf;
        SqliteStatement InsertLeaf;
        SqliteStatement InsertAccount;
        SqliteStatement DropRemovals;
        SqliteStatement AddRemoval;
    };

    // Runs on one thread at a time; marks every waiter of the group with its outcome.
    void WriteGroup(const std::vector<Waiter*>& group) {
        MutexLock db(dbMutex_);
        std::exception_ptr groupError;
        try {
            db_.InTransaction([&]() REQUIRES(dbMutex_) {
                for (auto* waiter : group) {
                    WriteAlone(*waiter);
                }
            });
        } catch (...) {
            groupError = std::current_exception();
        }
        std::vector<Waiter*> told;
        {
            MutexLock queue(queueMutex_);
            for (auto* waiter : group) {
                if (groupError && !waiter->Error) {
                    waiter->Error = groupError;
                }
                if (waiter->Then) {
                    told.push_back(waiter);
                    continue;
                }
                waiter->Done = true;
                // Under the lock, so the waiter cannot have gone before it is told.
                waiter->Wake.notify_one();
            }
        }
        for (auto* waiter : told) {
            std::unique_ptr<Waiter> owned(waiter);
            owned->Then(owned->Error);
        }
    }

    // One batch inside the group's transaction: all of it, or none of it and its error noted.
    void WriteAlone(Waiter& waiter) REQUIRES(dbMutex_) {
        db_.Exec("SAVEPOINT batch");
        try {
            WriteBatch(waiter.Batch);
            db_.Exec("RELEASE batch");
        } catch (...) {
            waiter.Error = std::current_exception();
            db_.Exec("ROLLBACK TO batch");
            db_.Exec("RELEASE batch");
        }
    }

    void WriteBatch(const EncodedBatch& encoded) REQUIRES(dbMutex_) {
        auto& s = statements_;
        for (const auto& doc : encoded.Documents) {
            s.UpsertDocument.Bind(1, doc.Source->Collection)
                .Bind(2, doc.Source->Id)
                .Bind(3, doc.Source->Version)
                .Bind(4, doc.Data)
                .Run();
        }
        for (const auto& removed : encoded.Source->RemovedDocuments) {
            s.DeleteDocument.Bind(1, removed.Collection).Bind(2, removed.Id).Run();
        }
        for (const auto& tree : encoded.Trees) {
            WriteTree(tree);
        }
        for (const auto& account : encoded.Source->Accounts) {
            s.InsertAccount.Bind(1, account.CredentialHash).Bind(2, account.UserId).Run();
        }
        for (auto id : encoded.Source->DropRemovalsOf) {
            s.DropRemovals.Bind(1, static_cast<std::int64_t>(id)).Run();
        }
        for (const auto& removal : encoded.Source->AddRemovals) {
            s.AddRemoval.Bind(1, static_cast<std::int64_t>(removal.ConnectionId))
                .Bind(2, removal.Path)
                .Run();
        }
    }

    void WriteTree(const EncodedBatch::Tree& tree) REQUIRES(dbMutex_) {
        auto& s = statements_;
        if (tree.Path.empty()) {
            s.ClearTree.Run();
        } else {
            s.DeleteUnder.Bind(1, tree.Source->Path).Run();
            // A leaf above the path is replaced by the maps leading down to it.
            TreePath prefix;
            for (std::size_t i = 0; i + 1 < tree.Path.size(); ++i) {
                prefix.push_back(tree.Path[i]);
                s.DeleteLeaf.Bind(1, SlashString(prefix)).Run();
            }
        }
        for (const auto& leaf : tree.Leaves) {
            s.InsertLeaf.Bind(1, leaf.Path).Bind(2, leaf.Value).Run();
        }
    }

    const std::string file_;
    SqliteDatabase db_ GUARDED_BY(dbMutex_);
    Statements statements_ GUARDED_BY(dbMutex_);
    Mutex dbMutex_;  // the connection: the group writer or Load
    Mutex queueMutex_;
    std::condition_variable queued_;
    std::vector<Waiter*> queue_ GUARDED_BY(queueMutex_);
    bool stopping_ GUARDED_BY(queueMutex_) = false;
    // Last: it starts once everything it uses is made.
    std::thread writer_;
};

}  // namespace

std::unique_ptr<Storage> MakeSqliteStorage(const std::string& file) {
    return std::make_unique<SqliteStorage>(file);
}

}  // namespace valskarn::server
