#pragma once
// The in-process transport: the backend runs in this process, and each connection gets a server
// Session on a thread of its own, fed with the same text frames the network would carry, under
// the same per-connection limits. It is the one place where the client meets the server's code,
// so the client library itself never links the server.

#include <memory>

#include "core/DeviceContext.hpp"
#include "platform/CloudApp.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/client/Transport.hpp"
#include "server/Session.hpp"

namespace valskarn::platform::client {

class InProcessConnector : public Connector {
public:
    explicit InProcessConnector(std::shared_ptr<server::Backend> backend,
                                server::SessionLimits limits = {})
        : backend_(std::move(backend)), limits_(limits) {}
    std::unique_ptr<Transport> Connect() override;

private:
    std::shared_ptr<server::Backend> backend_;
    server::SessionLimits limits_;
};

// A device's CloudApp against a backend in this process.
std::shared_ptr<CloudApp> ConnectInProcess(std::shared_ptr<server::Backend> backend,
                                           DeviceContext& device, ClientOptions options = {});

}  // namespace valskarn::platform::client
