#pragma once
// How many connections a port holds at once, in all and from one network address: one address
// must not take every slot, or a single peer locks everyone else out. Addresses that stand for
// many people (a proxy in front of the server) are exempt from the per-address bound.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>

#include "core/Mutex.hpp"
#include "server/net/Metrics.hpp"

namespace valskarn::server::net {

class ConnectionAdmission {
public:
    // `perAddress` 0: no bound per address.
    ConnectionAdmission(std::size_t total, std::size_t perAddress, AddressFilter exempt);

    // True when the connection is admitted; each one admitted is released once.
    bool TryAdmit(const boost::asio::ip::address& peer);
    void Release(const boost::asio::ip::address& peer);
    std::size_t Admitted() const;

private:
    const std::size_t total_;
    const std::size_t perAddress_;
    const AddressFilter exempt_;
    mutable Mutex mutex_;
    std::size_t admitted_ GUARDED_BY(mutex_) = 0;
    std::map<boost::asio::ip::address, std::size_t> from_ GUARDED_BY(mutex_);
};

}  // namespace valskarn::server::net
