#pragma once
// Budgets per connection and per network address, beside the write budget per user: accounts
// cost nothing to make, so a budget held only per user is multiplied by signing in afresh.
// Each kind of spending has a bucket per connection and one per address; a spend takes from
// both, and is refused (nothing taken) when either is empty.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/Mutex.hpp"
#include "server/rules/WriteBudget.hpp"

namespace valskarn::server::rules {

enum class PeerSpend { Write, SignUp, RoomId, RoomCreation, OperatorGuess };
inline constexpr std::size_t kPeerSpendKinds = 5;

// Each bucket holds Burst and refills at PerSecond: "N every S seconds" is {N, N / S}.
struct PeerBudgetLimits {
    // Writes of one connection, whichever users it signs in as; no faster than one user's.
    // The address has no write budget of its own: its users' budgets hold.
    WriteBudgetLimits WritesPerConnection{300, 30};
    // New accounts: an installation makes one, once.
    WriteBudgetLimits SignUpsPerConnection{3, 3.0 / 30};
    WriteBudgetLimits SignUpsPerAddress{30, 30.0 / 60};
    // Ids from generateRoomId, and rooms created.
    // Generous per connection: an id lives minutes, so the rate bounds what is held; the
    // address budget is the tight one.
    WriteBudgetLimits RoomIdsPerConnection{200, 200.0 / 200};
    WriteBudgetLimits RoomIdsPerAddress{60, 60.0 / 30};
    WriteBudgetLimits RoomsPerConnection{10, 10.0 / 50};
    WriteBudgetLimits RoomsPerAddress{40, 40.0 / 40};
    // Operators' sign-ins: slow for a guesser, never for an operator, who signs in once.
    WriteBudgetLimits OperatorGuessesPerConnection{3, 3.0 / 15};
    WriteBudgetLimits OperatorGuessesPerAddress{10, 10.0 / 50};

    // For tests and benchmarks of the bare store, which write far faster than any player.
    static PeerBudgetLimits Unlimited();
};

// Thread-safe.
class PeerBudgets {
public:
    PeerBudgets(PeerBudgetLimits limits, WriteBudget::Clock now);

    // `address` empty: the connection is budgeted on its own only (an address that stands for
    // many people, such as a proxy's).
    void Open(std::uint64_t connection, std::string address);
    void Close(std::uint64_t connection);
    // False (nothing taken) when the connection's or its address's budget of `kind` is spent.
    bool TryTake(PeerSpend kind, std::uint64_t connection);

private:
    struct Pair {
        std::unique_ptr<LocalWriteBudget> PerConnection;
        std::unique_ptr<LocalWriteBudget> PerAddress;  // none: not budgeted per address
    };

    std::string AddressOf(std::uint64_t connection);

    std::array<Pair, kPeerSpendKinds> budgets_;
    Mutex mutex_;
    std::unordered_map<std::uint64_t, std::string> addresses_ GUARDED_BY(mutex_);
};

}  // namespace valskarn::server::rules
