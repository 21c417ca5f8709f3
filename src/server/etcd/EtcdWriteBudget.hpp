#pragma once
// The write budget of nodes that share an etcd cluster: one token bucket per user for the
// whole cluster, so that a player spread over several nodes has the burst and rate of one.
//
//   <prefix>b/<user id>  {"tokens": left, "at": unix microseconds of the last refill}
//
// A node does not go to etcd for every write. It takes a grant of tokens from the shared
// bucket with one compare-and-swap transaction and spends it locally; a grant still unspent
// when it lapses goes back into the bucket with the node's next grant for that user. A grant
// is as large as the writes the user made at that node in a grant's lifetime (at most
// `BudgetGrant`, and an eighth of the burst), so a steady writer costs one etcd request per
// many writes, and an occasional one a request each. A user over the budget is refused by the
// node alone until the bucket holds a grant's worth again. Bucket keys live on a lease that
// outlasts a full refill: etcd forgets the buckets of users who stopped writing, and a missing
// bucket is a full one.

#include <memory>

#include "server/etcd/EtcdStorage.hpp"
#include "server/rules/WriteBudget.hpp"

namespace valskarn::server::etcd {

// Larger grants (BudgetGrant) mean fewer etcd requests, and more of a user's budget held at a
// node the user may leave: given back when the user writes there again, else spent (at most
// BudgetGrant / PerSecond seconds of refill). TryTake throws a ServiceError (unavailable)
// while etcd cannot be reached and a grant is needed: a write is then refused, never let
// through unbudgeted.
std::unique_ptr<rules::WriteBudget> MakeEtcdWriteBudget(const EtcdStoreOptions& store,
                                                        rules::WriteBudgetLimits limits,
                                                        rules::WriteBudget::Clock now);

}  // namespace valskarn::server::etcd
