#pragma once
// Several valskarn-server nodes sharing one etcd cluster, all on loopback, for the tests that
// spread a game over nodes and kill them: the cluster's members and the nodes are started in
// order, each node with its own temporary data directory and log file.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tools/launch/EtcdCluster.hpp"
#include "tools/launch/ServerChild.hpp"

namespace valskarn::testing {

struct EtcdNodesOptions {
    int EtcdMembers = 3;
    int Nodes = 3;
    // Added to every node's command line.
    std::vector<std::string> NodeArgs;
};

class EtcdNodes {
public:
    // What this machine or build lacks for these tests (etcd not installed, or a
    // valskarn-server without the etcd store), as a sentence for GTEST_SKIP; empty when they
    // can run.
    static std::string Missing();

    // Starts the cluster, then the nodes; throws with the failing process's log when one does
    // not start.
    explicit EtcdNodes(EtcdNodesOptions options = {});
    ~EtcdNodes();
    EtcdNodes(const EtcdNodes&) = delete;
    EtcdNodes& operator=(const EtcdNodes&) = delete;

    launch::EtcdCluster& Etcd() { return *etcd_; }
    int Size() const { return static_cast<int>(nodes_.size()); }
    std::uint16_t Port(int node) const { return Node(node).Port(); }
    std::vector<std::string> Urls() const;
    bool Running(int node) const { return nodes_.at(node) && Node(node).Running(); }

    // SIGKILL: the node is gone at once, its connections and its etcd leases left behind.
    void Kill(int node);

    std::string LogText(int node) const;

private:
    const launch::ServerChild& Node(int node) const;
    std::unique_ptr<launch::ServerChild> Launch(int node);

    EtcdNodesOptions options_;
    std::unique_ptr<launch::EtcdCluster> etcd_;
    std::string workDir_;
    std::vector<std::unique_ptr<launch::ServerChild>> nodes_;
    std::vector<std::uint16_t> ports_;
};

}  // namespace valskarn::testing
