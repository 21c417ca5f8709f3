/*
 * Charges a spend to each bucket that applies, the connection's first and then its address's, and
 * undoes the first when the second refuses. The constructor makes the buckets once and TryTake
 * finds them by kind, while Open and Close keep the record of which address a connection counts
 * against. The mutex guards that record alone and is released before an address bucket is touched.
 */
#include "server/rules/PeerBudgets.hpp"

namespace valskarn::server::rules {

PeerBudgetLimits PeerBudgetLimits::Unlimited() {
    const WriteBudgetLimits many{1e9, 1e9};
    // One value per member of PeerBudgetLimits, in declaration order; a member added there without
    // a value here would silently keep its default limit.
    return {many, many, many, many, many, many, many, many, many};
}

PeerBudgets::PeerBudgets(PeerBudgetLimits limits, WriteBudget::Clock now) {
    const auto make = [&now](const WriteBudgetLimits& l) {
        return std::make_unique<LocalWriteBudget>(l, now);
    };
    budgets_[static_cast<std::size_t>(PeerSpend::Write)] = {make(limits.WritesPerConnection),
                                                            nullptr};
    budgets_[static_cast<std::size_t>(PeerSpend::SignUp)] = {make(limits.SignUpsPerConnection),
                                                             make(limits.SignUpsPerAddress)};
    budgets_[static_cast<std::size_t>(PeerSpend::RoomId)] = {make(limits.RoomIdsPerConnection),
                                                             make(limits.RoomIdsPerAddress)};
    budgets_[static_cast<std::size_t>(PeerSpend::RoomCreation)] = {make(limits.RoomsPerConnection),
                                                                   make(limits.RoomsPerAddress)};
    budgets_[static_cast<std::size_t>(PeerSpend::OperatorGuess)] = {
        make(limits.OperatorGuessesPerConnection), make(limits.OperatorGuessesPerAddress)};
}

void PeerBudgets::Open(std::uint64_t connection, std::string address) {
    if (address.empty()) {
        return;
    }
    MutexLock lock(mutex_);
    addresses_[connection] = std::move(address);
}

void PeerBudgets::Close(std::uint64_t connection) {
    MutexLock lock(mutex_);
    addresses_.erase(connection);
}

// Returns a copy, so the string stays valid after the lock is released, even if Close then erases
// the entry.
std::string PeerBudgets::AddressOf(std::uint64_t connection) {
    MutexLock lock(mutex_);
    const auto found = addresses_.find(connection);
    return found == addresses_.end() ? std::string() : found->second;
}

bool PeerBudgets::TryTake(PeerSpend kind, std::uint64_t connection) {
    auto& pair = budgets_[static_cast<std::size_t>(kind)];
    const auto connectionKey = std::to_string(connection);
    if (!pair.PerConnection->TryTake(connectionKey)) {
        return false;
    }
    // The address stays empty when this kind has no address bucket or when no address was recorded
    // for the connection; the connection's bucket then decides alone.
    const auto address = pair.PerAddress ? AddressOf(connection) : std::string();
    if (!address.empty() && !pair.PerAddress->TryTake(address)) {
        // The connection has already paid by now, and a refused spend must cost nothing.
        pair.PerConnection->GiveBack(connectionKey);
        return false;
    }
    return true;
}

}  // namespace valskarn::server::rules
