#pragma once
// One thread running posted actions in order: the client's I/O thread, and the server side of
// an in-process connection.
//
// Ownership: the code that makes an IoThread owns its thread and is the only one to stop it,
// always from another thread. Stop and the destructor refuse to run on the thread itself: a
// thread that joined or freed itself would go on running in freed memory. Anyone may keep a
// reference to post to it; what is posted after Stop does not run (see TryPost, PostAfter).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/Task.hpp"

namespace valskarn::platform::client {

class IoThread : public Executor {
public:
    IoThread();
    // Stops the thread if its owner has not; never on the thread itself (that terminates).
    ~IoThread() override;
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    // Actions posted after Stop are dropped.
    void Post(std::function<void()> action) override;
    // Like Post; false (and `action` not kept) once the thread is stopping, so that the caller
    // can complete what the action would have.
    bool TryPost(std::function<void()> action);
    // Runs `action` on this thread once `delay` has passed. When the thread stops first,
    // `onCancel` runs instead: on this thread as it ends, or at once on the caller's thread
    // when it is already stopping.
    void PostAfter(std::chrono::microseconds delay, std::function<void()> action,
                   std::function<void()> onCancel = {});
    // Runs what is queued and the cancellations of the timers, then ends and joins the thread.
    // Throws std::logic_error on the thread itself.
    void Stop();
    bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    struct Timer {
        std::function<void()> Action;
        std::function<void()> OnCancel;
    };

    void Run();
    void CancelTimers();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> actions_;
    std::multimap<std::chrono::steady_clock::time_point, Timer> timers_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace valskarn::platform::client
