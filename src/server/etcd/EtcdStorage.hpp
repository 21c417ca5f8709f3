#pragma once
// The store for several server nodes: everything they share lives in one etcd cluster, under
// one key prefix.
//
//   <prefix>d/<collection>/<id>  a document as JSON; its mod_revision is its version
//   <prefix>t/<slash path>       one value of the realtime tree that is not a map, as JSON
//   <prefix>a/<credential hash>  an account's user id
//   <prefix>i/<room id>          an issued room id's user, on a lease of the id's lifetime
//   <prefix>k                    the server key, hex
//   <prefix>m                    a mark a node writes to learn how far its watch has come
//   <prefix>b/<user id>          a user's write budget (EtcdWriteBudget.hpp)
//
// A document commit is one transaction comparing the revision of every document it read, so
// a commit that lost a race at another node is refused as at one node. Each node follows the
// prefix with one watch from the revision it loaded and applies what the others commit. Tree
// values under a path with an on-disconnect removal carry the lease of the connection that
// registered it; the node renews the leases, so a node that dies takes its clients' presence
// with it once they run out. A lease that etcd let run out while the node could not reach it
// is replaced, and the values the node had put on it are put back. A connection's removals
// take only what is on its lease (or on none): a value another connection registered a
// removal for since is that one's. A node about to refuse a write first catches up with the others
// (CatchUp), so that it never refuses over a commit it has not heard of yet.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/Storage.hpp"
#include "server/etcd/EtcdReach.hpp"

namespace valskarn::server::etcd {

struct EtcdStoreOptions {
    std::vector<std::string> Endpoints;
    std::string Prefix = "valskarn/";
    std::chrono::seconds LeaseTtl{10};
    std::chrono::milliseconds Timeout{5000};
    // Told when the node's watch of etcd breaks (false, why) and when it follows again (true,
    // the endpoint): for the log. Called on the watch's thread.
    std::function<void(bool following, const std::string& detail)> OnWatch;
    // Told when a change from etcd could not be applied here (this node may then lag).
    std::function<void(const std::string& what)> OnFault;
    // The write budget's grants (EtcdWriteBudget.hpp): the most writes one grant takes, and
    // how long a node may spend one before what is left of it goes back.
    int BudgetGrant = 16;
    std::chrono::milliseconds BudgetGrantLifetime{5000};
    // Shared by every etcd client of the node (store, budgets, push, voice): what /health says
    // of etcd. Made with the options, so that copies of them share it.
    std::shared_ptr<EtcdReach> Reach = std::make_shared<EtcdReach>();
};

// Connects lazily; Load fails with a clear message when no endpoint answers.
std::unique_ptr<Storage> MakeEtcdStorage(EtcdStoreOptions options);

}  // namespace valskarn::server::etcd
