#include "core/ActionQueue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace valskarn {
namespace {

TEST(ActionQueueTest, DrainsInOrderIncludingActionsQueuedWhileDraining) {
    ActionQueue queue;
    std::vector<int> order;
    queue.EnqueueAction([&] {
        order.push_back(1);
        queue.EnqueueAction([&] { order.push_back(3); });
    });
    queue.EnqueueAction([&] { order.push_back(2); });
    EXPECT_EQ(queue.RunPending(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue.RunPending(), 0u);
}

TEST(ActionQueueTest, ActionsFromManyThreadsAllRunOnTheOwner) {
    ActionQueue queue;
    const auto owner = std::this_thread::get_id();
    int count = 0;
    bool allOnOwner = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                queue.EnqueueAction([&] {
                    ++count;
                    allOnOwner = allOnOwner && std::this_thread::get_id() == owner;
                });
            }
        });
    }
    EXPECT_TRUE(queue.RunUntil([&] { return count == 800; }, std::chrono::seconds(10)));
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(allOnOwner);
}

// One thread draining several queues sleeps on one signal: an action queued on any of them
// from another thread wakes it, and a notice given before it sleeps is not lost. A lost wake-up
// would leave the waits below asleep until the test times out.
TEST(ActionQueueTest, QueuedActionsWakeTheThreadWaitingOnTheirSignal) {
    const auto never = std::chrono::steady_clock::now() + std::chrono::hours(1);
    auto signal = std::make_shared<WakeSignal>();
    ActionQueue first;
    ActionQueue second;
    first.NotifyOnEnqueue(signal);
    second.NotifyOnEnqueue(signal);

    second.EnqueueAction([] {});
    signal->WaitUntil(never);  // notified before the wait
    EXPECT_EQ(second.RunPending(), 1u);

    std::thread producer([&] { first.EnqueueAction([] {}); });
    std::size_t ran = 0;
    while (ran == 0) {
        signal->WaitUntil(never);
        ran = first.RunPending();
    }
    producer.join();
    EXPECT_EQ(ran, 1u);
}

}  // namespace
}  // namespace valskarn
