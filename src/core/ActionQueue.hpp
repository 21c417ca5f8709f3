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

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Action> actions_;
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
