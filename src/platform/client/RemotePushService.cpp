/*
 * Carries push registration, settings, notifications and acknowledgements over one server
 * connection. Three of the operations are single requests whose arguments are packed into a JSON
 * object. Listening is a subscription instead: events are parsed and filtered on the I/O thread,
 * then handed through a gate to the main thread's queue, where the handler runs.
 */
#include "platform/client/RemotePushService.hpp"

#include <set>

#include "platform/client/Listener.hpp"
#include "protocol/Names.hpp"

namespace valskarn::platform::client {

namespace {

// A missing key and a value of another type both give an empty string, so callers need no separate
// check.
std::string StringAt(const Object& object, std::string_view key) {
    const auto* found = object.if_contains(key);
    return found && found->is_string() ? std::string(found->get_string()) : std::string();
}

}  // namespace

Task<bool> RemotePushService::RegisterAsync(std::string applicationId) {
    Object args;
    args["applicationId"] = std::move(applicationId);
    const auto result =
        co_await connection_->Request(std::string(protocol::op::PushRegister), std::move(args));
    // The answer counts as enabled only for an object whose "enabled" is the boolean true; a
    // missing field or the number 1 gives false.
    const auto* enabled = result.is_object() ? result.get_object().if_contains("enabled") : nullptr;
    co_return enabled && enabled->is_bool() && enabled->get_bool();
}

Task<void> RemotePushService::SetEnabledAsync(bool enabled) {
    Object args;
    args["enabled"] = enabled;
    co_await connection_->Request(std::string(protocol::op::PushSetEnabled), std::move(args));
}

ListenerRegistration RemotePushService::Listen(PushHandler handler) {
    auto gate = ListenerGate::Make();
    // The event callback captures this pointer rather than `this`, so it does not depend on the
    // service's lifetime, only on the queue's.
    auto* mainThread = &mainThread_;
    // A notification not yet acknowledged comes again with each reconnect; show it once.
    auto seen = std::make_shared<std::set<std::string>>();  // I/O thread only
    const auto sub = connection_->Subscribe(
        std::string(protocol::op::PushListen), Object(),
        [gate, mainThread, seen, handler](const Object& event) {
            const auto* given = event.if_contains("notification");
            if (given == nullptr || !given->is_object()) {
                return;
            }
            const auto& fields = given->get_object();
            PushNotification notification{StringAt(fields, "id"), StringAt(fields, "title"),
                                          StringAt(fields, "body")};
            if (const auto* sentAt = fields.if_contains("sentAt"); sentAt && sentAt->is_int64()) {
                notification.SentAtSeconds = sentAt->get_int64();
            }
            // Without an id a repeat could not be recognised, so such an event is dropped; a known
            // id fails the insert and is dropped too.
            if (notification.Id.empty() || !seen->insert(notification.Id).second) {
                return;
            }
            gate->Deliver(*mainThread, [handler, notification] { handler(notification); });
        },
        [](std::exception_ptr) {
            // Refused before sign-in; the connection sends it again once it is signed in.
        });
    return StopListening(gate, connection_, sub);
}

Task<void> RemotePushService::AcknowledgeAsync(std::vector<std::string> ids) {
    boost::json::array list;
    for (auto& id : ids) {
        list.emplace_back(std::move(id));
    }
    Object args;
    args["ids"] = std::move(list);
    co_await connection_->Request(std::string(protocol::op::PushAck), std::move(args));
}

}  // namespace valskarn::platform::client
