/*
 * Runs each job on a thread of its own and keeps the thread in a list until it is joined; the list
 * and the jobs' done flags share one mutex.
 */
#include "table/BackgroundWork.hpp"

namespace valskarn::table {

BackgroundWork& BackgroundWork::Of(DeviceContext& device) {
    return *device.GetOrCreate<BackgroundWork>([] { return std::make_shared<BackgroundWork>(); });
}

BackgroundWork::~BackgroundWork() {
    // A thread still locks mutex_ after its job returns, so this object must outlast them all.
    JoinAll();
}

void BackgroundWork::Run(std::function<void()> job) {
    JoinFinished();
    auto done = std::make_shared<bool>(false);
    std::lock_guard lock(mutex_);
    Job entry;
    entry.done = done;
    entry.thread = std::thread([job = std::move(job), this, done] {
        job();
        std::lock_guard finished(mutex_);
        *done = true;
    });
    jobs_.push_back(std::move(entry));
}

void BackgroundWork::JoinFinished() {
    std::vector<Job> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (*it->done) {
                finished.push_back(std::move(*it));
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& job : finished) {
        job.thread.join();
    }
}

void BackgroundWork::JoinAll() {
    std::vector<Job> all;
    {
        std::lock_guard lock(mutex_);
        // The joins come after the lock is released: a running job needs the mutex to set its
        // flag, and would deadlock otherwise.
        all.swap(jobs_);
    }
    for (auto& job : all) {
        job.thread.join();
    }
}

}  // namespace valskarn::table
