#pragma once
// Connections to several valskarn-server nodes behind one client, as a load balancer in front of
// them would place them: each new connection goes to the next node in turn, so one device's
// players (and a bot table's seats) spread over the nodes. A node whose connection ended without
// the client closing it is taken as down and skipped, so that the client's reconnection lands
// on another node; when every node is down, all are tried again in turn.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/client/Transport.hpp"
#include "platform/client/ws/WebSocketTransport.hpp"

namespace valskarn::testing {

class NodeConnector : public platform::client::Connector {
public:
    // Called on a transport's thread for every frame a node sends.
    using FrameObserver = std::function<void(std::size_t node, const std::string& frame)>;

    explicit NodeConnector(const std::vector<std::string>& urls,
                           platform::client::WebSocketOptions options = {});
    ~NodeConnector() override;

    std::unique_ptr<platform::client::Transport> Connect() override;

    // Set before the first Connect.
    void ObserveFrames(FrameObserver observer);
    // Connections made to each node so far.
    std::vector<std::size_t> ConnectionsPerNode() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace valskarn::testing
