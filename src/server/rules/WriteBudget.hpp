#pragma once
// A write budget per signed-in user: a token bucket that holds up to `Burst` writes and refills
// at `PerSecond`. It bounds how fast one player can fill the server's memory and disk, whatever
// number of connections they open. Thread-safe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace valskarn::server::rules {

struct WriteBudgetLimits {
    double Burst = 300;
    double PerSecond = 30;
};

class WriteBudget {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    WriteBudget(WriteBudgetLimits limits, Clock now);

    // Takes one write from the user's budget; false (nothing taken) when it is spent.
    bool TryTake(const std::string& userId);

private:
    struct Bucket {
        double Tokens = 0;
        std::chrono::system_clock::time_point Refilled;
    };

    double Refill(Bucket& bucket, std::chrono::system_clock::time_point now) const;
    void ForgetFullBucketsLocked(std::chrono::system_clock::time_point now);

    WriteBudgetLimits limits_;
    Clock now_;
    std::mutex mutex_;
    // A user without a bucket has a full one; full buckets are dropped now and then, so the map
    // holds only users who wrote lately.
    std::unordered_map<std::string, Bucket> buckets_;
    std::size_t sweepAt_ = 1024;
};

}  // namespace valskarn::server::rules
