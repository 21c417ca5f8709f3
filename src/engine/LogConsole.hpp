#pragma once
// The in-game log console: the device's log lines shown inside the app. Lines arrive from any
// thread; a backend draws Lines() while the console is open. The player opens and closes it by
// shaking the device or with its toggle key, each of which a screen may turn off.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/LogManager.hpp"

namespace valskarn::engine {

class LogConsole : public LogSink {
public:
    // Keeps the last `capacity` lines.
    explicit LogConsole(std::size_t capacity = 500);

    void Write(LogLevel level, std::string_view line) override;
    std::vector<std::string> Lines() const;

    bool IsOpen() const;
    void SetOpen(bool open);

    void SetShakeToOpen(bool enabled);
    bool ShakeToOpen() const;
    void SetToggleKeyEnabled(bool enabled);
    bool ToggleKeyEnabled() const;

    // The player's gestures, from the backend; each does nothing while turned off.
    void OnShake();
    void OnToggleKey();

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::deque<std::string> lines_;
    bool open_ = false;
    bool shakeToOpen_ = true;
    bool toggleKey_ = true;
};

}  // namespace valskarn::engine
