#pragma once
// Where the push service keeps registrations and pending notifications, so that a restart of
// the server loses neither a player's choice nor a notification still on its way.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace valskarn::server::push {

struct Notification {
    std::string Id;
    std::string Title;
    std::string Body;
    std::int64_t SentAtSeconds = 0;
};

struct StoredRegistration {
    std::string UserId;
    std::string ApplicationId;
    bool Enabled = true;
};

struct StoredPending {
    std::string UserId;
    std::string NotificationId;
};

struct PushState {
    std::vector<StoredRegistration> Registrations;
    std::vector<Notification> Notifications;
    std::vector<StoredPending> Pending;  // in the order queued
};

class PushStore {
public:
    virtual ~PushStore() = default;
    virtual PushState Load() = 0;
    virtual void SaveRegistration(const StoredRegistration& registration) = 0;
    // The notification and its pending entries, in one transaction.
    virtual void AddNotification(const Notification& notification,
                                 const std::vector<std::string>& recipients) = 0;
    virtual void RemovePending(const std::vector<StoredPending>& pending) = 0;
    // Drops notifications (and their pending entries) by id.
    virtual void RemoveNotifications(const std::vector<std::string>& ids) = 0;
};

std::unique_ptr<PushStore> MakeMemoryPushStore();
// An SQLite file of its own (created when missing); each call is durable when it returns.
std::unique_ptr<PushStore> MakeSqlitePushStore(const std::string& file);

}  // namespace valskarn::server::push
