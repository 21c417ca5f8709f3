#pragma once
// Work a screen hands off its main thread (detaching listeners, cycling the connection). The
// device owns the threads: each is joined when the next job starts after it ended, and all of
// them when the device goes.

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/DeviceContext.hpp"

namespace valskarn::table {

class BackgroundWork {
public:
    static BackgroundWork& Of(DeviceContext& device);

    BackgroundWork() = default;
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;
    ~BackgroundWork();

    // `job` must not throw.
    void Run(std::function<void()> job);
    // Blocks until every job started so far has ended.
    void JoinAll();

private:
    struct Job {
        std::thread thread;
        std::shared_ptr<bool> done;
    };
    void JoinFinished();

    std::mutex mutex_;
    std::vector<Job> jobs_;
};

}  // namespace valskarn::table
