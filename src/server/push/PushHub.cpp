/*
 * Keeps registrations, waiting notifications and open channels in maps under one mutex, with a
 * store behind them. A request such as Send or Acknowledge works out its effect, writes it to the
 * store and only then changes the maps, so a write that throws does not leave the maps ahead of
 * the store. Changes the store reports come in through Apply and touch only the maps and channels.
 * Every id in an installation's Pending has an entry in notifications_, whose Holders counts the
 * installations listing it; EnqueueLocked, ReleaseLocked and DropLocked keep the two in step.
 */
#include "server/push/PushHub.hpp"

#include <algorithm>
#include <cctype>

#include "protocol/ServiceError.hpp"
#include "server/SecureRandom.hpp"

namespace valskarn::server::push {

using protocol::BadRequest;
using protocol::ErrorCode;
using protocol::ServiceError;

// The 32 digits and 4 dashes make 36 characters, with dashes at 8, 8 + 1 + 4 = 13, 18 and 23.
// Digits of either letter case pass. The cast is needed because isxdigit is undefined for negative
// char values.
bool IsUuid(std::string_view text) {
    static constexpr std::size_t dashes[] = {8, 13, 18, 23};
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = std::find(std::begin(dashes), std::end(dashes), i) != std::end(dashes);
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

namespace {

// Ignores letter case. The form of std::equal that takes both ends also compares the lengths, so a
// mere prefix does not match.
bool SameUuid(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The limit counts bytes, not characters, and a text of exactly maxBytes passes.
void RequireText(const std::string& text, std::size_t maxBytes, const char* what) {
    if (text.size() > maxBytes) {
        throw BadRequest(std::string("The notification's ") + what + " is longer than " +
                         std::to_string(maxBytes) + " bytes");
    }
}

}  // namespace

PushHub::PushHub(PushOptions options, std::unique_ptr<PushStore> store, WallClock now)
    : options_(std::move(options)), store_(std::move(store)), now_(std::move(now)) {
    auto state = store_->Load();
    {
        MutexLock lock(mutex_);
        LoadLocked(std::move(state));
        // Whatever outlived its time while the server was stopped leaves the store as well, before
        // any channel can be opened.
        ExpireLocked();
    }
    // Last, and outside the lock: the callback goes through Apply, which takes mutex_ itself and
    // needs the loaded maps to work on.
    store_->Follow([this](PushChanges changes) { Apply(std::move(changes)); });
}

// Members are destroyed in reverse order of declaration, so without the reset the maps and mutex_
// would be gone while store_ was still alive.
PushHub::~PushHub() {
    // The store's feed calls into the hub: it stops first.
    store_.reset();
}

// Rebuilds both maps from scratch but leaves channels_ alone, so open channels survive a reload.
// Notifications go in before the pending entries because EnqueueLocked looks each one up, and
// Holders starts at 0 and is counted up again there.
void PushHub::LoadLocked(PushState state) {
    installations_.clear();
    notifications_.clear();
    for (auto& registration : state.Registrations) {
        installations_[registration.UserId] = {
            registration.Enabled, std::move(registration.ApplicationId), {}};
    }
    for (auto& notification : state.Notifications) {
        // A copy, because the notification is moved from in the same call that takes the key.
        auto id = notification.Id;
        notifications_.emplace(std::move(id), Held{std::move(notification)});
    }
    for (const auto& pending : state.Pending) {
        // Entries for an unknown or switched-off installation, or for a notification that is not
        // there, are skipped.
        auto installation = installations_.find(pending.UserId);
        if (installation != installations_.end() && installation->second.Enabled &&
            notifications_.contains(pending.NotificationId)) {
            EnqueueLocked(installation->second, pending.NotificationId);
        }
    }
}

std::int64_t PushHub::NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

bool PushHub::Register(const std::string& userId, const std::string& applicationId) {
    if (userId.empty()) {
        throw ServiceError(ErrorCode::Unauthenticated, "Sign in before registering for push");
    }
    if (!IsUuid(applicationId)) {
        throw BadRequest("The application id must be a UUID (8-4-4-4-12 hexadecimal digits)");
    }
    if (!options_.ApplicationId.empty() && !SameUuid(applicationId, options_.ApplicationId)) {
        throw ServiceError(ErrorCode::PermissionDenied,
                           "The application id is not this server's application");
    }
    // Judged on everything other nodes did before, so that a choice made a moment ago at
    // another node is neither answered wrongly nor written over.
    store_->CatchUp();
    // Taken only after CatchUp, since changes from the store arrive through Apply, which locks the
    // same mutex.
    MutexLock lock(mutex_);
    auto found = installations_.find(userId);
    // An exact comparison, unlike SameUuid: the same id in another letter case is saved again,
    // which does no more than update the stored text.
    if (found != installations_.end() && found->second.ApplicationId == applicationId) {
        return found->second.Enabled;
    }
    // A first registration starts switched on. Registering again with a different application id
    // keeps an earlier choice to be off.
    const bool enabled = found == installations_.end() || found->second.Enabled;
    store_->SaveRegistration({userId, applicationId, enabled});
    auto& installation = installations_[userId];
    installation.ApplicationId = applicationId;
    return installation.Enabled;
}

void PushHub::SetEnabled(const std::string& userId, bool enabled) {
    store_->CatchUp();  // as Register does
    MutexLock lock(mutex_);
    auto found = installations_.find(userId);
    if (found == installations_.end()) {
        throw ServiceError(ErrorCode::FailedPrecondition,
                           "This installation is not registered for push");
    }
    auto& installation = found->second;
    if (installation.Enabled == enabled) {
        return;
    }
    std::vector<StoredPending> dropped;
    if (!enabled) {
        for (const auto& id : installation.Pending) {
            dropped.push_back({userId, id});
        }
    }
    // Must be worked out before ReleaseLocked, while Holders still counts this installation.
    const auto forgotten = UnheldAfter(dropped);
    // Dropped first: should the choice then fail to be saved, what was waiting is lost, but an
    // installation off never keeps notifications that come back when it is turned on again.
    if (!dropped.empty()) {
        store_->RemovePending(dropped, forgotten);
        ReleaseLocked(dropped);
        DropLocked(forgotten);
    }
    store_->SaveRegistration({userId, installation.ApplicationId, enabled});
    installation.Enabled = enabled;
}

// Replays what is pending, oldest first, before returning the id, so `delivery` can run before the
// caller knows its channel. A user who is not registered, or is switched off, still gets a
// channel; it stays silent until notifications are queued for that user.
ChannelId PushHub::OpenChannel(const std::string& userId, Delivery delivery) {
    if (userId.empty()) {
        throw ServiceError(ErrorCode::Unauthenticated, "Sign in before listening for push");
    }
    MutexLock lock(mutex_);
    ExpireLocked();
    const auto id = nextChannel_++;
    auto& channel = channels_[id] = {userId, std::move(delivery)};
    if (auto found = installations_.find(userId);
        found != installations_.end() && found->second.Enabled) {
        for (const auto& pending : found->second.Pending) {
            channel.Deliver(notifications_.at(pending).What);
        }
    }
    return id;
}

// Deliveries run under the same lock, so once this returns the callback is neither running nor
// called again. An unknown id does nothing.
void PushHub::CloseChannel(ChannelId channel) {
    MutexLock lock(mutex_);
    channels_.erase(channel);
}

// Ids that are not pending for this user are ignored, so acknowledging twice is harmless and
// writes nothing to the store.
void PushHub::Acknowledge(const std::string& userId, const std::vector<std::string>& ids) {
    MutexLock lock(mutex_);
    auto found = installations_.find(userId);
    if (found == installations_.end()) {
        return;
    }
    const auto& pending = found->second.Pending;
    std::vector<StoredPending> removed;
    for (const auto& id : ids) {
        const bool held = std::find(pending.begin(), pending.end(), id) != pending.end();
        // UnheldAfter counts entries, so a repeated id would count as two holders: with 2
        // installations waiting, one user naming the id twice would make it look unheld and drop
        // it for the other as well.
        const bool repeated = std::any_of(removed.begin(), removed.end(), [&](const auto& entry) {
            return entry.NotificationId == id;
        });
        if (held && !repeated) {
            removed.push_back({userId, id});
        }
    }
    if (removed.empty()) {
        return;
    }
    const auto forgotten = UnheldAfter(removed);
    store_->RemovePending(removed, forgotten);
    ReleaseLocked(removed);
    DropLocked(forgotten);
}

SendResult PushHub::Send(const std::string& title, const std::string& body,
                         const std::optional<std::string>& to) {
    if (title.empty() && body.empty()) {
        throw BadRequest("A notification needs a title or a body");
    }
    RequireText(title, options_.MaxTitleBytes, "title");
    RequireText(body, options_.MaxBodyBytes, "body");

    store_->CatchUp();  // to every installation registered or turned off before, at any node
    MutexLock lock(mutex_);
    ExpireLocked();
    // The id is eight random bytes in hexadecimal. Order stays 0 until the store assigns the real
    // one below.
    QueuedNotification queued{
        {ToHex(SecureRandomBytes(8).data(), 8), title, body, NowSeconds(), 0}, {}, {}, {}};
    auto& recipients = queued.Recipients;
    if (to) {
        auto found = installations_.find(*to);
        if (found == installations_.end()) {
            throw ServiceError(ErrorCode::NotFound,
                               "No installation " + *to + " is registered for push");
        }
        if (!found->second.Enabled) {
            throw ServiceError(ErrorCode::FailedPrecondition,
                               "Installation " + *to + " has turned notifications off");
        }
        recipients.push_back(*to);
    } else {
        for (const auto& [userId, installation] : installations_) {
            if (installation.Enabled) {
                recipients.push_back(userId);
            }
        }
    }

    SendResult result{queued.What.Id};
    // A broadcast that finds nobody switched on still returns an id, but nothing is stored and
    // both counts are 0.
    if (recipients.empty()) {
        return result;
    }
    // The new one is the newest: the cap pushes out the oldest of a full installation.
    for (const auto& userId : recipients) {
        const auto& pending = installations_.at(userId).Pending;
        const auto keep = options_.MaxPendingPerInstallation;
        // Makes room for one more. With keep = 100 and 100 pending, i = 0 gives 100 >= 100 and
        // pushes out the oldest, then i = 1 gives 99 and stops. With 99 pending nothing is pushed
        // out.
        for (std::size_t i = 0; i < pending.size() && pending.size() - i >= keep; ++i) {
            queued.PushedOut.push_back({userId, pending[i]});
        }
    }
    queued.Forgotten = UnheldAfter(queued.PushedOut);
    // The store writes the notification, its recipients and what they lose in one call, and
    // returns the order. If it throws, the maps have not been touched and nothing has been
    // delivered.
    queued.What.Order = store_->AddNotification(queued);

    // Released before the new id is queued, so the installations already have room when
    // EnqueueLocked applies the cap.
    ReleaseLocked(queued.PushedOut);
    DropLocked(queued.Forgotten);
    notifications_.emplace(queued.What.Id, Held{queued.What});
    for (const auto& userId : recipients) {
        ++result.Recipients;
        if (EnqueueLocked(installations_.at(userId), queued.What.Id)) {
            DeliverLocked(userId, queued.What, &result);
        }
    }
    return result;
}

// `id` must already be in notifications_, or the lookup throws. Ids are placed by the store's
// order, not by arrival: with pending orders 3, 5, 8 a late 6 gives 3, 5, 6, 8, and a cap of 3
// then drops 3. A late 2 would go to the front and be dropped itself, which is why the end looks
// for `id` again and returns false, so that it is not delivered.
bool PushHub::EnqueueLocked(Installation& installation, const std::string& id) {
    auto& pending = installation.Pending;
    if (std::find(pending.begin(), pending.end(), id) != pending.end()) {
        return false;
    }
    auto& held = notifications_.at(id);
    const auto order = held.What.Order;
    const auto at = std::find_if(pending.begin(), pending.end(),
                                 [&](const std::string& other) REQUIRES(mutex_) {
                                     return notifications_.at(other).What.Order > order;
                                 });
    pending.insert(at, id);
    ++held.Holders;
    // Notifications sent at about the same time on two nodes may leave one too many here for
    // a while; every node keeps the same newest ones, as the order is the store's.
    while (pending.size() > options_.MaxPendingPerInstallation) {
        --notifications_.at(pending.front()).Holders;
        pending.erase(pending.begin());
    }
    return std::find(pending.begin(), pending.end(), id) != pending.end();
}

// One user may hold several channels; each gets the notification and each adds one to
// DeliveredNow. `result` is null for changes that came from the store, where no sender is waiting
// for a count.
void PushHub::DeliverLocked(const std::string& userId, const Notification& notification,
                            SendResult* result) {
    for (const auto& [id, channel] : channels_) {
        if (channel.UserId == userId) {
            channel.Deliver(notification);
            if (result != nullptr) {
                ++result->DeliveredNow;
            }
        }
    }
}

// A notification exactly KeepFor old is still kept. With KeepFor at 604800 seconds and the time at
// 1000000, `oldest` is 395200: one sent at 395200 stays and one sent at 395199 goes. No timer runs
// this; it happens at construction, on OpenChannel and on Send.
void PushHub::ExpireLocked() {
    const auto oldest = NowSeconds() - options_.KeepFor.count();
    std::vector<std::string> expired;
    for (const auto& [id, held] : notifications_) {
        if (held.What.SentAtSeconds < oldest) {
            expired.push_back(id);
        }
    }
    if (expired.empty()) {
        return;
    }
    store_->RemoveNotifications(expired);
    DropLocked(expired);
}

// Changes nothing, so callers can hand the result to the store before touching the maps. A
// notification with 3 holders stays when `released` names it twice and is returned when it is
// named three times. Ids not in notifications_ are left out.
std::vector<std::string> PushHub::UnheldAfter(const std::vector<StoredPending>& released) const {
    std::map<std::string, std::size_t> letGo;
    for (const auto& entry : released) {
        ++letGo[entry.NotificationId];
    }
    std::vector<std::string> unheld;
    for (const auto& [id, count] : letGo) {
        if (auto found = notifications_.find(id);
            found != notifications_.end() && found->second.Holders <= count) {
            unheld.push_back(id);
        }
    }
    return unheld;
}

// Entries whose installation or id is not there are passed over, so Holders drops only when an id
// really leaves a Pending list. The notification itself stays in notifications_ even at 0 holders;
// erasing it is left to DropLocked.
void PushHub::ReleaseLocked(const std::vector<StoredPending>& released) {
    for (const auto& entry : released) {
        auto installation = installations_.find(entry.UserId);
        if (installation == installations_.end()) {
            continue;
        }
        auto& pending = installation->second.Pending;
        if (auto at = std::find(pending.begin(), pending.end(), entry.NotificationId);
            at != pending.end()) {
            pending.erase(at);
            --notifications_.at(entry.NotificationId).Holders;
        }
    }
}

// Clears the ids from every Pending list before erasing the notifications, since other methods
// look pending ids up with at(), which throws on a missing one. Holders needs no adjusting, as it
// goes with the entry.
void PushHub::DropLocked(const std::vector<std::string>& ids) {
    if (ids.empty()) {
        return;
    }
    const std::set<std::string> gone(ids.begin(), ids.end());
    for (auto& [userId, installation] : installations_) {
        std::erase_if(installation.Pending,
                      [&](const std::string& id) { return gone.contains(id); });
    }
    for (const auto& id : ids) {
        notifications_.erase(id);
    }
}

void PushHub::Apply(PushChanges changes) {
    MutexLock lock(mutex_);
    ApplyLocked(std::move(changes));
}

// A whole state replaces everything and the rest of the change is ignored. Otherwise the order
// matters: registrations come first so that new installations can receive what is queued, and
// releases and removals come last so that a notification sent and acknowledged within one batch
// does not stay pending.
void PushHub::ApplyLocked(PushChanges changes) {
    if (changes.Whole) {
        ReplaceLocked(std::move(*changes.Whole));
        return;
    }
    for (auto& registration : changes.Registrations) {
        auto& installation = installations_[registration.UserId];
        installation.ApplicationId = std::move(registration.ApplicationId);
        installation.Enabled = registration.Enabled;
        // Mirrors SetEnabled: an installation that is off holds nothing pending.
        if (!installation.Enabled) {
            std::vector<StoredPending> dropped;
            for (const auto& id : installation.Pending) {
                dropped.push_back({registration.UserId, id});
            }
            ReleaseLocked(dropped);
        }
    }
    for (auto& queued : changes.Queued) {
        const auto id = queued.What.Id;
        if (!notifications_.emplace(id, Held{queued.What}).second) {
            continue;  // heard of already
        }
        ReleaseLocked(queued.PushedOut);
        for (const auto& userId : queued.Recipients) {
            auto installation = installations_.find(userId);
            if (installation != installations_.end() && installation->second.Enabled &&
                EnqueueLocked(installation->second, id)) {
                DeliverLocked(userId, notifications_.at(id).What, nullptr);
            }
        }
    }
    // A notification nobody holds any more stays until its node forgets it or it expires.
    ReleaseLocked(changes.Released);
    DropLocked(changes.Removed);
}

// Remembers what was pending before the reload so that open channels get only what is new to them:
// if a user had a and b and the new state holds b and c, only c is delivered.
void PushHub::ReplaceLocked(PushState state) {
    std::map<std::string, std::set<std::string>> had;
    for (const auto& [userId, installation] : installations_) {
        had[userId].insert(installation.Pending.begin(), installation.Pending.end());
    }
    LoadLocked(std::move(state));
    for (const auto& [userId, installation] : installations_) {
        if (!installation.Enabled) {
            continue;
        }
        // An installation that was not known before gets an empty set here, so all its pending
        // notifications count as new.
        const auto& before = had[userId];
        for (const auto& id : installation.Pending) {
            if (!before.contains(id)) {
                DeliverLocked(userId, notifications_.at(id).What, nullptr);
            }
        }
    }
}

// Counts installation and notification pairs: one notification waiting for three installations
// adds 3.
std::size_t PushHub::PendingCount() const {
    MutexLock lock(mutex_);
    std::size_t count = 0;
    for (const auto& [userId, installation] : installations_) {
        count += installation.Pending.size();
    }
    return count;
}

// Includes installations that have turned notifications off.
std::size_t PushHub::RegisteredCount() const {
    MutexLock lock(mutex_);
    return installations_.size();
}

}  // namespace valskarn::server::push
