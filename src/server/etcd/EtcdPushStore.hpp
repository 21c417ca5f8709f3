#pragma once
// The push service's registrations and pending notifications in etcd, shared by every node on
// the same cluster and prefix:
//
//   <prefix>p/r/<user id>               {"applicationId", "enabled"}
//   <prefix>p/n/<notification id>       {"title", "body", "sentAt", "to": [user ids]}; its
//                                       create_revision orders the notifications
//   <prefix>p/a/<notification id>/<user id>   "": that installation no longer waits for it
//                                       (acknowledged, or turned off)
//   <prefix>p/m                         a mark a node writes to learn how far its watch has come
//
// A notification is one key however many installations it goes to, so queueing it is one
// put; an installation waits for it until its key under p/a/ exists. The cap on pending
// notifications takes no writes: every node keeps the newest ones in the same order. Forgetting
// or expiring a notification deletes its key and its p/a/ range.
//
// Each node follows p/ with a watch of its own from the revision it loaded and hands the hub
// what the other nodes changed; its own writes it leaves out, as the hub applied them already.
// Before a choice of an installation is judged, the node catches up with the others (CatchUp),
// so that it never answers from, or writes over, a state it has not heard the end of.

#include <memory>

#include "server/etcd/EtcdStorage.hpp"
#include "server/push/PushStore.hpp"

namespace valskarn::server::etcd {

// Calls fail with an "unavailable" ServiceError while no endpoint answers; Load fails with a
// clear message.
std::unique_ptr<push::PushStore> MakeEtcdPushStore(const EtcdStoreOptions& options);

}  // namespace valskarn::server::etcd
