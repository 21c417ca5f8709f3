#pragma once
// Waits until `done` holds, checking again every few milliseconds, for state that changes on
// other threads or processes that tell nobody; false when it still does not after `patience`.

#include <chrono>
#include <functional>
#include <thread>

namespace valskarn::testing {

inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace valskarn::testing
