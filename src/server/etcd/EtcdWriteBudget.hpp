#pragma once
// The write budget of nodes that share an etcd cluster: one token bucket per user for the
// whole cluster, so that a player spread over several nodes has the burst and rate of one.
//
//   <prefix>b/<user id>  {"tokens": left, "at": unix microseconds of the last refill}
//
// A node does not go to etcd for every write. It takes a small grant of tokens from the
// shared bucket with one compare-and-swap transaction and spends it locally; a grant that is
// still unspent when it lapses goes back into the bucket with the node's next grant for that
// user. A grant is as large as the writes the user made at that node in a grant's lifetime
// (at most `MaxGrant`, and an eighth of the burst), so a steady writer costs one etcd request
// per many writes and an occasional one a request each. A bucket key lives on a lease that outlasts
// a full refill: etcd forgets the buckets of users who stopped writing, and a missing bucket is a
// full one.

#include <chrono>
#include <memory>

#include "server/etcd/EtcdStorage.hpp"
#include "server/rules/WriteBudget.hpp"

namespace valskarn::server::etcd {

struct EtcdWriteBudgetOptions {
    // The most tokens one grant takes. Larger grants mean fewer etcd requests, and more of a
    // user's budget held at a node the user may leave (given back only when the user writes
    // there again; else it is spent, at most MaxGrant / PerSecond seconds of refill).
    int MaxGrant = 16;
    // How long a node may spend a grant before what is left of it goes back.
    std::chrono::milliseconds GrantLifetime{5000};
};

// Throws a ServiceError (unavailable) from TryTake while etcd cannot be reached: a write is
// then refused, never let through unbudgeted.
std::unique_ptr<rules::WriteBudget> MakeEtcdWriteBudget(const EtcdStoreOptions& store,
                                                        rules::WriteBudgetLimits limits,
                                                        rules::WriteBudget::Clock now,
                                                        EtcdWriteBudgetOptions options = {});

}  // namespace valskarn::server::etcd
