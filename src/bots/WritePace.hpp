#pragma once
// A bot's pace of writes: up to Burst at once, then PerSecond on average. A server refuses a
// user's writes beyond its budget, and a refused move is only made again, so a bot that keeps
// under the budget plays faster than one that outruns it.

#include <algorithm>
#include <chrono>
#include <optional>

namespace valskarn::bot {

class WritePace {
public:
    using Clock = std::chrono::steady_clock;

    // perSecond 0: unpaced. Starts full.
    WritePace(double perSecond, double burst, Clock::time_point now)
        : perSecond_(perSecond), burst_(burst), left_(burst), refilled_(now) {}

    // Takes `writes` and returns nothing, or returns when they will be there (nothing taken).
    // More than the burst at once is let through once the pace is full.
    std::optional<Clock::time_point> Take(double writes, Clock::time_point now) {
        if (perSecond_ <= 0) {
            return std::nullopt;
        }
        const double cap = std::max(burst_, writes);
        if (now > refilled_) {
            left_ = std::min(
                cap, left_ + std::chrono::duration<double>(now - refilled_).count() * perSecond_);
            refilled_ = now;
        }
        if (left_ >= writes) {
            left_ -= writes;
            return std::nullopt;
        }
        return now + std::chrono::ceil<Clock::duration>(
                         std::chrono::duration<double>((writes - left_) / perSecond_));
    }

private:
    double perSecond_;
    double burst_;
    double left_;
    Clock::time_point refilled_;
};

}  // namespace valskarn::bot
