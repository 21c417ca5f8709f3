#include "server/push/PushStore.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace valskarn::server::push {

namespace {

class MemoryPushStore : public PushStore {
public:
    PushState Load() override { return {}; }
    void SaveRegistration(const StoredRegistration&) override {}
    void AddNotification(const Notification&, const std::vector<std::string>&) override {}
    void RemovePending(const std::vector<StoredPending>&) override {}
    void RemoveNotifications(const std::vector<std::string>&) override {}
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS push_registrations (
    user_id TEXT PRIMARY KEY,
    application_id TEXT NOT NULL,
    enabled INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS push_notifications (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    body TEXT NOT NULL,
    sent_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS push_pending (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    notification_id TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS push_pending_by_notification ON push_pending (notification_id);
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
    bool Step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            throw std::runtime_error(std::string("SQLite step failed: ") + sqlite3_errmsg(db_));
        }
        return false;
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

class SqlitePushStore : public PushStore {
public:
    explicit SqlitePushStore(const std::string& file) {
        const bool existed = std::filesystem::exists(file);
        if (sqlite3_open_v2(file.c_str(), &db_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw std::runtime_error("Cannot open the push database " + file + ": " + message);
        }
        if (!existed) {
            ::chmod(file.c_str(), S_IRUSR | S_IWUSR);
        }
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=FULL");
        Exec("PRAGMA busy_timeout=5000");
        Exec(kSchema);
    }
    ~SqlitePushStore() override { sqlite3_close(db_); }

    PushState Load() override {
        std::lock_guard lock(mutex_);
        PushState state;
        Statement registrations(db_,
                                "SELECT user_id, application_id, enabled FROM push_registrations");
        while (registrations.Step()) {
            state.Registrations.push_back(
                {registrations.Text(0), registrations.Text(1), registrations.Int(2) != 0});
        }
        Statement notifications(db_, "SELECT id, title, body, sent_at FROM push_notifications");
        while (notifications.Step()) {
            state.Notifications.push_back({notifications.Text(0), notifications.Text(1),
                                           notifications.Text(2), notifications.Int(3)});
        }
        Statement pending(db_, "SELECT user_id, notification_id FROM push_pending ORDER BY seq");
        while (pending.Step()) {
            state.Pending.push_back({pending.Text(0), pending.Text(1)});
        }
        return state;
    }

    void SaveRegistration(const StoredRegistration& registration) override {
        std::lock_guard lock(mutex_);
        Statement(db_,
                  "INSERT OR REPLACE INTO push_registrations (user_id, application_id, enabled) "
                  "VALUES (?, ?, ?)")
            .Bind(1, registration.UserId)
            .Bind(2, registration.ApplicationId)
            .Bind(3, std::int64_t{registration.Enabled ? 1 : 0})
            .Run();
    }

    void AddNotification(const Notification& notification,
                         const std::vector<std::string>& recipients) override {
        std::lock_guard lock(mutex_);
        InTransaction([&] {
            Statement(db_,
                      "INSERT INTO push_notifications (id, title, body, sent_at) "
                      "VALUES (?, ?, ?, ?)")
                .Bind(1, notification.Id)
                .Bind(2, notification.Title)
                .Bind(3, notification.Body)
                .Bind(4, notification.SentAtSeconds)
                .Run();
            Statement add(db_, "INSERT INTO push_pending (user_id, notification_id) VALUES (?, ?)");
            for (const auto& userId : recipients) {
                add.Bind(1, userId).Bind(2, notification.Id).Run();
            }
        });
    }

    void RemovePending(const std::vector<StoredPending>& pending) override {
        std::lock_guard lock(mutex_);
        InTransaction([&] {
            Statement remove(db_,
                             "DELETE FROM push_pending WHERE user_id = ? AND notification_id = ?");
            for (const auto& entry : pending) {
                remove.Bind(1, entry.UserId).Bind(2, entry.NotificationId).Run();
            }
        });
    }

    void RemoveNotifications(const std::vector<std::string>& ids) override {
        std::lock_guard lock(mutex_);
        InTransaction([&] {
            Statement pending(db_, "DELETE FROM push_pending WHERE notification_id = ?");
            Statement notification(db_, "DELETE FROM push_notifications WHERE id = ?");
            for (const auto& id : ids) {
                pending.Bind(1, id).Run();
                notification.Bind(1, id).Run();
            }
        });
    }

private:
    void Exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error ? error : "unknown error";
            sqlite3_free(error);
            throw std::runtime_error("SQLite failed: " + message);
        }
    }
    template <class F>
    void InTransaction(F&& body) {
        Exec("BEGIN IMMEDIATE");
        try {
            body();
            Exec("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    sqlite3* db_ = nullptr;
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<PushStore> MakeMemoryPushStore() {
    return std::make_unique<MemoryPushStore>();
}

std::unique_ptr<PushStore> MakeSqlitePushStore(const std::string& file) {
    return std::make_unique<SqlitePushStore>(file);
}

}  // namespace valskarn::server::push
