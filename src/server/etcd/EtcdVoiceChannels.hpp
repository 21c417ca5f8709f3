#pragma once
// Voice channels shared by every node on one etcd cluster, under the deployment's prefix:
//
//   <prefix>voice/c/<channel>             the address of the relay hosting the channel
//   <prefix>voice/m/<channel>/<member id>  a member, as JSON {userId, name, relay, muted}
//
// Both are bound to one lease of this node's, which it keeps alive: when the node dies its
// claims and members go with the lease, and the next join claims the channel on a live node.
// A claim is taken with a transaction that succeeds only while nobody holds the key, so two
// nodes never both host one room's channel. Members and closed channels are published by a
// thread of the directory's own, so that the relay's locks never wait on etcd.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/etcd/EtcdReach.hpp"
#include "server/voice/VoiceChannels.hpp"

namespace valskarn::server::etcd {

struct EtcdVoiceOptions {
    std::vector<std::string> Endpoints;
    std::string Prefix = "valskarn/";
    // How long the claims and members of a node that stopped renewing them stay.
    std::chrono::seconds LeaseTtl{10};
    std::chrono::milliseconds Timeout{5000};
    // How long a claim outlives its channel (or a token minted for it that nobody used).
    std::chrono::seconds IdleClaimLifetime{120};
    // Told when publishing to etcd failed (it is tried again); for the log.
    std::function<void(const std::string& what)> OnFault;
    // The node's record of whether it reaches etcd (EtcdReach.hpp), when set.
    std::shared_ptr<EtcdReach> Reach;
};

std::shared_ptr<voice::VoiceChannelDirectory> MakeEtcdVoiceChannels(EtcdVoiceOptions options);

}  // namespace valskarn::server::etcd
