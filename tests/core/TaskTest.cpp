/*
 * Pins down how tasks complete and hand their outcome on, through continuations, coroutines and
 * WhenAll. A TaskCompletionSource stands for the pending work, so a test decides when, and on
 * which thread, a result, fault or cancellation arrives. Without an executor a continuation runs
 * inside the call that completes its task; with an ActionQueue it waits until the queue is
 * drained.
 */
#include "core/Task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/ActionQueue.hpp"

namespace valskarn {
namespace {

Task<int> AddOne(Task<int> input) {
    co_return co_await input + 1;
}

Task<int> FailsAfter(Task<int> input) {
    co_await input;
    throw std::runtime_error("broken step");
}

Task<void> EndsCancelled() {
    throw TaskCanceledError();
    // Unreachable, but a co_return makes this function a coroutine, so the exception above ends up
    // in the returned task instead of escaping to the caller.
    co_return;
}

TEST(TaskTest, ContinuationAttachedAfterCompletionRunsAtOnce) {
    auto done = MakeCompletedTask(41);
    bool ran = false;
    auto next = done.ContinueWith([&](Task<int> t) {
        ran = true;
        return t.Result() + 1;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(next.Get(), 42);
}

TEST(TaskTest, ContinuationAttachedBeforeCompletionRunsOnCompletingThread) {
    TaskCompletionSource<int> source;
    std::thread::id ranOn;
    auto next =
        source.GetTask().ContinueWith([&](Task<int>) { ranOn = std::this_thread::get_id(); });
    std::thread worker([&] { source.TrySetResult(1); });
    // Read before join(), after which get_id() would return the id of no thread.
    const auto workerId = worker.get_id();
    worker.join();
    next.Wait();
    EXPECT_EQ(ranOn, workerId);
}

TEST(TaskTest, ContinuationOnExecutorRunsWhenDrained) {
    ActionQueue queue;
    TaskCompletionSource<int> source;
    bool ran = false;
    auto next = source.GetTask().Then([&](int) { ran = true; }, &queue);
    // Completing the source merely queues the continuation, so ran stays false until RunPending()
    // runs that one action.
    source.TrySetResult(3);
    EXPECT_FALSE(ran);
    EXPECT_EQ(queue.RunPending(), 1u);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(next.IsSucceeded());
}

// A task whose completer is gone can never complete: it goes, and so does everything its
// continuations hold (a screen and its handler, say), however they were attached.
TEST(TaskTest, ATaskNobodyCanCompleteIsFreedWithItsContinuations) {
    ActionQueue queue;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    {
        TaskCompletionSource<int> never;
        never.GetTask().ContinueWith([held](Task<int>) {});
        never.GetTask().ContinueWith([held](Task<int>) {}, &queue);
        // A continuation that hands on to the task that never completes.
        MakeCompletedTask(1)
            .ContinueWith([inner = never.GetTask()](Task<int>) { return inner; })
            .ContinueWith([held](Task<int>) {});
        // Drops the test's own reference, so that from here the lambdas' copies alone keep the int
        // alive and watch shows when the last of them goes.
        held.reset();
    }
    EXPECT_TRUE(watch.expired());
}

TEST(TaskTest, FaultPropagatesThroughChainAndCoroutines) {
    TaskCompletionSource<int> source;
    // The source feeds FailsAfter, which feeds AddOne, which feeds Then. Setting the result runs
    // the whole chain on this thread, so its fault can be checked on the next line.
    auto chain = AddOne(FailsAfter(source.GetTask())).Then([](int v) { return v * 2; });
    EXPECT_FALSE(chain.IsCompleted());
    source.TrySetResult(1);
    // Fatal on failure, because Get() on a chain still pending would block.
    ASSERT_TRUE(chain.IsFaulted());
    try {
        chain.Get();
        FAIL() << "expected the fault";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "broken step");
    }
}

TEST(TaskTest, CancellationPropagatesAndIsNotAFault) {
    auto cancelled = EndsCancelled();
    EXPECT_TRUE(cancelled.IsCanceled());
    EXPECT_EQ(cancelled.Exception(), nullptr);
    // The lambda's 1 never becomes the result: Then passes the cancellation on, and Get() reports
    // it as an exception.
    auto after = cancelled.Then([] { return 1; });
    EXPECT_TRUE(after.IsCanceled());
    EXPECT_THROW(after.Get(), TaskCanceledError);

    TaskCompletionSource<int> source;
    auto awaited = AddOne(source.GetTask());
    source.TrySetCanceled();
    EXPECT_TRUE(awaited.IsCanceled());
}

TEST(TaskTest, CompletesOnlyOnce) {
    TaskCompletionSource<std::string> source;
    EXPECT_TRUE(source.TrySetResult("first"));
    EXPECT_FALSE(source.TrySetResult("second"));
    EXPECT_FALSE(source.TrySetCanceled());
    EXPECT_EQ(source.GetTask().Get(), "first");
}

TEST(TaskTest, ContinuationReturningTaskIsUnwrapped) {
    TaskCompletionSource<int> inner;
    // The continuation returns a task, yet outer is no task of a task: it stays pending until
    // inner completes and then takes its value, 7.
    auto outer = MakeCompletedTask(1).ContinueWith([&](Task<int>) { return inner.GetTask(); });
    EXPECT_FALSE(outer.IsCompleted());
    inner.TrySetResult(7);
    EXPECT_EQ(outer.Get(), 7);
}

TEST(TaskTest, CoroutineAwaitsAcrossThreads) {
    TaskCompletionSource<int> source;
    auto result = AddOne(source.GetTask());
    std::thread worker([&] { source.TrySetResult(9); });
    // Blocks until the worker completes the source and the suspended coroutine has resumed: 9 + 1
    // = 10.
    EXPECT_EQ(result.Get(), 10);
    worker.join();
}

TEST(TaskTest, WaitForTimesOutOnPendingTask) {
    TaskCompletionSource<void> source;
    EXPECT_FALSE(source.GetTask().WaitFor(std::chrono::milliseconds(10)));
    source.TrySetResult();
    EXPECT_TRUE(source.GetTask().WaitFor(std::chrono::milliseconds(10)));
}

TEST(TaskTest, WhenAllWaitsForEveryTaskAndReportsFirstFault) {
    TaskCompletionSource<int> a, b;
    auto all = WhenAll(std::vector<Task<int>>{a.GetTask(), b.GetTask()});
    // The fault comes first but does not end the wait; all completes once a has its result too,
    // and is faulted then.
    b.TrySetError(std::runtime_error("b failed"));
    EXPECT_FALSE(all.IsCompleted());
    a.TrySetResult(1);
    EXPECT_TRUE(all.IsFaulted());
}

}  // namespace
}  // namespace valskarn
