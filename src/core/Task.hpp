#pragma once
// Task<T>: the result of an asynchronous operation. Pending, then exactly one of succeeded (with a
// value), faulted (with an exception) or cancelled. Continuations run where the task completes
// unless an executor is given. Coroutines may return Task<T> and co_await other tasks; a coroutine
// ends cancelled by letting a TaskCanceledError escape.

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace valskarn {

class TaskCanceledError : public std::runtime_error {
public:
    TaskCanceledError() : std::runtime_error("The task was cancelled.") {}
    explicit TaskCanceledError(const std::string& what) : std::runtime_error(what) {}
};

// Somewhere to run an action later: a thread's queue, a pool, an I/O loop.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void Post(std::function<void()> action) = 0;
};

enum class TaskStatus { Pending, Succeeded, Faulted, Canceled };

template <class T>
class Task;

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct TaskState {
    std::mutex mutex;
    std::condition_variable done;
    TaskStatus status = TaskStatus::Pending;
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    std::vector<std::function<void()>> continuations;

    // Completes the task once; returns false if it was already complete. Continuations run on
    // this thread after the lock is released.
    template <class Setter>
    bool Complete(Setter&& set) {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard lock(mutex);
            if (status != TaskStatus::Pending) {
                return false;
            }
            set(*this);
            ready.swap(continuations);
        }
        done.notify_all();
        for (auto& continuation : ready) {
            continuation();
        }
        return true;
    }

    // Runs `continuation` once the task completes: now, if it already has.
    void OnComplete(std::function<void()> continuation) {
        {
            std::lock_guard lock(mutex);
            if (status == TaskStatus::Pending) {
                continuations.push_back(std::move(continuation));
                return;
            }
        }
        continuation();
    }
};

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {};

}  // namespace detail

template <class T>
class TaskCompletionSource;

template <class T = void>
class Task {
public:
    using value_type = T;
    using State = detail::TaskState<T>;

    Task() = default;
    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool IsValid() const { return state_ != nullptr; }

    TaskStatus Status() const {
        std::lock_guard lock(state_->mutex);
        return state_->status;
    }
    bool IsCompleted() const { return Status() != TaskStatus::Pending; }
    bool IsSucceeded() const { return Status() == TaskStatus::Succeeded; }
    bool IsFaulted() const { return Status() == TaskStatus::Faulted; }
    bool IsCanceled() const { return Status() == TaskStatus::Canceled; }

    // The fault of a faulted task, or null.
    std::exception_ptr Exception() const {
        std::lock_guard lock(state_->mutex);
        return state_->status == TaskStatus::Faulted ? state_->error : nullptr;
    }

    void Wait() const {
        std::unique_lock lock(state_->mutex);
        state_->done.wait(lock, [&] { return state_->status != TaskStatus::Pending; });
    }

    // Waits at most `timeout`; true when the task completed.
    template <class Rep, class Period>
    bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lock(state_->mutex);
        return state_->done.wait_for(lock, timeout,
                                     [&] { return state_->status != TaskStatus::Pending; });
    }

    // Waits, then returns the value or throws the fault (TaskCanceledError when cancelled).
    decltype(auto) Get() const {
        Wait();
        return Result();
    }

    // The outcome of a completed task: its value, or its fault rethrown.
    using ResultType = std::conditional_t<std::is_void_v<T>, void, const detail::Stored<T>&>;
    ResultType Result() const {
        ThrowIfNotSucceeded();
        if constexpr (!std::is_void_v<T>) {
            return *state_->value;
        }
    }

    // Calls f(completedTask) once this task completes, on `executor` if given. The returned task
    // carries f's result; if f returns a Task, its outcome is carried instead.
    template <class F>
    auto ContinueWith(F f, Executor* executor = nullptr) const {
        using R = std::invoke_result_t<F, Task<T>>;
        if constexpr (detail::IsTask<R>::value) {
            using U = typename R::value_type;
            auto source = std::make_shared<TaskCompletionSource<U>>();
            Task<U> result = source->GetTask();
            Schedule(
                [f = std::move(f), source](Task<T> self) mutable {
                    try {
                        R inner = f(self);
                        inner.Schedule([source](Task<U> done) { source->CopyFrom(done); }, nullptr);
                    } catch (...) {
                        source->SetFromCurrentException();
                    }
                },
                executor);
            return result;
        } else {
            auto source = std::make_shared<TaskCompletionSource<R>>();
            Task<R> result = source->GetTask();
            Schedule(
                [f = std::move(f), source](Task<T> self) mutable {
                    try {
                        if constexpr (std::is_void_v<R>) {
                            f(self);
                            source->TrySetResult();
                        } else {
                            source->TrySetResult(f(self));
                        }
                    } catch (...) {
                        source->SetFromCurrentException();
                    }
                },
                executor);
            return result;
        }
    }

    // Calls f(value) (or f() for Task<void>) only on success; a fault or cancellation passes
    // through to the returned task untouched.
    template <class F>
    auto Then(F f, Executor* executor = nullptr) const {
        return ContinueWith(
            [f = std::move(f)](Task<T> done) mutable {
                if constexpr (std::is_void_v<T>) {
                    done.Result();
                    return f();
                } else {
                    return f(done.Result());
                }
            },
            executor);
    }

    static Task FromException(std::exception_ptr error) {
        auto state = std::make_shared<State>();
        state->status = TaskStatus::Faulted;
        state->error = std::move(error);
        return Task(std::move(state));
    }
    template <class E>
    static Task FromError(E error) {
        return FromException(std::make_exception_ptr(std::move(error)));
    }
    static Task Canceled() {
        auto state = std::make_shared<State>();
        state->status = TaskStatus::Canceled;
        return Task(std::move(state));
    }

    // co_await: resumes where the task completes (inline if it already has).
    bool await_ready() const { return IsCompleted(); }
    bool await_suspend(std::coroutine_handle<> waiting) const {
        std::lock_guard lock(state_->mutex);
        if (state_->status != TaskStatus::Pending) {
            return false;
        }
        state_->continuations.push_back([waiting] { waiting.resume(); });
        return true;
    }
    decltype(auto) await_resume() const { return Result(); }

    struct promise_type;

private:
    template <class>
    friend class Task;
    template <class>
    friend class TaskCompletionSource;

    void ThrowIfNotSucceeded() const {
        std::lock_guard lock(state_->mutex);
        switch (state_->status) {
            case TaskStatus::Succeeded:
                return;
            case TaskStatus::Faulted:
                std::rethrow_exception(state_->error);
            case TaskStatus::Canceled:
                throw TaskCanceledError();
            case TaskStatus::Pending:
                break;
        }
        throw std::logic_error("Task result read before the task completed");
    }

    // Runs `action` with this task once it completes, on `executor` if given. The state holds
    // its continuations, so they hold it only weakly: a task that never completes must not keep
    // itself, and all that its continuations hold, alive. Whoever completes it holds it.
    void Schedule(std::function<void(Task<T>)> action, Executor* executor) const {
        std::weak_ptr<State> weak = state_;
        state_->OnComplete([weak, executor, action = std::move(action)]() mutable {
            Task<T> done(weak.lock());
            if (executor == nullptr) {
                action(std::move(done));
            } else {
                executor->Post([action = std::move(action), done = std::move(done)]() mutable {
                    action(std::move(done));
                });
            }
        });
    }

    std::shared_ptr<State> state_;
};

template <class T = void>
class TaskCompletionSource {
public:
    TaskCompletionSource() : state_(std::make_shared<detail::TaskState<T>>()) {}

    Task<T> GetTask() const { return Task<T>(state_); }

    template <class... V>
    bool TrySetResult(V&&... value) {
        return state_->Complete([&](auto& s) {
            s.status = TaskStatus::Succeeded;
            s.value.emplace(std::forward<V>(value)...);
        });
    }
    bool TrySetException(std::exception_ptr error) {
        return state_->Complete([&](auto& s) {
            s.status = TaskStatus::Faulted;
            s.error = std::move(error);
        });
    }
    template <class E>
    bool TrySetError(E error) {
        return TrySetException(std::make_exception_ptr(std::move(error)));
    }
    bool TrySetCanceled() {
        return state_->Complete([](auto& s) { s.status = TaskStatus::Canceled; });
    }

    // Inside a catch block: a TaskCanceledError cancels, anything else faults.
    bool SetFromCurrentException() {
        try {
            throw;
        } catch (const TaskCanceledError&) {
            return TrySetCanceled();
        } catch (...) {
            return TrySetException(std::current_exception());
        }
    }

    // Completes with the outcome of an already completed task.
    template <class U>
    bool CopyFrom(const Task<U>& done) {
        switch (done.Status()) {
            case TaskStatus::Succeeded:
                if constexpr (std::is_void_v<T>) {
                    return TrySetResult();
                } else {
                    return TrySetResult(done.Result());
                }
            case TaskStatus::Faulted:
                return TrySetException(done.Exception());
            case TaskStatus::Canceled:
                return TrySetCanceled();
            case TaskStatus::Pending:
                break;
        }
        throw std::logic_error("CopyFrom needs a completed task");
    }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

template <class T>
struct PromiseBase {
    TaskCompletionSource<T> source;
    template <class V>
    void return_value(V&& value) {
        source.TrySetResult(std::forward<V>(value));
    }
};
template <>
struct PromiseBase<void> {
    TaskCompletionSource<void> source;
    void return_void() { source.TrySetResult(); }
};

}  // namespace detail

// Coroutines start at once (like a call) and free their frame when they finish; the task's shared
// state outlives the frame.
template <class T>
struct Task<T>::promise_type : detail::PromiseBase<T> {
    Task<T> get_return_object() { return this->source.GetTask(); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void unhandled_exception() { this->source.SetFromCurrentException(); }
};

template <class T>
Task<std::decay_t<T>> MakeCompletedTask(T&& value) {
    TaskCompletionSource<std::decay_t<T>> source;
    source.TrySetResult(std::forward<T>(value));
    return source.GetTask();
}
inline Task<void> MakeCompletedTask() {
    TaskCompletionSource<void> source;
    source.TrySetResult();
    return source.GetTask();
}

// A task that completes when every task has completed; faults with the first fault in order.
template <class T>
Task<void> WhenAll(std::vector<Task<T>> tasks) {
    std::exception_ptr first;
    for (auto& task : tasks) {
        try {
            co_await task;
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

}  // namespace valskarn
