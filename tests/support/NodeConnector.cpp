/*
 * Wraps one WebSocket connector per node and hands out their transports in turn. Connect takes a
 * node from Pick and puts a NodeTransport around that node's transport, which passes frames
 * through the observer and marks the node as down when its connection is reported closed. The
 * connector, the transports and their callbacks share ownership of Shared, so a late callback
 * still finds it. Its mutex guards the turn, the down flags and the counts, while the nodes and
 * the observer are read without it.
 */
#include "support/NodeConnector.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace valskarn::testing {

using platform::client::Connector;
using platform::client::Transport;

struct NodeConnector::Shared {
    std::vector<std::shared_ptr<Connector>> Nodes;
    FrameObserver Observer;

    mutable std::mutex Mutex;
    std::size_t Next = 0;
    std::vector<bool> Down;
    std::vector<std::size_t> Connections;

    // With three nodes, Next at 4 and node 1 down: 4 % 3 is 1, which is skipped, then 5 % 3 gives
    // node 2 and Next becomes 6.
    std::size_t Pick() {
        std::lock_guard lock(Mutex);
        // Without this reset the loop below would never end once every node is down. It is also
        // the only place where a flag is cleared, so a lost node stays skipped until all the
        // others are lost too.
        if (std::find(Down.begin(), Down.end(), false) == Down.end()) {
            Down.assign(Down.size(), false);
        }
        while (Down[Next % Nodes.size()]) {
            ++Next;
        }
        const auto node = Next++ % Nodes.size();
        // Counted when the node is chosen, before the transport is opened.
        ++Connections[node];
        return node;
    }

    void Lost(std::size_t node) {
        std::lock_guard lock(Mutex);
        Down[node] = true;
    }
};

namespace {

// One connection to one node; reports an end it did not ask for.
class NodeTransport : public Transport {
public:
    NodeTransport(std::unique_ptr<Transport> inner, std::size_t node,
                  std::shared_ptr<NodeConnector::Shared> shared)
        : inner_(std::move(inner)), node_(node), shared_(std::move(shared)) {}

    void Open(FrameHandler onFrame, ClosedHandler onClosed) override {
        // The callbacks capture the node and the shared state, not this, so they do not depend on
        // the wrapper's lifetime.
        inner_->Open(
            [node = node_, shared = shared_, onFrame = std::move(onFrame)](std::string frame) {
                if (shared->Observer) {
                    shared->Observer(node, frame);
                }
                onFrame(std::move(frame));
            },
            [node = node_, shared = shared_, onClosed = std::move(onClosed)](std::string reason) {
                // Marked before onClosed runs, so a reconnection started from that handler already
                // skips this node.
                shared->Lost(node);
                onClosed(std::move(reason));
            });
    }
    void Send(std::string frame) override { inner_->Send(std::move(frame)); }
    void Close() override { inner_->Close(); }
    void CloseWithoutWaiting() override { inner_->CloseWithoutWaiting(); }

private:
    std::unique_ptr<Transport> inner_;
    std::size_t node_;
    std::shared_ptr<NodeConnector::Shared> shared_;
};

}  // namespace

NodeConnector::NodeConnector(const std::vector<std::string>& urls,
                             platform::client::WebSocketOptions options)
    : shared_(std::make_shared<Shared>()) {
    // Pick divides by the number of nodes, so there must be at least one.
    if (urls.empty()) {
        throw std::invalid_argument("a NodeConnector needs at least one node");
    }
    for (const auto& url : urls) {
        shared_->Nodes.push_back(platform::client::MakeWebSocketConnector(url, options));
    }
    shared_->Down.assign(urls.size(), false);
    shared_->Connections.assign(urls.size(), 0);
}

NodeConnector::~NodeConnector() = default;

std::unique_ptr<Transport> NodeConnector::Connect() {
    const auto node = shared_->Pick();
    return std::make_unique<NodeTransport>(shared_->Nodes[node]->Connect(), node, shared_);
}

void NodeConnector::ObserveFrames(FrameObserver observer) {
    shared_->Observer = std::move(observer);
}

std::vector<std::size_t> NodeConnector::ConnectionsPerNode() const {
    std::lock_guard lock(shared_->Mutex);
    return shared_->Connections;
}

}  // namespace valskarn::testing
