#pragma once
// Where a client's responses and events are handled: actions run one at a time, in the order
// posted. An IoThread is a thread of its own (the app's client, and the server side of an
// in-process connection); a PooledIo (IoPool.hpp) is a turn on a few threads shared by many
// clients (the bots).
//
// Ownership: the code that makes an IoQueue owns it and is the only one to stop it, always from
// outside it. Stop and the destructor refuse to run on the queue itself: a thread that joined
// or freed itself would go on running in freed memory. Anyone may keep a reference to post to
// it; what is posted after Stop does not run (see TryPost, PostAfter).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "core/Mutex.hpp"
#include "core/Task.hpp"

namespace valskarn::platform::client {

class IoQueue : public Executor {
public:
    // Actions posted after Stop are dropped.
    void Post(std::function<void()> action) override { TryPost(std::move(action)); }
    // Like Post; false (and `action` not kept) once the queue is stopping, so that the caller
    // can complete what the action would have.
    virtual bool TryPost(std::function<void()> action) = 0;
    // Like Post, but may run `action` at once on the calling thread when that keeps the order:
    // for a frame read on a thread that may serve this queue, no hand-over to another thread.
    // The caller must hold no lock that the action may take.
    virtual void Deliver(std::function<void()> action) { Post(std::move(action)); }
    // Runs `action` on this queue once `delay` has passed. When the queue stops first,
    // `onCancel` runs instead: on the queue as it ends, or at once on the caller's thread when
    // it is already stopping.
    virtual void PostAfter(std::chrono::microseconds delay, std::function<void()> action,
                           std::function<void()> onCancel = {}) = 0;
    // Runs what is queued and the cancellations of the timers, then ends. Throws
    // std::logic_error when called from an action of this queue.
    virtual void Stop() = 0;
    // True on a thread that serves this queue (for a pool: any of its threads), where waiting
    // for the queue to stop could wait on itself.
    virtual bool IsCurrent() const = 0;
};

class IoThread : public IoQueue {
public:
    IoThread();
    // Stops the thread if its owner has not; never on the thread itself (that terminates).
    ~IoThread() override;
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    bool TryPost(std::function<void()> action) override;
    void PostAfter(std::chrono::microseconds delay, std::function<void()> action,
                   std::function<void()> onCancel = {}) override;
    // Also joins the thread.
    void Stop() override;
    bool IsCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }

private:
    struct Timer {
        std::function<void()> Action;
        std::function<void()> OnCancel;
    };

    void Run();
    void CancelTimers() EXCLUDES(mutex_);

    Mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> actions_ GUARDED_BY(mutex_);
    std::multimap<std::chrono::steady_clock::time_point, Timer> timers_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace valskarn::platform::client
