#pragma once
// The main-thread action queue: any thread enqueues, the owning thread drains in order.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/Task.hpp"

namespace valskarn {

// Wakes one thread that waits for work from several places (the queues of many devices it
// drains): any thread notifies, the waiting thread sleeps until notified or a deadline.
class WakeSignal {
public:
    void Notify() {
        {
            std::lock_guard lock(mutex_);
            notified_ = true;
        }
        wake_.notify_one();
    }
    // Returns at once when notified since the last wait, else at the first notice or at
    // `deadline`.
    void WaitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, deadline, [this] { return notified_; });
        notified_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool notified_ = false;
};

class ActionQueue : public Executor {
public:
    using Action = std::function<void()>;

    // Safe from any thread.
    void EnqueueAction(Action action);
    void Post(Action action) override { EnqueueAction(std::move(action)); }

    // On the owning thread: runs queued actions in order until the queue is empty, including
    // actions queued while draining. Returns how many ran.
    std::size_t RunPending();

    // On the owning thread: drains, and waits for more actions while `done` is false, at most
    // until `timeout` has passed. True when `done` became true.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // On the owning thread: drains until `task` completes or `timeout` passes. True if it did.
    template <class T>
    bool RunUntilComplete(const Task<T>& task, std::chrono::milliseconds timeout) {
        return RunUntil([&] { return task.IsCompleted(); }, timeout);
    }

    std::size_t PendingCount() const;

    // Every action queued from now on also notifies `signal` (none: no longer), so that a
    // thread draining many queues can wait on all of them instead of polling.
    void NotifyOnEnqueue(std::shared_ptr<WakeSignal> signal);

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Action> actions_;
    std::shared_ptr<WakeSignal> signal_;
};

// Hands `task`'s completion to `queue`, from whatever thread it arrives on, as an action that
// calls `handler` with the completed task. Once the queue is gone (its screen closed) the
// completion is dropped, so a handler never reaches a closed screen.
template <class T, class H>
void CompleteOn(Task<T> task, const std::shared_ptr<ActionQueue>& queue, H handler) {
    std::weak_ptr<ActionQueue> weak = queue;
    task.ContinueWith([weak, handler = std::move(handler)](Task<T> done) mutable {
        if (auto target = weak.lock()) {
            target->EnqueueAction(
                [handler = std::move(handler), done]() mutable { handler(std::move(done)); });
        }
    });
}

}  // namespace valskarn
