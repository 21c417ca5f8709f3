#pragma once
// The in-process transport: the backend runs in this process, and each connection gets a server
// Session on a thread of its own, fed with the same text frames the network would carry.

#include <memory>

#include "platform/client/Transport.hpp"

namespace valskarn::server {
class Backend;
}

namespace valskarn::platform::client {

class InProcessConnector : public Connector {
public:
    explicit InProcessConnector(std::shared_ptr<server::Backend> backend)
        : backend_(std::move(backend)) {}
    std::unique_ptr<Transport> Connect() override;

private:
    std::shared_ptr<server::Backend> backend_;
};

}  // namespace valskarn::platform::client
