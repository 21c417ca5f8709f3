#pragma once
// Mutexes that clang's thread-safety analysis can check (-Wthread-safety): a member says which
// mutex guards it (GUARDED_BY), a function what it must or must not hold (REQUIRES, EXCLUDES).
// libstdc++'s mutexes carry no annotations, so these thin wrappers do; they cost nothing over the
// standard ones and the annotations expand to nothing on other compilers.

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VALSKARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VALSKARN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VALSKARN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VALSKARN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VALSKARN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VALSKARN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VALSKARN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VALSKARN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VALSKARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VALSKARN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VALSKARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VALSKARN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VALSKARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VALSKARN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VALSKARN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VALSKARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VALSKARN_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VALSKARN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VALSKARN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace valskarn {

template <class M>
class MutexLock;

namespace detail {

// One annotated wrapper per standard mutex; MutexLock reaches the standard one so that a
// std::condition_variable can wait on it.
template <class Native>
class CAPABILITY("mutex") AnnotatedMutex {
public:
    AnnotatedMutex() = default;
    AnnotatedMutex(const AnnotatedMutex&) = delete;
    AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;

    void lock() ACQUIRE() { native_.lock(); }
    void unlock() RELEASE() { native_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return native_.try_lock(); }

private:
    template <class M>
    friend class valskarn::MutexLock;
    Native native_;
};

}  // namespace detail

using Mutex = detail::AnnotatedMutex<std::mutex>;
// Only where a call may come back into its owner on the same thread (listeners' callbacks).
using RecursiveMutex = detail::AnnotatedMutex<std::recursive_mutex>;

// Many readers or one writer: ReaderLock for the readers, MutexLock for the writer.
class CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { native_.lock(); }
    void unlock() RELEASE() { native_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return native_.try_lock(); }
    void lock_shared() ACQUIRE_SHARED() { native_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { native_.unlock_shared(); }

private:
    template <class M>
    friend class valskarn::MutexLock;
    std::shared_mutex native_;
};

// Holds a mutex exclusively for its scope, like std::unique_lock: Unlock() and Lock() let it step
// out in the middle (never across a return), and Native() is what a std::condition_variable waits
// on. A predicate given to a wait reads guarded members, so it says REQUIRES(the mutex) itself.
template <class M>
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(M& mutex) ACQUIRE(mutex) : lock_(mutex.native_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { lock_.lock(); }
    auto& Native() { return lock_; }

private:
    std::unique_lock<decltype(M::native_)> lock_;
};

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
        mutex_.lock_shared();
    }
    ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex_;
};

}  // namespace valskarn
