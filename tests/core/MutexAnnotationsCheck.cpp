// Compiled by clang alone (-fsyntax-only -Wthread-safety) from tests/core/CMakeLists.txt: clean
// as it stands, and each PLANT_* define plants one locking fault the analysis must name. Shows
// that the wrapper's annotations reach the compiler rather than expanding to nothing.

#include <condition_variable>
#include <deque>

#include "core/Mutex.hpp"

namespace valskarn {

class Queue {
public:
    void Push(int value) EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            items_.push_back(value);
        }
        ready_.notify_one();
    }

    int Pop() {
        MutexLock lock(mutex_);
        ready_.wait(lock.Native(), [this]() REQUIRES(mutex_) { return !items_.empty(); });
        const int value = items_.front();
        items_.pop_front();
        lock.Unlock();
        Push(0);  // EXCLUDES holds: the lock is let go
        lock.Lock();
#ifdef PLANT_AFTER_UNLOCK
        lock.Unlock();
#endif
        return value + static_cast<int>(items_.size());
    }

    int Peek() const {
#ifndef PLANT_UNLOCKED_READ
        ReaderLock lock(sharedMutex_);
#endif
        return shared_;
    }

    void Set(int value) {
#ifdef PLANT_WRITE_UNDER_READER_LOCK
        ReaderLock lock(sharedMutex_);
#else
        MutexLock lock(sharedMutex_);
#endif
        shared_ = value;
    }

    void Drain() {
#ifdef PLANT_MISSING_REQUIRES
        DrainLocked();
#else
        MutexLock lock(mutex_);
        DrainLocked();
#endif
    }

private:
    void DrainLocked() REQUIRES(mutex_) { items_.clear(); }

    Mutex mutex_;
    std::condition_variable ready_;
    std::deque<int> items_ GUARDED_BY(mutex_);
    mutable SharedMutex sharedMutex_;
    int shared_ GUARDED_BY(sharedMutex_) = 0;
};

}  // namespace valskarn

int main() {
    valskarn::Queue queue;
    queue.Push(1);
    queue.Set(queue.Pop());
    queue.Drain();
    return queue.Peek();
}
