#pragma once
// What a client of ours is told when etcd fails under one of the shared stores: "unavailable"
// while etcd cannot be reached (the write may be tried again), an internal error otherwise.

#include <string>
#include <string_view>

#include "protocol/ServiceError.hpp"
#include "server/etcd/EtcdClient.hpp"

namespace valskarn::server::etcd {

// `store` names the store in the message, e.g. "shared store".
[[noreturn]] inline void ThrowAsServiceError(const EtcdError& error, std::string_view store) {
    using protocol::ErrorCode;
    using protocol::ServiceError;
    const std::string name(store);
    if (error.Unavailable()) {
        throw ServiceError(ErrorCode::Unavailable,
                           "The " + name + " is unavailable: " + error.what());
    }
    throw ServiceError(ErrorCode::Internal, "The " + name + " failed: " + error.what());
}

template <typename Call>
auto Translated(std::string_view store, Call&& call) {
    try {
        return call();
    } catch (const EtcdError& error) {
        ThrowAsServiceError(error, store);
    }
}

}  // namespace valskarn::server::etcd
