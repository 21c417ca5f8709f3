/*
 * Keeps a token bucket per user and refills it lazily from elapsed time, when a write is taken or
 * a sweep runs, so no timer is needed. One mutex covers the map through each take, return and
 * sweep. Dropping a full bucket loses nothing, since the user's next write recreates it full.
 */
#include "server/rules/WriteBudget.hpp"

#include <algorithm>
#include <stdexcept>

namespace valskarn::server::rules {

void CheckWriteBudgetLimits(const WriteBudgetLimits& limits) {
    // The negated comparisons also reject NaN, which a plain "Burst < 1" would let through.
    if (!(limits.Burst >= 1) || !(limits.PerSecond > 0)) {
        throw std::invalid_argument(
            "A write budget needs a burst of at least one write and a positive rate");
    }
}

LocalWriteBudget::LocalWriteBudget(WriteBudgetLimits limits, Clock now)
    : limits_(limits), now_(std::move(now)) {
    CheckWriteBudgetLimits(limits_);
}

double LocalWriteBudget::Refill(Bucket& bucket, std::chrono::system_clock::time_point now) const {
    // A clock that steps back refills nothing rather than draining the bucket.
    const auto elapsed =
        std::max(std::chrono::duration<double>(now - bucket.Refilled).count(), 0.0);
    // With a burst of 300 at 30 per second, 290 tokens after 2 seconds make 350, capped to 300.
    bucket.Tokens = std::min(limits_.Burst, bucket.Tokens + elapsed * limits_.PerSecond);
    // Never moves back, or a clock that recovers would refill the same seconds twice.
    bucket.Refilled = std::max(bucket.Refilled, now);
    return bucket.Tokens;
}

bool LocalWriteBudget::TryTake(const std::string& userId) {
    const auto now = now_();
    MutexLock lock(mutex_);
    auto [found, added] = buckets_.try_emplace(userId, Bucket{limits_.Burst, now});
    auto& bucket = found->second;
    if (!added) {
        Refill(bucket, now);
    }
    if (bucket.Tokens < 1) {
        return false;
    }
    bucket.Tokens -= 1;
    if (buckets_.size() >= sweepAt_) {
        ForgetFullBucketsLocked(now);
    }
    return true;
}

void LocalWriteBudget::GiveBack(const std::string& userId) {
    MutexLock lock(mutex_);
    // No bucket: it was full and dropped, and a full bucket takes nothing back.
    if (auto found = buckets_.find(userId); found != buckets_.end()) {
        found->second.Tokens = std::min(limits_.Burst, found->second.Tokens + 1);
    }
}

void LocalWriteBudget::ForgetFullBucketsLocked(std::chrono::system_clock::time_point now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        it = Refill(it->second, now) >= limits_.Burst ? buckets_.erase(it) : std::next(it);
    }
    // With 3000 buckets left, the next sweep waits for 6000, which keeps full scans rare.
    sweepAt_ = std::max<std::size_t>(1024, buckets_.size() * 2);
}

}  // namespace valskarn::server::rules
