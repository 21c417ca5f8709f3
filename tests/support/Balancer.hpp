#pragma once
// haproxy with the configuration that ships (deploy/haproxy/valskarn.cfg) in front of three
// nodes on loopback, for the tests that play through a balancer as players would. Its state
// page tells whether it ever took a node out of its pool.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace valskarn::testing {

// One plain HTTP GET on loopback that gives up after `within`: the status and the body, none
// when no answer came in time.
std::optional<std::pair<int, std::string>> HttpGetWithin(std::uint16_t port,
                                                         const std::string& target,
                                                         std::chrono::milliseconds within);

class Balancer {
public:
    // Why these tests cannot run here (haproxy not installed); empty when they can.
    static std::string Missing();

    // Starts haproxy over the nodes' game ports (three of them, as the configuration names)
    // and waits until it serves a node's /health. Throws with its log when it does not.
    explicit Balancer(const std::vector<std::uint16_t>& nodePorts);
    // SIGTERM, then SIGKILL if it lingers.
    ~Balancer();
    Balancer(const Balancer&) = delete;
    Balancer& operator=(const Balancer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

    struct NodeState {
        std::string Name;
        std::string Status;       // "UP", "DOWN", ...
        std::int64_t Downs = 0;   // times the health checks took it out of the pool
        std::int64_t Served = 0;  // connections it was given
    };
    // As the state page says now.
    std::vector<NodeState> Nodes() const;
    std::string LogText() const;

private:
    std::string workDir_;
    std::uint16_t port_ = 0;
    std::uint16_t statsPort_ = 0;
    pid_t pid_ = -1;
};

}  // namespace valskarn::testing
