/*
 * Implements the push operations as requests and one kind of subscription on a shared connection,
 * with notifications handed to the main thread's queue.
 */
#pragma once
// The push service over a server connection that carries the installation's sign-in.

#include <memory>

#include "core/ActionQueue.hpp"
#include "platform/PushService.hpp"
#include "platform/client/Connection.hpp"

namespace valskarn::platform::client {

class RemotePushService : public PushService {
public:
    RemotePushService(std::shared_ptr<Connection> connection, ActionQueue& mainThread)
        : connection_(std::move(connection)), mainThread_(mainThread) {}

    Task<bool> RegisterAsync(std::string applicationId) override;
    Task<void> SetEnabledAsync(bool enabled) override;
    ListenerRegistration Listen(PushHandler handler) override;
    Task<void> AcknowledgeAsync(std::vector<std::string> ids) override;

private:
    std::shared_ptr<Connection> connection_;
    // Held by reference and used by listener callbacks as well, so the queue must outlive this
    // service and its subscriptions.
    ActionQueue& mainThread_;
};

}  // namespace valskarn::platform::client
