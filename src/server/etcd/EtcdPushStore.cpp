#include "server/etcd/EtcdPushStore.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <unordered_map>

#include "core/Mutex.hpp"
#include "protocol/ServiceError.hpp"
#include "server/etcd/EtcdClient.hpp"
#include "server/etcd/Translated.hpp"

namespace valskarn::server::etcd {

namespace {

using protocol::ErrorCode;
using protocol::ServiceError;
using push::Notification;
using push::PushChanges;
using push::PushState;
using push::QueuedNotification;
using push::StoredPending;
using push::StoredRegistration;

namespace json = boost::json;

// etcd refuses a transaction of more operations than its --max-txn-ops (128 by default).
constexpr std::size_t kOperationsPerTransaction = 100;
// A refused request at least this large was refused for its size (etcd takes 1.5 MiB unless
// its --max-request-bytes says otherwise).
constexpr std::size_t kLargeRequestBytes = 1 << 20;

// Every value under the prefix is JSON this code wrote; anything else reads as nothing.
std::optional<json::object> ObjectOf(const std::string& text) {
    boost::system::error_code error;
    auto parsed = json::parse(text, error);
    if (error || !parsed.is_object()) {
        return std::nullopt;
    }
    return std::move(parsed.get_object());
}

std::string StringIn(const json::object& object, std::string_view name) {
    const auto* found = object.if_contains(name);
    return found != nullptr && found->is_string() ? std::string(found->get_string())
                                                  : std::string();
}

class EtcdPushStore : public push::PushStore {
public:
    explicit EtcdPushStore(const EtcdStoreOptions& options)
        : options_(options),
          client_({options.Endpoints, options.Timeout, options.Reach}),
          root_(options.Prefix + "p/"),
          registrations_(root_ + "r/"),
          notifications_(root_ + "n/"),
          released_(root_ + "a/"),
          mark_(root_ + "m") {}

    ~EtcdPushStore() override { watch_.reset(); }

    PushState Load() override {
        try {
            return Read();
        } catch (const EtcdError& error) {
            throw std::runtime_error(std::string("Cannot load the push state from etcd: ") +
                                     error.what());
        }
    }

    void SaveRegistration(const StoredRegistration& registration) override {
        Translated("push store", [&] {
            Write({Operation::Put(
                registrations_ + registration.UserId,
                json::serialize(json::object{{"applicationId", registration.ApplicationId},
                                             {"enabled", registration.Enabled}}))});
        });
    }

    std::int64_t AddNotification(const QueuedNotification& queued) override {
        json::array to;
        for (const auto& userId : queued.Recipients) {
            to.emplace_back(userId);
        }
        const auto& what = queued.What;
        auto value = json::serialize(json::object{{"title", what.Title},
                                                  {"body", what.Body},
                                                  {"sentAt", what.SentAtSeconds},
                                                  {"to", std::move(to)}});
        const auto bytes = value.size();
        std::vector<Operation> operations{
            Operation::Put(notifications_ + what.Id, std::move(value))};
        // The pushed out entries take no write. What they leave unheld goes now if it fits in
        // this one transaction, or else when it expires.
        for (const auto& id : queued.Forgotten) {
            if (operations.size() + 2 > kOperationsPerTransaction) {
                break;
            }
            Forget(id, operations);
        }
        try {
            return Translated("push store", [&] { return Write(operations); });
        } catch (const ServiceError& error) {
            if (error.Code() != ErrorCode::Internal || bytes < kLargeRequestBytes) {
                throw;
            }
            throw ServiceError(ErrorCode::TooLarge,
                               "A notification to " + std::to_string(queued.Recipients.size()) +
                                   " installations (" + std::to_string(bytes) +
                                   " bytes) is more than etcd takes in one request (its "
                                   "--max-request-bytes): " +
                                   error.what());
        }
    }

    void RemovePending(const std::vector<StoredPending>& pending,
                       const std::vector<std::string>& forgotten) override {
        const std::set<std::string> gone(forgotten.begin(), forgotten.end());
        std::vector<Operation> operations;
        for (const auto& entry : pending) {
            // Deleting the notification covers it (and etcd refuses a put into a range the
            // same transaction deletes).
            if (!gone.contains(entry.NotificationId)) {
                operations.push_back(
                    Operation::Put(released_ + entry.NotificationId + "/" + entry.UserId, ""));
            }
        }
        for (const auto& id : forgotten) {
            Forget(id, operations);
        }
        Translated("push store", [&] { WriteInChunks(operations); });
    }

    void RemoveNotifications(const std::vector<std::string>& ids) override {
        std::vector<Operation> operations;
        for (const auto& id : ids) {
            Forget(id, operations);
        }
        Translated("push store", [&] { WriteInChunks(operations); });
    }

    void Follow(std::function<void(PushChanges)> changes) override {
        feed_ = std::move(changes);
        watch_ = client_.WatchRange(
            root_, PrefixEnd(root_), loaded_ + 1,
            {[this](const WatchBatch& batch) { Dispatch(batch); }, [this] { return ReadAfresh(); },
             options_.OnWatch, options_.OnFault});
    }

    // Writes the mark and waits until the watch has passed its revision: the watch brings
    // every revision under p/ in order, so everything changed before is here then.
    bool CatchUp() override {
        if (!watch_) {
            return false;
        }
        std::int64_t revision = 0;
        try {
            revision = Write({Operation::Put(mark_, "")});
        } catch (const EtcdError&) {
            return false;  // judged on what is here, as without a shared store
        }
        MutexLock lock(appliedMutex_);
        return appliedChanged_.wait_for(
            lock.Native(), options_.Timeout,
            [&]() REQUIRES(appliedMutex_) { return applied_ >= revision; });
    }

private:
    void Forget(const std::string& id, std::vector<Operation>& operations) const {
        const auto entries = released_ + id + "/";
        operations.push_back(Operation::Delete(notifications_ + id));
        operations.push_back(Operation::Delete(entries, PrefixEnd(entries)));
    }

    // One transaction; its keys are remembered so that the watch leaves their echo out (the
    // hub has it, and an echo that came after a later change would undo that). The lock spans
    // the call, so the watch never judges an echo before it is remembered.
    std::int64_t Write(const std::vector<Operation>& operations) {
        MutexLock lock(ownMutex_);
        const auto revision = client_.Txn({}, operations).Revision;
        for (const auto& operation : operations) {
            if (operation.RangeEnd.empty()) {
                own_[operation.Key] = revision;
            }
        }
        return revision;
    }

    // Releases and deletions change nothing when applied twice: their echo is not left out,
    // so that the chunks written before one that failed reach the hub too.
    void WriteInChunks(const std::vector<Operation>& operations) {
        for (std::size_t first = 0; first < operations.size(); first += kOperationsPerTransaction) {
            const auto last = std::min(operations.size(), first + kOperationsPerTransaction);
            client_.Txn({}, {operations.begin() + static_cast<std::ptrdiff_t>(first),
                             operations.begin() + static_cast<std::ptrdiff_t>(last)});
        }
    }

    std::optional<StoredRegistration> RegistrationOf(const KeyValue& kv) const {
        auto object = ObjectOf(kv.Value);
        if (!object) {
            return std::nullopt;
        }
        const auto* enabled = object->if_contains("enabled");
        return StoredRegistration{kv.Key.substr(registrations_.size()),
                                  StringIn(*object, "applicationId"),
                                  enabled == nullptr || !enabled->is_bool() || enabled->get_bool()};
    }

    std::optional<QueuedNotification> NotificationOf(const KeyValue& kv) const {
        auto object = ObjectOf(kv.Value);
        if (!object) {
            return std::nullopt;
        }
        const auto* sentAt = object->if_contains("sentAt");
        QueuedNotification queued{
            {kv.Key.substr(notifications_.size()), StringIn(*object, "title"),
             StringIn(*object, "body"),
             sentAt != nullptr && sentAt->is_int64() ? sentAt->get_int64() : 0, kv.CreateRevision},
            {},
            {},
            {}};
        if (const auto* to = object->if_contains("to"); to != nullptr && to->is_array()) {
            for (const auto& userId : to->get_array()) {
                if (userId.is_string()) {
                    queued.Recipients.emplace_back(userId.get_string());
                }
            }
        }
        return queued;
    }

    std::optional<StoredPending> ReleasedOf(const KeyValue& kv) const {
        const auto rest = kv.Key.substr(released_.size());
        const auto slash = rest.find('/');
        if (slash == std::string::npos) {
            return std::nullopt;
        }
        return StoredPending{rest.substr(slash + 1), rest.substr(0, slash)};
    }

    PushState Read() {
        const auto all = client_.Range(root_, PrefixEnd(root_));
        PushState state;
        std::vector<QueuedNotification> queued;
        std::set<std::pair<std::string, std::string>> released;  // (notification, user)
        for (const auto& kv : all.Kvs) {
            if (kv.Key.starts_with(registrations_)) {
                if (auto registration = RegistrationOf(kv)) {
                    state.Registrations.push_back(std::move(*registration));
                }
            } else if (kv.Key.starts_with(notifications_)) {
                if (auto notification = NotificationOf(kv)) {
                    queued.push_back(std::move(*notification));
                }
            } else if (kv.Key.starts_with(released_)) {
                if (auto entry = ReleasedOf(kv)) {
                    released.emplace(entry->NotificationId, entry->UserId);
                }
            }
        }
        std::sort(queued.begin(), queued.end(),
                  [](const auto& a, const auto& b) { return a.What.Order < b.What.Order; });
        for (auto& notification : queued) {
            for (auto& userId : notification.Recipients) {
                if (!released.contains({notification.What.Id, userId})) {
                    state.Pending.push_back({std::move(userId), notification.What.Id});
                }
            }
            state.Notifications.push_back(std::move(notification.What));
        }
        loaded_ = all.Revision;
        return state;
    }

    // Whether the event is this node's own write (or older than it): the hub has it already.
    bool OwnLocked(const WatchEvent& event) REQUIRES(ownMutex_) {
        auto own = own_.find(event.Kv.Key);
        if (own == own_.end()) {
            return false;
        }
        const auto mine = own->second;
        if (mine > event.Kv.ModRevision) {
            return true;
        }
        own_.erase(own);  // its echo, or a later write of another node: nothing more to wait for
        return mine == event.Kv.ModRevision;
    }

    void Dispatch(const WatchBatch& batch) {
        PushChanges changes;
        bool any = false;
        {
            MutexLock lock(ownMutex_);
            for (const auto& event : batch.Events) {
                const auto& kv = event.Kv;
                if (OwnLocked(event)) {
                    continue;
                }
                if (kv.Key.starts_with(registrations_) && !event.Deleted) {
                    if (auto registration = RegistrationOf(kv)) {
                        changes.Registrations.push_back(std::move(*registration));
                        any = true;
                    }
                } else if (kv.Key.starts_with(notifications_)) {
                    if (event.Deleted) {
                        changes.Removed.push_back(kv.Key.substr(notifications_.size()));
                        any = true;
                    } else if (auto queued = NotificationOf(kv)) {
                        changes.Queued.push_back(std::move(*queued));
                        any = true;
                    }
                } else if (kv.Key.starts_with(released_) && !event.Deleted) {
                    if (auto entry = ReleasedOf(kv)) {
                        changes.Released.push_back(std::move(*entry));
                        any = true;
                    }
                }
            }
        }
        try {
            if (any && feed_) {
                feed_(std::move(changes));
            }
        } catch (...) {
            Applied(batch.Revision);  // passed over, as the watch goes on past it
            throw;
        }
        Applied(batch.Revision);
    }

    void Applied(std::int64_t revision) {
        {
            MutexLock lock(appliedMutex_);
            applied_ = std::max(applied_, revision);
        }
        appliedChanged_.notify_all();
    }

    // etcd dropped the revisions the watch still needed: read everything afresh.
    std::int64_t ReadAfresh() {
        PushChanges changes;
        {
            MutexLock lock(ownMutex_);
            changes.Whole = Read();
            own_.clear();
        }
        if (feed_) {
            feed_(std::move(changes));
        }
        Applied(loaded_);
        return loaded_;
    }

    const EtcdStoreOptions options_;
    Client client_;
    const std::string root_;
    const std::string registrations_;
    const std::string notifications_;
    const std::string released_;
    const std::string mark_;  // a key written only to learn how far the watch has come
    std::int64_t loaded_ = 0;
    std::function<void(PushChanges)> feed_;

    Mutex ownMutex_;
    // Key -> the revision this node last wrote it at, until the watch has passed it.
    std::unordered_map<std::string, std::int64_t> own_ GUARDED_BY(ownMutex_);

    // The last revision the watch handed on.
    Mutex appliedMutex_;
    std::condition_variable appliedChanged_;
    std::int64_t applied_ GUARDED_BY(appliedMutex_) = 0;

    std::unique_ptr<Watch> watch_;
};

}  // namespace

std::unique_ptr<push::PushStore> MakeEtcdPushStore(const EtcdStoreOptions& options) {
    return std::make_unique<EtcdPushStore>(options);
}

}  // namespace valskarn::server::etcd
