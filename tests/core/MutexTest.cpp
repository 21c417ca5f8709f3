/*
 * Checks the scoped locks by asking, from a second thread, whether the mutex can be taken at each
 * point. The cases cover letting go and retaking, re-entry on one thread, waiting on a condition
 * variable, and shared against exclusive holds.
 */
#include "core/Mutex.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <optional>
#include <thread>

namespace valskarn {
namespace {

// Whether another thread can take `mutex` right now (exclusively, or shared).
template <class M>
bool FreeElsewhere(M& mutex) {
    // A fresh thread is needed: the holder of a recursive mutex would succeed in try_lock, and for
    // a plain standard mutex that call is undefined.
    return std::async(std::launch::async, [&mutex] {
               if (!mutex.try_lock()) {
                   return false;
               }
               mutex.unlock();
               return true;
           }).get();
}

TEST(MutexLockTest, HoldsForItsScopeAndLetsGoInTheMiddle) {
    Mutex mutex;
    {
        MutexLock lock(mutex);
        EXPECT_FALSE(FreeElsewhere(mutex));
        lock.Unlock();
        EXPECT_TRUE(FreeElsewhere(mutex));
        lock.Lock();
        EXPECT_FALSE(FreeElsewhere(mutex));
    }
    EXPECT_TRUE(FreeElsewhere(mutex));
}

TEST(MutexLockTest, ACallBackIntoARecursiveMutexOnTheSameThreadGoesThrough) {
    RecursiveMutex mutex;
    MutexLock outer(mutex);
    bool reached = false;
    [&] {
        MutexLock inner(mutex);
        reached = true;
    }();
    EXPECT_TRUE(reached);
    // The inner lock has ended, yet the outer hold still keeps other threads out.
    EXPECT_FALSE(FreeElsewhere(mutex));
}

TEST(MutexLockTest, AConditionVariableWaitsOnItsNativeLock) {
    Mutex mutex;
    std::condition_variable changed;
    std::optional<int> value;
    std::thread producer([&] {
        MutexLock lock(mutex);
        value = 7;
        changed.notify_one();
    });
    int seen = 0;
    {
        MutexLock lock(mutex);
        // The predicate covers a producer that notifies before this wait begins.
        changed.wait(lock.Native(), [&] { return value.has_value(); });
        seen = *value;
    }
    producer.join();
    EXPECT_EQ(seen, 7);
}

TEST(ReaderLockTest, ReadersShareAndKeepTheWriterOut) {
    SharedMutex mutex;
    ReaderLock reader(mutex);
    // If readers excluded each other, get() would block here instead of returning false.
    const bool secondReader = std::async(std::launch::async, [&mutex] {
                                  ReaderLock another(mutex);
                                  return true;
                              }).get();
    EXPECT_TRUE(secondReader);
    EXPECT_FALSE(FreeElsewhere(mutex));
}

}  // namespace
}  // namespace valskarn
