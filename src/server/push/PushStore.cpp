/*
 * Two stores for the push hub: one that keeps nothing and one that writes to an SQLite database.
 * Both give each added notification an order number, which the hub uses to sort pending lists. The
 * SQLite store makes each change that spans several rows in one transaction, so a notification and
 * its pending entries are written or removed together. Load reads the same tables back, with the
 * row number as the order, so the sequence survives a restart.
 */
#include "server/push/PushStore.hpp"

#include <sqlite3.h>

#include "core/Mutex.hpp"
#include "server/SqliteDatabase.hpp"

namespace valskarn::server::push {

namespace {

// The hub's own maps are the only copy of the state here, so saving and removing have nothing to
// do and a new hub starts out empty.
class MemoryPushStore : public PushStore {
public:
    PushState Load() override { return {}; }
    void SaveRegistration(const StoredRegistration&) override {}
    // Gives 1, 2, 3 and so on, so later notifications sort after earlier ones.
    std::int64_t AddNotification(const QueuedNotification&) override { return ++added_; }
    void RemovePending(const std::vector<StoredPending>&,
                       const std::vector<std::string>&) override {}
    void RemoveNotifications(const std::vector<std::string>&) override {}

private:
    std::int64_t added_ = 0;  // under the hub's lock
};

// push_pending has one row per installation and waiting notification, and seq keeps the order of
// queueing. The index serves the deletes by notification_id, which would otherwise scan the table.
// push_notifications has a text key, so SQLite still gives it a separate rowid, and that rowid is
// the notification's order.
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

// Each public method takes mutex_ for its whole run, so calls on the one connection do not
// interleave.
class SqlitePushStore : public PushStore {
public:
    explicit SqlitePushStore(const std::string& file) : db_(file, "push database", kSchema) {}

    PushState Load() override {
        MutexLock lock(mutex_);
        PushState state;
        SqliteStatement registrations(
            db_.Handle(), "SELECT user_id, application_id, enabled FROM push_registrations");
        while (registrations.Step()) {
            state.Registrations.push_back(
                {registrations.Text(0), registrations.Text(1), registrations.Int(2) != 0});
        }
        // rowid goes into the last field, Order: the same number AddNotification returned when the
        // row was written.
        SqliteStatement notifications(
            db_.Handle(),
            "SELECT id, title, body, sent_at, rowid FROM push_notifications ORDER BY rowid");
        while (notifications.Step()) {
            state.Notifications.push_back({notifications.Text(0), notifications.Text(1),
                                           notifications.Text(2), notifications.Int(3),
                                           notifications.Int(4)});
        }
        SqliteStatement pending(db_.Handle(),
                                "SELECT user_id, notification_id FROM push_pending ORDER BY seq");
        while (pending.Step()) {
            state.Pending.push_back({pending.Text(0), pending.Text(1)});
        }
        return state;
    }

    // user_id is the primary key, so saving again replaces the user's row instead of adding a
    // second one.
    void SaveRegistration(const StoredRegistration& registration) override {
        MutexLock lock(mutex_);
        SqliteStatement(
            db_.Handle(),
            "INSERT OR REPLACE INTO push_registrations (user_id, application_id, enabled) "
            "VALUES (?, ?, ?)")
            .Bind(1, registration.UserId)
            .Bind(2, registration.ApplicationId)
            .Bind(3, std::int64_t{registration.Enabled ? 1 : 0})
            .Run();
    }

    // Returns the new row's rowid as the order. SQLite picks one above the highest in the table:
    // with rows 4 and 7 stored, the next is 8, so a new notification sorts after all that are
    // still stored.
    std::int64_t AddNotification(const QueuedNotification& queued) override {
        MutexLock lock(mutex_);
        std::int64_t order = 0;
        db_.InTransaction([&]() REQUIRES(mutex_) {
            const auto& notification = queued.What;
            SqliteStatement(db_.Handle(),
                            "INSERT INTO push_notifications (id, title, body, sent_at) "
                            "VALUES (?, ?, ?, ?)")
                .Bind(1, notification.Id)
                .Bind(2, notification.Title)
                .Bind(3, notification.Body)
                .Bind(4, notification.SentAtSeconds)
                .Run();
            // Read before the pending rows are inserted, because each insert on the connection
            // changes this value and it would then be a push_pending number.
            order = sqlite3_last_insert_rowid(db_.Handle());
            SqliteStatement add(
                db_.Handle(), "INSERT INTO push_pending (user_id, notification_id) VALUES (?, ?)");
            for (const auto& userId : queued.Recipients) {
                add.Bind(1, userId).Bind(2, notification.Id).Run();
            }
            // In the same transaction as the insert, so a full installation does not lose its
            // oldest entry without gaining the new one.
            RemoveLocked(queued.PushedOut, queued.Forgotten);
        });
        return order;
    }

    void RemovePending(const std::vector<StoredPending>& pending,
                       const std::vector<std::string>& forgotten) override {
        MutexLock lock(mutex_);
        db_.InTransaction([&]() REQUIRES(mutex_) { RemoveLocked(pending, forgotten); });
    }

    // No single entries are given, since removing a notification also removes its pending rows for
    // every user.
    void RemoveNotifications(const std::vector<std::string>& ids) override {
        MutexLock lock(mutex_);
        db_.InTransaction([&]() REQUIRES(mutex_) { RemoveLocked({}, ids); });
    }

private:
    // Inside a transaction.
    void RemoveLocked(const std::vector<StoredPending>& pending,
                      const std::vector<std::string>& notifications) REQUIRES(mutex_) {
        // Takes the notification off one user's list only; other users still waiting for it keep
        // their rows.
        SqliteStatement remove(
            db_.Handle(), "DELETE FROM push_pending WHERE user_id = ? AND notification_id = ?");
        for (const auto& entry : pending) {
            remove.Bind(1, entry.UserId).Bind(2, entry.NotificationId).Run();
        }
        // The schema declares no foreign key, so nothing cascades: the pending rows have to be
        // deleted along with the notification, or they would stay behind pointing at nothing.
        SqliteStatement entries(db_.Handle(), "DELETE FROM push_pending WHERE notification_id = ?");
        SqliteStatement notification(db_.Handle(), "DELETE FROM push_notifications WHERE id = ?");
        for (const auto& id : notifications) {
            entries.Bind(1, id).Run();
            notification.Bind(1, id).Run();
        }
    }

    Mutex mutex_;
    SqliteDatabase db_ GUARDED_BY(mutex_);
};

}  // namespace

std::unique_ptr<PushStore> MakeMemoryPushStore() {
    return std::make_unique<MemoryPushStore>();
}

// The schema uses IF NOT EXISTS throughout, so an existing file is opened with its contents kept.
std::unique_ptr<PushStore> MakeSqlitePushStore(const std::string& file) {
    return std::make_unique<SqlitePushStore>(file);
}

}  // namespace valskarn::server::push
