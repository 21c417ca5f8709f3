#pragma once
// A write budget per signed-in user: a token bucket that holds up to `Burst` writes and refills
// at `PerSecond`. It bounds how fast one player can fill the server's memory and disk, whatever
// number of connections they open. One node keeps its buckets in memory (LocalWriteBudget);
// nodes sharing a store share the buckets too, so that a player spread over several nodes still
// has one budget.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include "core/Mutex.hpp"

namespace valskarn::server::rules {

struct WriteBudgetLimits {
    double Burst = 300;
    double PerSecond = 30;
};

// Throws std::invalid_argument for limits no bucket can keep.
void CheckWriteBudgetLimits(const WriteBudgetLimits& limits);

class WriteBudget {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    virtual ~WriteBudget() = default;
    // Takes one write from the user's budget; false (nothing taken) when it is spent. Throws a
    // ServiceError when the budget cannot be told (its store is unreachable).
    virtual bool TryTake(const std::string& userId) = 0;
    // Gives back one write taken for a request that is judged again, so that one client write
    // costs one write however often it is judged.
    virtual void GiveBack(const std::string& userId) = 0;
};

// Thread-safe.
class LocalWriteBudget : public WriteBudget {
public:
    LocalWriteBudget(WriteBudgetLimits limits, Clock now);

    bool TryTake(const std::string& userId) override;
    void GiveBack(const std::string& userId) override;

private:
    struct Bucket {
        double Tokens = 0;
        std::chrono::system_clock::time_point Refilled;
    };

    double Refill(Bucket& bucket, std::chrono::system_clock::time_point now) const;
    void ForgetFullBucketsLocked(std::chrono::system_clock::time_point now) REQUIRES(mutex_);

    WriteBudgetLimits limits_;
    Clock now_;
    Mutex mutex_;
    // A user without a bucket has a full one; full buckets are dropped now and then, so the map
    // holds only users who wrote lately.
    std::unordered_map<std::string, Bucket> buckets_ GUARDED_BY(mutex_);
    std::size_t sweepAt_ GUARDED_BY(mutex_) = 1024;
};

}  // namespace valskarn::server::rules
