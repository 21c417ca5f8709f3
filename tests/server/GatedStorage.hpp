#pragma once
// A storage whose sync the test holds open, as a slow disk would: every Apply waits until the
// gate opens, then succeeds or (when told to) fails. A batch applied without waiting is held
// the same way and completed by Open, on the thread that opens.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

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
    void ApplyAsync(StorageBatch, Completion done) override {
        std::unique_lock lock(mutex_);
        ++applies_;
        if (!open_) {
            held_.push_back(std::move(done));
            ++inFlight_;
            changed_.notify_all();
            return;
        }
        const bool fail = failing_;
        lock.unlock();
        done(fail ? std::make_exception_ptr(std::runtime_error("disk full")) : nullptr);
    }
    // Batches applied without waiting, held or not.
    int AsyncApplies() {
        std::lock_guard lock(mutex_);
        return applies_;
    }
    void Close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    // Lets every Apply through; with `fail`, each fails as a full disk would.
    void Open(bool fail = false) {
        std::vector<Completion> held;
        {
            std::lock_guard lock(mutex_);
            open_ = true;
            failing_ = fail;
            held.swap(held_);
            inFlight_ -= static_cast<int>(held.size());
            changed_.notify_all();
        }
        for (auto& done : held) {
            done(fail ? std::make_exception_ptr(std::runtime_error("disk full")) : nullptr);
        }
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
    int applies_ = 0;
    std::vector<Completion> held_;
};

}  // namespace valskarn::server
