#include "platform/client/IoThread.hpp"

namespace valskarn::platform::client {

IoThread::IoThread() : thread_([this] { Run(); }) {}

IoThread::~IoThread() {
    Stop();
}

void IoThread::Post(std::function<void()> action) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        actions_.push_back(std::move(action));
    }
    wake_.notify_one();
}

void IoThread::PostAfter(std::chrono::microseconds delay, std::function<void()> action) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(action));
    }
    wake_.notify_one();
}

void IoThread::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (!thread_.joinable()) {
        return;
    }
    if (IsCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void IoThread::Run() {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (!timers_.empty() &&
                    timers_.begin()->first <= std::chrono::steady_clock::now()) {
                    next = std::move(timers_.begin()->second);
                    timers_.erase(timers_.begin());
                    break;
                }
                if (!actions_.empty()) {
                    next = std::move(actions_.front());
                    actions_.pop_front();
                    break;
                }
                if (stopping_) {
                    return;
                }
                if (timers_.empty()) {
                    wake_.wait(lock);
                } else {
                    wake_.wait_until(lock, timers_.begin()->first);
                }
            }
        }
        next();
    }
}

}  // namespace valskarn::platform::client
