#pragma once
// Whether this node reaches etcd, as its own requests found: every etcd client of the node
// reports each answer and each failure to reach a member that could answer (none up, or no
// leader), and the health endpoint reads the outcome without asking etcd anything. It answers
// at once however long etcd takes, and a node that only waits for an election is told from one
// cut off for good by how long it has been unreachable.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace valskarn::server::etcd {

class EtcdReach {
public:
    using Clock = std::chrono::steady_clock;

    // A request got etcd's answer (a refusal included: a member that refuses is reached).
    void Reached() {
        lastContact_.store(Ticks(Clock::now()), std::memory_order_relaxed);
        unreachableSince_.store(0, std::memory_order_relaxed);
    }
    // A request found no member that could answer it.
    void Missed() {
        std::int64_t expected = 0;
        // The first miss dates the outage; later ones do not move it.
        unreachableSince_.compare_exchange_strong(expected, Ticks(Clock::now()),
                                                  std::memory_order_relaxed);
    }

    // How long etcd has been unreachable; none while the last request was answered.
    std::optional<Clock::duration> UnreachableFor(Clock::time_point now = Clock::now()) const {
        const auto since = unreachableSince_.load(std::memory_order_relaxed);
        if (since == 0) {
            return std::nullopt;
        }
        return std::max(now - At(since), Clock::duration::zero());
    }
    // How long ago etcd last answered; none before its first answer.
    std::optional<Clock::duration> SinceContact(Clock::time_point now = Clock::now()) const {
        const auto last = lastContact_.load(std::memory_order_relaxed);
        if (last == 0) {
            return std::nullopt;
        }
        return std::max(now - At(last), Clock::duration::zero());
    }

private:
    // 0 stands for "never", so a tick count is kept at least 1.
    static std::int64_t Ticks(Clock::time_point at) {
        return std::max<std::int64_t>(at.time_since_epoch().count(), 1);
    }
    static Clock::time_point At(std::int64_t ticks) {
        return Clock::time_point(Clock::duration(ticks));
    }

    std::atomic<std::int64_t> unreachableSince_{0};
    std::atomic<std::int64_t> lastContact_{0};
};

}  // namespace valskarn::server::etcd
