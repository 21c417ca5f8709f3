#pragma once
// One thread running posted actions in order: the client's I/O thread, and the server side of
// an in-process connection.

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
    ~IoThread() override;
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    // Actions posted after Stop are dropped.
    void Post(std::function<void()> action) override;
    // Runs `action` on this thread once `delay` has passed (dropped if the thread stops first).
    void PostAfter(std::chrono::microseconds delay, std::function<void()> action);
    // Runs what is queued, then ends the thread. From the thread itself it only asks it to end.
    void Stop();
    bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> actions_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace valskarn::platform::client
