#pragma once
// Timed routines: coroutines that run on the main thread across frames. A routine is started
// by a controller, runs at once until its first wait, and is resumed by the frame loop:
//
//   Routine Dots(Element& text) {
//       for (;;) { text.SetText("."); co_await WaitSeconds(1); ... }
//   }
//
// Write routines as member or free functions taking parameters by value; a coroutine lambda's
// captures die with the lambda.

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/Task.hpp"

namespace valskarn::engine {

// Time on the frame clock, in whole microseconds so that sums of frame times are exact.
using Micros = std::int64_t;
constexpr Micros ToMicros(double seconds) {
    return static_cast<Micros>(seconds * 1'000'000.0 + (seconds >= 0 ? 0.5 : -0.5));
}

struct RoutineWait {
    enum class Kind { NextFrame, Until, EndOfFrame, Condition };
    Kind kind = Kind::NextFrame;
    Micros until = 0;
    std::function<bool()> condition;
};

class Routine {
public:
    struct promise_type {
        RoutineWait wait;
        std::exception_ptr error;

        Routine get_return_object() {
            return Routine(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { error = std::current_exception(); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Routine() = default;
    explicit Routine(Handle handle) : handle_(handle) {}
    Routine(Routine&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Routine& operator=(Routine&& other) noexcept {
        if (this != &other) {
            Reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Routine(const Routine&) = delete;
    Routine& operator=(const Routine&) = delete;
    ~Routine() { Reset(); }

    // Hands the coroutine frame to the scheduler.
    Handle Release() { return std::exchange(handle_, {}); }

private:
    void Reset() {
        if (handle_) {
            handle_.destroy();
            handle_ = {};
        }
    }
    Handle handle_;
};

namespace detail {
struct WaitAwaiter {
    RoutineWait wait;
    bool await_ready() const noexcept { return false; }
    void await_suspend(Routine::Handle handle) { handle.promise().wait = std::move(wait); }
    void await_resume() const noexcept {}
};
}  // namespace detail

// Resumes after `seconds` of frame time have passed (at the first frame at or past that time).
detail::WaitAwaiter WaitSeconds(double seconds);
// Resumes in the next frame.
detail::WaitAwaiter NextFrame();
// Resumes at the end of the current frame, after every controller's update.
detail::WaitAwaiter WaitForEndOfFrame();
// Checked once per frame; resumes in the first frame it is true.
detail::WaitAwaiter WaitUntil(std::function<bool()> condition);
// Resumes on the main thread in the first frame after the task has completed; read its outcome
// from the task afterwards.
template <class T>
detail::WaitAwaiter WaitForTask(Task<T> task) {
    return WaitUntil([task] { return task.IsCompleted(); });
}

// Runs the routines of one engine. Every routine has an owner (its controller); stopping an
// owner's routines destroys their frames, running their locals' destructors.
class RoutineScheduler {
public:
    using Owner = const void*;
    using Id = std::uint64_t;
    using ErrorHandler = std::function<void(const std::string& message)>;

    RoutineScheduler() = default;
    RoutineScheduler(const RoutineScheduler&) = delete;
    RoutineScheduler& operator=(const RoutineScheduler&) = delete;
    ~RoutineScheduler();

    void SetErrorHandler(ErrorHandler handler) { onError_ = std::move(handler); }

    // Runs the routine now up to its first wait. Returns its id (still valid if it already ended).
    Id Start(Owner owner, Routine routine);
    void Stop(Id id);
    void StopAll(Owner owner);
    void StopEverything();
    bool IsRunning(Id id) const;
    std::size_t CountOf(Owner owner) const;
    std::size_t Count() const { return routines_.size(); }

    // The frame loop sets the clock before anything of the frame runs, so that waits begun in
    // updates and handlers count from this frame's time.
    void BeginFrame(std::uint64_t frame, Micros now) {
        frame_ = frame;
        now_ = now;
    }
    // The frame loop's two resume points: after the updates of frame `frame` at time `now`, and
    // at the frame's end.
    void Tick(std::uint64_t frame, Micros now);
    void EndOfFrame(std::uint64_t frame);

private:
    struct Entry {
        Owner owner;
        Routine::Handle handle;
        std::uint64_t waitSetInFrame = 0;
        bool stopRequested = false;
    };

    void Resume(Id id);
    bool IsDue(const Entry& entry, std::uint64_t frame, Micros now, bool endOfFrame) const;
    void Erase(Id id);

    std::map<Id, Entry> routines_;
    Id nextId_ = 1;
    Id running_ = 0;
    std::uint64_t frame_ = 0;
    Micros now_ = 0;
    ErrorHandler onError_;
};

}  // namespace valskarn::engine
