/*
 * Actions are appended to one deque under a mutex and taken from its front. RunPending runs each
 * with the mutex released, and RunUntil alternates such drains with short waits. EnqueueAction
 * ends those waits and also notifies the signal set through NotifyOnEnqueue.
 */
#include "core/ActionQueue.hpp"

namespace valskarn {

void ActionQueue::EnqueueAction(Action action) {
    std::shared_ptr<WakeSignal> signal;
    {
        std::lock_guard lock(mutex_);
        actions_.push_back(std::move(action));
        signal = signal_;
    }
    wake_.notify_all();
    if (signal) {
        signal->Notify();
    }
}

void ActionQueue::NotifyOnEnqueue(std::shared_ptr<WakeSignal> signal) {
    std::lock_guard lock(mutex_);
    signal_ = std::move(signal);
}

std::size_t ActionQueue::RunPending() {
    std::size_t ran = 0;
    for (;;) {
        Action next;
        {
            std::lock_guard lock(mutex_);
            if (actions_.empty()) {
                return ran;
            }
            next = std::move(actions_.front());
            actions_.pop_front();
        }
        // Called unlocked, since an action may enqueue another and the mutex is not recursive. An
        // action that throws has already left the queue, and those behind it stay queued.
        next();
        ++ran;
    }
}

bool ActionQueue::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        RunPending();
        if (done()) {
            return true;
        }
        std::unique_lock lock(mutex_);
        // Short waits: `done` may turn true through another thread without a queued action.
        const auto slice =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        wake_.wait_until(lock, slice, [&] { return !actions_.empty(); });
        // Actions still queued at the deadline get another pass through RunPending, so a true
        // `done` is not missed.
        if (std::chrono::steady_clock::now() >= deadline && actions_.empty()) {
            lock.unlock();
            return done();
        }
    }
}

std::size_t ActionQueue::PendingCount() const {
    std::lock_guard lock(mutex_);
    return actions_.size();
}

}  // namespace valskarn
