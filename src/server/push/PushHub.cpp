#include "server/push/PushHub.hpp"

#include <algorithm>
#include <cctype>

#include "protocol/ServiceError.hpp"
#include "server/SecureRandom.hpp"

namespace valskarn::server::push {

using protocol::BadRequest;
using protocol::ErrorCode;
using protocol::ServiceError;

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

bool SameUuid(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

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
    for (auto& registration : state.Registrations) {
        installations_[registration.UserId] = {
            registration.Enabled, std::move(registration.ApplicationId), {}};
    }
    for (auto& notification : state.Notifications) {
        auto id = notification.Id;
        notifications_.emplace(std::move(id), Held{std::move(notification)});
    }
    for (auto& pending : state.Pending) {
        auto installation = installations_.find(pending.UserId);
        auto held = notifications_.find(pending.NotificationId);
        if (installation != installations_.end() && held != notifications_.end()) {
            ++held->second.Holders;
            installation->second.Pending.push_back(std::move(pending.NotificationId));
        }
    }
    std::lock_guard lock(mutex_);
    ExpireLocked();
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
    std::lock_guard lock(mutex_);
    auto [it, added] = installations_.try_emplace(userId);
    if (added || it->second.ApplicationId != applicationId) {
        it->second.ApplicationId = applicationId;
        store_->SaveRegistration({userId, applicationId, it->second.Enabled});
    }
    return it->second.Enabled;
}

void PushHub::SetEnabled(const std::string& userId, bool enabled) {
    std::lock_guard lock(mutex_);
    auto found = installations_.find(userId);
    if (found == installations_.end()) {
        throw ServiceError(ErrorCode::FailedPrecondition,
                           "This installation is not registered for push");
    }
    auto& installation = found->second;
    if (installation.Enabled == enabled) {
        return;
    }
    store_->SaveRegistration({userId, installation.ApplicationId, enabled});
    installation.Enabled = enabled;
    if (!enabled && !installation.Pending.empty()) {
        std::vector<StoredPending> dropped;
        for (const auto& id : installation.Pending) {
            dropped.push_back({userId, id});
        }
        store_->RemovePending(dropped);
        auto ids = std::move(installation.Pending);
        installation.Pending.clear();
        ReleaseLocked(ids);
    }
}

ChannelId PushHub::OpenChannel(const std::string& userId, Delivery delivery) {
    if (userId.empty()) {
        throw ServiceError(ErrorCode::Unauthenticated, "Sign in before listening for push");
    }
    std::lock_guard lock(mutex_);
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

void PushHub::CloseChannel(ChannelId channel) {
    std::lock_guard lock(mutex_);
    channels_.erase(channel);
}

void PushHub::Acknowledge(const std::string& userId, const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    auto found = installations_.find(userId);
    if (found == installations_.end()) {
        return;
    }
    auto& pending = found->second.Pending;
    std::vector<StoredPending> removed;
    std::vector<std::string> removedIds;
    for (const auto& id : ids) {
        auto at = std::find(pending.begin(), pending.end(), id);
        if (at != pending.end()) {
            removed.push_back({userId, id});
            removedIds.push_back(id);
            pending.erase(at);
        }
    }
    if (!removed.empty()) {
        store_->RemovePending(removed);
        ReleaseLocked(removedIds);
    }
}

SendResult PushHub::Send(const std::string& title, const std::string& body,
                         const std::optional<std::string>& to) {
    if (title.empty() && body.empty()) {
        throw BadRequest("A notification needs a title or a body");
    }
    RequireText(title, options_.MaxTitleBytes, "title");
    RequireText(body, options_.MaxBodyBytes, "body");

    std::lock_guard lock(mutex_);
    ExpireLocked();
    std::vector<std::string> recipients;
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

    Notification notification{ToHex(SecureRandomBytes(8).data(), 8), title, body, NowSeconds()};
    SendResult result{notification.Id};
    if (recipients.empty()) {
        return result;
    }
    store_->AddNotification(notification, recipients);
    notifications_.emplace(notification.Id, Held{notification});
    for (const auto& userId : recipients) {
        QueueLocked(userId, installations_.at(userId), notification, result);
    }
    return result;
}

void PushHub::QueueLocked(const std::string& userId, Installation& installation,
                          const Notification& notification, SendResult& result) {
    installation.Pending.push_back(notification.Id);
    ++notifications_.at(notification.Id).Holders;
    ++result.Recipients;
    if (installation.Pending.size() > options_.MaxPendingPerInstallation) {
        const auto oldest = installation.Pending.front();
        installation.Pending.erase(installation.Pending.begin());
        store_->RemovePending({{userId, oldest}});
        ReleaseLocked({oldest});
    }
    for (const auto& [id, channel] : channels_) {
        if (channel.UserId == userId) {
            channel.Deliver(notification);
            ++result.DeliveredNow;
        }
    }
}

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
    for (auto& [userId, installation] : installations_) {
        std::erase_if(installation.Pending, [&](const std::string& id) {
            return std::find(expired.begin(), expired.end(), id) != expired.end();
        });
    }
    for (const auto& id : expired) {
        notifications_.erase(id);
    }
}

void PushHub::ReleaseLocked(const std::vector<std::string>& ids) {
    std::vector<std::string> unheld;
    for (const auto& id : ids) {
        auto found = notifications_.find(id);
        if (found != notifications_.end() && --found->second.Holders == 0) {
            notifications_.erase(found);
            unheld.push_back(id);
        }
    }
    if (!unheld.empty()) {
        store_->RemoveNotifications(unheld);
    }
}

std::size_t PushHub::PendingCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [userId, installation] : installations_) {
        count += installation.Pending.size();
    }
    return count;
}

std::size_t PushHub::RegisteredCount() const {
    std::lock_guard lock(mutex_);
    return installations_.size();
}

}  // namespace valskarn::server::push
