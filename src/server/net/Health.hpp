#pragma once
// What GET /health answers, from this node's own state only: it never waits on the store, so a
// balancer hears from a node however long etcd takes. A node on etcd says whether its last
// request reached it; it stays healthy (200) while etcd has been unreachable for less than the
// grace, as during the election of a new leader, and answers 503 past it, so that a balancer
// sends new players to a node that can serve them.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>

#include "server/etcd/EtcdReach.hpp"

namespace valskarn::server::net {

struct HealthInputs {
    std::int64_t Connections = 0;
    std::chrono::seconds Uptime{0};
    // None on a node with a store of its own (SQLite), which is always reachable.
    const etcd::EtcdReach* Etcd = nullptr;
    std::chrono::milliseconds Grace{10'000};
};

struct HealthAnswer {
    int Status = 200;
    boost::json::object Body;
};

HealthAnswer Health(const HealthInputs& inputs,
                    etcd::EtcdReach::Clock::time_point now = etcd::EtcdReach::Clock::now());

// How long etcd may be unreachable before the node calls itself down: twice the time one
// request may take, and never less than an election with etcd's default timings needs.
std::chrono::milliseconds HealthGrace(std::chrono::milliseconds etcdTimeout);

}  // namespace valskarn::server::net
