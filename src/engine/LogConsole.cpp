/*
 * Keeps the newest log lines and the console's switches behind one mutex, so writers and readers
 * may be on different threads.
 */
#include "engine/LogConsole.hpp"

namespace valskarn::engine {

// A capacity of 0 becomes 1, so the latest line is kept at least.
LogConsole::LogConsole(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void LogConsole::Write(LogLevel level, std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.push_back((level == LogLevel::Error ? "error: " : "") + std::string(line));
    // Drops the oldest first: with capacity 3, a fourth line pushes out the first.
    while (lines_.size() > capacity_) {
        lines_.pop_front();
    }
}

std::vector<std::string> LogConsole::Lines() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, which the caller can walk while Write goes on.
    return {lines_.begin(), lines_.end()};
}

bool LogConsole::IsOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void LogConsole::SetOpen(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
}

void LogConsole::SetShakeToOpen(bool enabled) {
    std::lock_guard lock(mutex_);
    shakeToOpen_ = enabled;
}

bool LogConsole::ShakeToOpen() const {
    std::lock_guard lock(mutex_);
    return shakeToOpen_;
}

void LogConsole::SetToggleKeyEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    toggleKey_ = enabled;
}

bool LogConsole::ToggleKeyEnabled() const {
    std::lock_guard lock(mutex_);
    return toggleKey_;
}

void LogConsole::OnShake() {
    std::lock_guard lock(mutex_);
    // Test and flip share one lock, so no other change slips between them.
    if (shakeToOpen_) {
        open_ = !open_;
    }
}

void LogConsole::OnToggleKey() {
    std::lock_guard lock(mutex_);
    if (toggleKey_) {
        open_ = !open_;
    }
}

}  // namespace valskarn::engine
