#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "server/Paths.hpp"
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

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("SQLite prepare failed: ") + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, const std::string& text) {
        Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& Bind(int index, std::int64_t number) {
        Check(sqlite3_bind_int64(stmt_, index, number));
        return *this;
    }
    // True while a row is available.
    bool Step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        throw std::runtime_error(std::string("SQLite step failed: ") + sqlite3_errmsg(db_));
    }
    void Run() {
        while (Step()) {
        }
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    std::string Text(int column) const {
        const auto* text = sqlite3_column_text(stmt_, column);
        return text ? std::string(reinterpret_cast<const char*>(text),
                                  static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                    : std::string();
    }
    std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK) {
            throw std::runtime_error(std::string("SQLite bind failed: ") + sqlite3_errmsg(db_));
        }
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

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

class SqliteStorage : public Storage {
public:
    explicit SqliteStorage(const std::string& file) {
        const bool existed = std::filesystem::exists(file);
        if (sqlite3_open_v2(file.c_str(), &db_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw std::runtime_error("Cannot open database " + file + ": " + message);
        }
        if (!existed) {
            // Holds players' data: owner only.
            ::chmod(file.c_str(), S_IRUSR | S_IWUSR);
        }
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=FULL");
        Exec("PRAGMA busy_timeout=5000");
        Exec(kSchema);
    }
    ~SqliteStorage() override { sqlite3_close(db_); }

    StoredState Load() override {
        std::lock_guard lock(mutex_);
        StoredState state;
        {
            Statement rows(db_, "SELECT collection, id, version, data FROM documents");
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
            Statement rows(db_, "SELECT path, value FROM tree ORDER BY path");
            while (rows.Step()) {
                // A stored leaf lies below the path it was written at, so its path may be
                // longer than a request may name; its keys were checked when written.
                InsertAt(root, SplitPath(rows.Text(0), '/'), ParseStored(rows.Text(1)));
            }
            state.Tree = std::move(root);
        }
        {
            Statement rows(db_, "SELECT credential_hash, user_id FROM accounts");
            while (rows.Step()) {
                state.Accounts.push_back({rows.Text(0), rows.Text(1)});
            }
        }
        {
            Statement rows(db_, "SELECT connection_id, path FROM disconnect_removals");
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
        std::lock_guard lock(mutex_);
        Exec("BEGIN IMMEDIATE");
        try {
            WriteDocuments(batch);
            for (const auto& write : batch.Tree) {
                WriteTree(write);
            }
            WriteAccounts(batch);
            WriteRemovals(batch);
            Exec("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

private:
    void Exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "unknown error";
            sqlite3_free(error);
            throw std::runtime_error("SQLite failed: " + message);
        }
    }

    void WriteDocuments(const StorageBatch& batch) {
        if (batch.Documents.empty()) {
            return;
        }
        Statement upsert(db_,
                         "INSERT INTO documents (collection, id, version, data) VALUES (?1, ?2, "
                         "?3, ?4) ON CONFLICT (collection, id) DO UPDATE SET version = "
                         "excluded.version, data = excluded.data");
        for (const auto& doc : batch.Documents) {
            upsert.Bind(1, doc.Collection)
                .Bind(2, doc.Id)
                .Bind(3, doc.Version)
                .Bind(4, boost::json::serialize(doc.Data))
                .Run();
        }
    }

    void WriteTree(const TreeWrite& write) {
        const auto path = ParseTreePath(write.Path);
        if (path.empty()) {
            Statement(db_, "DELETE FROM tree").Run();
        } else {
            Statement under(db_,
                            "DELETE FROM tree WHERE path = ?1 OR (path >= ?1 || '/' AND path < ?1 "
                            "|| '0')");
            under.Bind(1, write.Path).Run();
            // A leaf above the path is replaced by the maps leading down to it.
            Statement leaf(db_, "DELETE FROM tree WHERE path = ?1");
            TreePath prefix;
            for (std::size_t i = 0; i + 1 < path.size(); ++i) {
                prefix.push_back(path[i]);
                leaf.Bind(1, SlashString(prefix)).Run();
            }
        }
        Statement insert(db_, "INSERT INTO tree (path, value) VALUES (?1, ?2)");
        auto leafPath = path;
        InsertLeaves(insert, leafPath, write.Value);
    }

    void InsertLeaves(Statement& insert, TreePath& path, const boost::json::value& value) {
        if (value.is_null()) {
            return;
        }
        if (const auto* object = value.if_object()) {
            for (const auto& entry : *object) {
                path.emplace_back(entry.key());
                InsertLeaves(insert, path, entry.value());
                path.pop_back();
            }
            return;
        }
        insert.Bind(1, SlashString(path)).Bind(2, boost::json::serialize(value)).Run();
    }

    void WriteAccounts(const StorageBatch& batch) {
        if (batch.Accounts.empty()) {
            return;
        }
        Statement insert(db_, "INSERT INTO accounts (credential_hash, user_id) VALUES (?1, ?2)");
        for (const auto& account : batch.Accounts) {
            insert.Bind(1, account.CredentialHash).Bind(2, account.UserId).Run();
        }
    }

    void WriteRemovals(const StorageBatch& batch) {
        if (!batch.DropRemovalsOf.empty()) {
            Statement drop(db_, "DELETE FROM disconnect_removals WHERE connection_id = ?1");
            for (auto id : batch.DropRemovalsOf) {
                drop.Bind(1, static_cast<std::int64_t>(id)).Run();
            }
        }
        if (!batch.AddRemovals.empty()) {
            Statement add(db_,
                          "INSERT INTO disconnect_removals (connection_id, path) VALUES (?1, ?2)");
            for (const auto& removal : batch.AddRemovals) {
                add.Bind(1, static_cast<std::int64_t>(removal.ConnectionId))
                    .Bind(2, removal.Path)
                    .Run();
            }
        }
    }

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Storage> MakeSqliteStorage(const std::string& file) {
    return std::make_unique<SqliteStorage>(file);
}

}  // namespace valskarn::server
