/*
 * Keeps a total and a count per address under one mutex, so that checking a bound and taking the
 * slot are one step. Release must be given the same address as TryAdmit was.
 */
#include "server/net/ConnectionAdmission.hpp"

namespace valskarn::server::net {

ConnectionAdmission::ConnectionAdmission(std::size_t total, std::size_t perAddress,
                                         AddressFilter exempt)
    : total_(total), perAddress_(perAddress), exempt_(std::move(exempt)) {}

bool ConnectionAdmission::TryAdmit(const boost::asio::ip::address& peer) {
    MutexLock lock(mutex_);
    if (admitted_ >= total_) {
        return false;
    }
    if (perAddress_ > 0 && !exempt_.Allows(peer)) {
        // A new peer starts at 0, which is below the bound here, so its entry is raised to 1 and
        // never stays at zero.
        auto& from = from_[peer];
        if (from >= perAddress_) {
            return false;
        }
        ++from;
    }
    ++admitted_;
    return true;
}

void ConnectionAdmission::Release(const boost::asio::ip::address& peer) {
    MutexLock lock(mutex_);
    --admitted_;
    if (const auto from = from_.find(peer); from != from_.end() && --from->second == 0) {
        from_.erase(from);
    }
}

std::size_t ConnectionAdmission::Admitted() const {
    MutexLock lock(mutex_);
    return admitted_;
}

}  // namespace valskarn::server::net
