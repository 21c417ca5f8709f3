#pragma once
// The push service: one channel per signed-in installation (its user id). An installation
// registers with the app's application id and is then sent notifications unless it has turned
// them off; the choice is kept here. A notification reaches the installation's open channels at
// once and stays pending until the app acknowledges it, so an app that was away gets it when it
// next connects; pending notifications expire after a set time. Over a store shared by several
// nodes, what another node changes reaches this one's channels too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Mutex.hpp"
#include "protocol/Messages.hpp"
#include "server/Paths.hpp"
#include "server/push/PushStore.hpp"

namespace valskarn::server::push {

struct PushOptions {
    // The application id apps must register with; empty accepts any id of the UUID form.
    std::string ApplicationId;
    // How long a notification waits for an installation that is away.
    std::chrono::seconds KeepFor{std::chrono::hours(24 * 7)};
    // Pending notifications kept per installation; the oldest go first.
    std::size_t MaxPendingPerInstallation = 100;
    std::size_t MaxTitleBytes = protocol::PushSend::MaxTitleBytes;
    std::size_t MaxBodyBytes = protocol::PushSend::MaxBodyBytes;
};

using ChannelId = std::uint64_t;
using Delivery = std::function<void(const Notification&)>;

struct SendResult {
    std::string Id;
    std::size_t Recipients = 0;    // installations it was queued for
    std::size_t DeliveredNow = 0;  // open channels it went to at once
};

class PushHub {
public:
    PushHub(PushOptions options, std::unique_ptr<PushStore> store, WallClock now);
    ~PushHub();
    PushHub(const PushHub&) = delete;
    PushHub& operator=(const PushHub&) = delete;

    // Registers `userId`; returns whether notifications are on for it (on unless turned off).
    // Throws a ServiceError for an application id of the wrong form or not this app's.
    bool Register(const std::string& userId, const std::string& applicationId);
    // Turning notifications off also drops what was pending. The installation must be
    // registered.
    void SetEnabled(const std::string& userId, bool enabled);

    // Opens a channel for `userId`: its pending notifications go to `delivery` now, later ones
    // as they are sent. `delivery` runs under the hub's lock: it must only queue.
    ChannelId OpenChannel(const std::string& userId, Delivery delivery);
    void CloseChannel(ChannelId channel);
    void Acknowledge(const std::string& userId, const std::vector<std::string>& ids);

    // To every registered installation with notifications on, or to one.
    SendResult Send(const std::string& title, const std::string& body,
                    const std::optional<std::string>& to);

    // Notifications waiting for an acknowledgement, over all installations.
    std::size_t PendingCount() const;
    std::size_t RegisteredCount() const;

private:
    struct Installation {
        bool Enabled = true;
        std::string ApplicationId;
        std::vector<std::string> Pending;  // notification ids, oldest first
    };
    struct Channel {
        std::string UserId;
        Delivery Deliver;
    };

    std::int64_t NowSeconds() const;
    void LoadLocked(PushState state) REQUIRES(mutex_);
    void ExpireLocked() REQUIRES(mutex_);
    // Queues `id` for the installation in the order of the notifications, keeping the newest
    // MaxPendingPerInstallation; true when it is pending now and was not before.
    bool EnqueueLocked(Installation& installation, const std::string& id) REQUIRES(mutex_);
    void DeliverLocked(const std::string& userId, const Notification& notification,
                       SendResult* result) REQUIRES(mutex_);
    // The ids of `ids` that nobody would wait for once `released` lets go of them.
    std::vector<std::string> UnheldAfter(const std::vector<StoredPending>& released) const
        REQUIRES(mutex_);
    // Takes each entry off its installation; forgets the notifications nobody holds then.
    void ReleaseLocked(const std::vector<StoredPending>& released) REQUIRES(mutex_);
    void DropLocked(const std::vector<std::string>& ids) REQUIRES(mutex_);
    // What other nodes changed; no store writes: the node that changed it wrote it.
    void Apply(PushChanges changes);
    void ApplyLocked(PushChanges changes) REQUIRES(mutex_);
    void ReplaceLocked(PushState state) REQUIRES(mutex_);

    PushOptions options_;
    std::unique_ptr<PushStore> store_;
    WallClock now_;
    mutable Mutex mutex_;
    std::map<std::string, Installation> installations_ GUARDED_BY(mutex_);
    struct Held {
        Notification What;
        std::size_t Holders = 0;  // installations it is pending for
    };
    std::map<std::string, Held> notifications_ GUARDED_BY(mutex_);
    std::map<ChannelId, Channel> channels_ GUARDED_BY(mutex_);
    ChannelId nextChannel_ GUARDED_BY(mutex_) = 1;
};

// Whether `text` has the 8-4-4-4-12 hexadecimal form of a UUID.
bool IsUuid(std::string_view text);

}  // namespace valskarn::server::push
