/*
 * Runs posted actions and delayed timers one at a time on a single thread. Callers put work into a
 * queue or a time-ordered map under one mutex and wake the loop, which takes one item per round
 * and runs it with the mutex released. Stopping sets a flag; the loop then drains the queue,
 * cancels the timers not yet due and ends.
 */
#include "platform/client/IoThread.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace valskarn::platform::client {

// The thread member is declared last, so the mutex, queue and flag that Run uses exist before it
// starts.
IoThread::IoThread() : thread_([this] { Run(); }) {}

IoThread::~IoThread() {
    if (IsCurrent()) {
        std::fputs("An I/O thread was released by an action running on it\n", stderr);
        std::terminate();
    }
    Stop();
}

bool IoThread::TryPost(std::function<void()> action) {
    {
        MutexLock lock(mutex_);
        if (stopping_) {
            return false;
        }
        actions_.push_back(std::move(action));
    }
    wake_.notify_one();
    return true;
}

void IoThread::PostAfter(std::chrono::microseconds delay, std::function<void()> action,
                         std::function<void()> onCancel) {
    {
        MutexLock lock(mutex_);
        if (!stopping_) {
            timers_.emplace(std::chrono::steady_clock::now() + delay,
                            Timer{std::move(action), std::move(onCancel)});
            // Marks the timer as accepted; a moved-from std::function need not be empty, so the
            // test below needs this reset.
            onCancel = nullptr;
        }
    }
    if (onCancel) {
        onCancel();
        return;
    }
    wake_.notify_one();
}

void IoThread::Stop() {
    if (IsCurrent()) {
        throw std::logic_error("An I/O thread cannot stop itself; its owner stops it");
    }
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // Lets the destructor call Stop again after the owner already has.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void IoThread::CancelTimers() {
    std::multimap<std::chrono::steady_clock::time_point, Timer> cancelled;
    {
        MutexLock lock(mutex_);
        cancelled.swap(timers_);
    }
    // Called without the mutex, so a callback may post or set a timer here without deadlock.
    for (auto& [due, timer] : cancelled) {
        if (timer.OnCancel) {
            timer.OnCancel();
        }
    }
}

void IoThread::Run() {
    for (;;) {
        std::function<void()> next;
        bool drained = false;
        {
            MutexLock lock(mutex_);
            for (;;) {
                // A due timer goes ahead of posted actions, even while stopping.
                if (!timers_.empty() &&
                    timers_.begin()->first <= std::chrono::steady_clock::now()) {
                    next = std::move(timers_.begin()->second.Action);
                    timers_.erase(timers_.begin());
                    break;
                }
                if (!actions_.empty()) {
                    next = std::move(actions_.front());
                    actions_.pop_front();
                    break;
                }
                // Tested only once no action is queued, so work accepted before the stop still
                // runs.
                if (stopping_) {
                    drained = true;
                    break;
                }
                if (timers_.empty()) {
                    wake_.wait(lock.Native());
                } else {
                    wake_.wait_until(lock.Native(), timers_.begin()->first);
                }
            }
        }
        if (drained) {
            // Stopping with the queue drained: what waits on a timer learns it will not come.
            CancelTimers();
            return;
        }
        next();
    }
}

}  // namespace valskarn::platform::client
