#pragma once
// A storage whose sync the test holds open, as a slow disk would: every Apply waits until the
// gate opens, then succeeds or (when told to) fails.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "server/Storage.hpp"

namespace valskarn::server {

class GatedStorage : public Storage {
public:
    StoredState Load() override { return {}; }
    void Apply(const StorageBatch&) override {
        std::unique_lock lock(mutex_);
        ++inFlight_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --inFlight_;
        if (failing_) {
            throw std::runtime_error("disk full");
        }
    }
    void Close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    // Lets every Apply through; with `fail`, each fails as a full disk would.
    void Open(bool fail = false) {
        std::lock_guard lock(mutex_);
        open_ = true;
        failing_ = fail;
        changed_.notify_all();
    }
    // False when fewer than `count` applies were waiting within the time (the test then fails
    // rather than hangs).
    bool AwaitInFlight(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return inFlight_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    bool failing_ = false;
    int inFlight_ = 0;
};

}  // namespace valskarn::server
