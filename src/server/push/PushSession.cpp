/*
 * Turns the push operations of one connection into PushHub calls and the hub's deliveries into
 * event frames for the sink. Handle checks the caller, decodes the arguments, calls the hub and
 * encodes the answer; refusals leave it as exceptions. channels_ maps the client's listener
 * numbers to hub channels, and Close, also run by the destructor, ends them all. The hub is held
 * by reference and must outlive the session. Locks are taken in one order, the session's and then
 * the hub's.
 */
#include "server/push/PushSession.hpp"

#include "protocol/Messages.hpp"
#include "protocol/ServiceError.hpp"

namespace valskarn::server::push {

using protocol::ErrorCode;
using protocol::ServiceError;

namespace json = boost::json;

namespace {

protocol::PushNotification ToMessage(const Notification& notification) {
    return {notification.Id, notification.Title, notification.Body, notification.SentAtSeconds};
}

void RequireSignedIn(const PushCaller& caller) {
    if (caller.UserId.empty()) {
        throw ServiceError(ErrorCode::Unauthenticated, "Sign in first");
    }
}

}  // namespace

json::object EncodeNotification(const Notification& notification) {
    return ToMessage(notification).Encode();
}

json::value PushSession::Handle(const std::string& op, const json::object& args,
                                const PushCaller& caller) {
    // Sign-in is checked before the arguments are decoded, so a signed-out caller is told to sign
    // in even when the request is malformed.
    if (op == protocol::op::PushRegister) {
        RequireSignedIn(caller);
        const auto given = protocol::PushRegister::Decode(args);
        return protocol::PushEnabled{hub_.Register(caller.UserId, given.ApplicationId)}.Encode();
    }
    if (op == protocol::op::PushSetEnabled) {
        RequireSignedIn(caller);
        const auto given = protocol::PushSetEnabled::Decode(args);
        hub_.SetEnabled(caller.UserId, given.Enabled);
        // The hub throws if the change fails, so reaching this line means the requested state is
        // the current one.
        return protocol::PushEnabled{given.Enabled}.Encode();
    }
    if (op == protocol::op::PushListen) {
        RequireSignedIn(caller);
        const auto sub = protocol::PushListen::Decode(args).Sub;
        MutexLock lock(mutex_);
        if (channels_.contains(sub)) {
            throw protocol::BadRequest("Listener " + std::to_string(sub) +
                                       " is already registered");
        }
        // Pending notifications are replayed inside OpenChannel, so events for `sub` can reach the
        // sink before this request is answered. The callback runs under the hub's lock, and during
        // the replay under mutex_ too, so it must not lock mutex_. If OpenChannel throws, no entry
        // is left for `sub`, because the right side of an assignment is evaluated first.
        channels_[sub] = hub_.OpenChannel(caller.UserId, [this, sub](const Notification& n) {
            // The session adds the version last, so this frame's members keep their order.
            json::object frame{{"event", protocol::PushNotificationEvent::Name}, {"sub", sub}};
            for (auto& member : protocol::PushNotificationEvent{ToMessage(n)}.Encode()) {
                frame.emplace(member.key(), std::move(member.value()));
            }
            sink_(std::move(frame));
        });
        return json::object();
    }
    if (op == protocol::op::PushAck) {
        RequireSignedIn(caller);
        hub_.Acknowledge(caller.UserId, protocol::PushAck::Decode(args).Ids);
        return json::object();
    }
    if (op == protocol::op::PushSend) {
        // Depends on the operator flag alone; the user id is not looked at.
        if (!caller.IsOperator) {
            throw ServiceError(ErrorCode::PermissionDenied,
                               "permission denied: only operators send notifications");
        }
        const auto given = protocol::PushSend::Decode(args);
        const auto result = hub_.Send(given.Title, given.Body, given.To);
        return protocol::PushSendResult{result.Id, static_cast<std::int64_t>(result.Recipients),
                                        static_cast<std::int64_t>(result.DeliveredNow)}
            .Encode();
    }
    throw protocol::BadRequest("Unknown operation \"" + op + "\"");
}

// A number this session does not hold is ignored.
void PushSession::Unlisten(std::uint64_t sub) {
    MutexLock lock(mutex_);
    if (auto found = channels_.find(sub); found != channels_.end()) {
        hub_.CloseChannel(found->second);
        channels_.erase(found);
    }
}

std::size_t PushSession::ListenerCount() const {
    MutexLock lock(mutex_);
    return channels_.size();
}

bool PushSession::Holds(std::uint64_t sub) const {
    MutexLock lock(mutex_);
    return channels_.contains(sub);
}

// Once each CloseChannel has returned, the hub no longer calls the callbacks that capture `this`,
// which is what lets the destructor rely on it. A second call finds the map empty and does
// nothing.
void PushSession::Close() {
    MutexLock lock(mutex_);
    for (const auto& [sub, channel] : channels_) {
        hub_.CloseChannel(channel);
    }
    channels_.clear();
}

}  // namespace valskarn::server::push
