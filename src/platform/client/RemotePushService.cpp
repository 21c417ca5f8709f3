/*
 * Sends push registration, the on/off switch and acknowledgements as requests, and turns pushed
 * events into handler calls on the main thread. Each listener remembers the ids it has shown,
 * which hides the repeats that come until AcknowledgeAsync is called for them. The ids are kept
 * per registration, so a new listener starts with none and can show an unacknowledged notification
 * again.
 */
#include "platform/client/RemotePushService.hpp"

#include <set>

#include "platform/client/Listener.hpp"
#include "protocol/Messages.hpp"

namespace valskarn::platform::client {

Task<bool> RemotePushService::RegisterAsync(std::string applicationId) {
    const protocol::PushRegister request{std::move(applicationId)};
    auto args = request.Encode();
    const auto result =
        co_await connection_->Request(std::string(protocol::PushRegister::Op), std::move(args));
    co_return protocol::PushEnabled::Decode(result).Enabled;
}

Task<void> RemotePushService::SetEnabledAsync(bool enabled) {
    auto args = protocol::PushSetEnabled{enabled}.Encode();
    co_await connection_->Request(std::string(protocol::PushSetEnabled::Op), std::move(args));
}

ListenerRegistration RemotePushService::Listen(PushHandler handler) {
    auto gate = ListenerGate::Make();
    auto* mainThread = &mainThread_;
    // A notification not yet acknowledged comes again with each reconnect; show it once.
    auto seen = std::make_shared<std::set<std::string>>();  // I/O thread only
    const auto sub = connection_->Subscribe(
        std::string(protocol::PushListen::Op), protocol::PushListen{}.Encode(),
        [gate, mainThread, seen, handler](const Object& event) {
            const auto given = protocol::PushNotificationEvent::Decode(event);
            // An event that does not decode to a notification is skipped without telling the
            // handler.
            if (!given) {
                return;
            }
            const auto& fields = given->Notification;
            PushNotification notification{fields.Id, fields.Title, fields.Body,
                                          fields.SentAtSeconds};
            // An empty id cannot tell one notification from another, so such an event is dropped.
            // For the rest, insert reports whether the id is new: "a" passes the first time and
            // stops here the second. The id is recorded before delivery, so it counts as seen even
            // if the gate is closed by then.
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
    auto args = protocol::PushAck{std::move(ids)}.Encode();
    co_await connection_->Request(std::string(protocol::PushAck::Op), std::move(args));
}

}  // namespace valskarn::platform::client
