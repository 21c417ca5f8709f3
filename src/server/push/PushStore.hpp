#pragma once
// Where the push service keeps registrations and pending notifications, so that a restart of
// the server loses neither a player's choice nor a notification still on its way. A store
// shared by several nodes also tells each node what the others change.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace valskarn::server::push {

struct Notification {
    std::string Id;
    std::string Title;
    std::string Body;
    std::int64_t SentAtSeconds = 0;
    // Where it stands among the notifications: a later one's is greater. Given by the store.
    std::int64_t Order = 0;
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

// One notification as it is queued, with what queueing it displaces.
struct QueuedNotification {
    Notification What;
    std::vector<std::string> Recipients;
    // The oldest entries of installations the cap on pending notifications is full for.
    std::vector<StoredPending> PushedOut;
    // Notifications nobody waits for any more once those entries are gone.
    std::vector<std::string> Forgotten;
};

struct PushState {
    std::vector<StoredRegistration> Registrations;
    std::vector<Notification> Notifications;
    std::vector<StoredPending> Pending;  // in the order queued
};

// What other nodes changed, in the order they changed it.
struct PushChanges {
    std::vector<StoredRegistration> Registrations;
    std::vector<QueuedNotification> Queued;
    std::vector<StoredPending> Released;  // acknowledged, or dropped when turned off
    std::vector<std::string> Removed;     // notifications gone (expired or forgotten)
    // Set when the store had to read everything afresh: what it does not hold is gone.
    std::optional<PushState> Whole;
};

class PushStore {
public:
    virtual ~PushStore() = default;
    virtual PushState Load() = 0;
    virtual void SaveRegistration(const StoredRegistration& registration) = 0;
    // All of `queued` in one transaction; returns the notification's order.
    virtual std::int64_t AddNotification(const QueuedNotification& queued) = 0;
    // Drops the entries and the notifications that leaves nobody waiting for.
    virtual void RemovePending(const std::vector<StoredPending>& pending,
                               const std::vector<std::string>& forgotten) = 0;
    // Drops notifications (and their pending entries) by id.
    virtual void RemoveNotifications(const std::vector<std::string>& ids) = 0;
    // From the state Load returned on, tells `changes` what other nodes change, on a thread
    // of its own. A store no other node writes has nothing to tell.
    virtual void Follow(std::function<void(PushChanges)> changes) { (void)changes; }
    // Waits until Follow has told everything other nodes changed before the call. False when
    // there is nobody to hear from, or it could not tell.
    virtual bool CatchUp() { return false; }
};

std::unique_ptr<PushStore> MakeMemoryPushStore();
// An SQLite file of its own (created when missing); each call is durable when it returns.
std::unique_ptr<PushStore> MakeSqlitePushStore(const std::string& file);

}  // namespace valskarn::server::push
