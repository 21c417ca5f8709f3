#pragma once
// A token bucket: `rate` tokens a second up to `burst` in hand. One token per request.

#include <algorithm>
#include <chrono>

namespace valskarn::server::net {

class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    TokenBucket(double rate, double burst, Clock::time_point now = Clock::now())
        : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

    bool TryTake(Clock::time_point now = Clock::now()) {
        Refill(now);
        if (tokens_ < 1) {
            return false;
        }
        tokens_ -= 1;
        return true;
    }

    // How long until one token is in hand.
    Clock::duration WaitFor(Clock::time_point now = Clock::now()) {
        Refill(now);
        if (tokens_ >= 1) {
            return Clock::duration::zero();
        }
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>((1 - tokens_) / rate_));
    }

private:
    void Refill(Clock::time_point now) {
        const std::chrono::duration<double> elapsed = now - last_;
        last_ = now;
        tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
    }

    double rate_;
    double burst_;
    double tokens_;
    Clock::time_point last_;
};

}  // namespace valskarn::server::net
