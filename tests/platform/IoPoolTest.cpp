// Many clients' I/O queues on a few shared threads (lanes): each queue keeps the order and the
// one-at-a-time running of a thread of its own, stops as one does, and a frame read on a lane is
// handled there at once by a client of that lane.

#include "platform/client/IoPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/Task.hpp"

namespace valskarn {
namespace {

using platform::client::IoPool;
using platform::client::IoQueue;

TEST(IoPoolTest, EachQueueRunsItsActionsInOrderAndOneAtATime) {
    IoPool pool(4);
    struct Checked {
        std::shared_ptr<IoQueue> queue;
        std::atomic<int> running = 0;
        std::atomic<bool> overlapped = false;
        std::vector<int> lastSeen = std::vector<int>(4, -1);
        bool outOfOrder = false;
        int ran = 0;
    };
    std::vector<std::unique_ptr<Checked>> queues;
    // Two queues share lane 1.
    for (const std::size_t lane : {0, 1, 1}) {
        queues.push_back(std::make_unique<Checked>());
        queues.back()->queue = pool.MakeQueue(lane);
    }
    std::vector<std::thread> posters;
    for (int poster = 0; poster < 4; ++poster) {
        posters.emplace_back([&, poster] {
            for (int i = 0; i < 500; ++i) {
                for (auto& checked : queues) {
                    auto* c = checked.get();
                    auto action = [c, poster, i] {
                        if (c->running.fetch_add(1) != 0) {
                            c->overlapped = true;
                        }
                        // Plain members: only safe if the queue really runs one at a time.
                        c->outOfOrder = c->outOfOrder || c->lastSeen[poster] >= i;
                        c->lastSeen[poster] = i;
                        ++c->ran;
                        c->running.fetch_sub(1);
                    };
                    if (i % 2 == 0) {
                        c->queue->Post(action);
                    } else {
                        c->queue->Deliver(action);
                    }
                }
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    for (auto& checked : queues) {
        checked->queue->Stop();  // runs what is queued first
        EXPECT_EQ(checked->ran, 2000);
        EXPECT_FALSE(checked->overlapped);
        EXPECT_FALSE(checked->outOfOrder);
    }
}

TEST(IoPoolTest, StoppingRunsWhatIsQueuedCancelsTimersAndRefusesLaterWork) {
    IoPool pool(2);
    auto io = pool.MakeQueue(1);
    std::atomic<int> ran = 0;
    std::atomic<int> cancelled = 0;
    io->PostAfter(
        std::chrono::hours(1), [&] { ++ran; }, [&] { ++cancelled; });
    io->Post([&] { ++ran; });
    io->Stop();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(cancelled, 1);

    EXPECT_FALSE(io->TryPost([&] { ++ran; }));
    io->Deliver([&] { ++ran; });
    io->PostAfter(
        std::chrono::milliseconds(1), [&] { ++ran; }, [&] { ++cancelled; });
    EXPECT_EQ(cancelled, 2);
    io->Stop();  // a second stop is harmless
    EXPECT_EQ(ran, 1);
}

// A socket's handler on a lane hands its frame to the client's queue: when the queue is on the
// same lane the frame is handled right there, not on another thread after a wake-up. From
// another lane or off the pool, it is queued.
TEST(IoPoolTest, DeliveringOnTheClientsLaneRunsAtOnceAndElsewhereIsQueued) {
    IoPool pool(2);
    auto socket = pool.MakeQueue(0);
    auto client = pool.MakeQueue(0);
    auto elsewhere = pool.MakeQueue(1);
    auto handledInline = std::make_shared<TaskCompletionSource<bool>>();
    auto socketThread = std::make_shared<TaskCompletionSource<std::thread::id>>();
    auto elsewhereThread = std::make_shared<TaskCompletionSource<std::thread::id>>();
    socket->Post([&] {
        socketThread->TrySetResult(std::this_thread::get_id());
        auto here = std::make_shared<std::atomic<bool>>(false);
        client->Deliver([here] { *here = true; });
        // Whether the other lane ran it before this line is up to its thread; that it ran on
        // its own thread, not inline here, is what queued means.
        elsewhere->Deliver(
            [elsewhereThread] { elsewhereThread->TrySetResult(std::this_thread::get_id()); });
        handledInline->TrySetResult(here->load());
    });
    EXPECT_TRUE(handledInline->GetTask().Get());
    EXPECT_NE(elsewhereThread->GetTask().Get(), socketThread->GetTask().Get());

    const auto caller = std::this_thread::get_id();
    auto where = std::make_shared<TaskCompletionSource<bool>>();
    client->Deliver([caller, where] { where->TrySetResult(std::this_thread::get_id() == caller); });
    EXPECT_FALSE(where->GetTask().Get());
    EXPECT_FALSE(client->IsCurrent());
    socket->Stop();
    client->Stop();
    elsewhere->Stop();
}

TEST(IoPoolTest, APoolThreadNeverWaitsForAQueueToStop) {
    IoPool pool(1);
    auto runner = pool.MakeQueue(0);
    auto other = pool.MakeQueue(0);
    auto refusal = std::make_shared<TaskCompletionSource<std::string>>();
    runner->Post([&] {
        try {
            other->Stop();  // with one thread this would wait on itself for ever
            refusal->TrySetResult("stopped");
        } catch (const std::logic_error& error) {
            refusal->TrySetResult(error.what());
        }
    });
    EXPECT_EQ(refusal->GetTask().Get(),
              "A pooled I/O queue cannot be stopped on its pool's threads; its owner stops it");

    // The last reference going on a pool thread ends the queue there without waiting.
    auto cancelled = std::make_shared<TaskCompletionSource<void>>();
    other->PostAfter(
        std::chrono::hours(1), [] {}, [cancelled] { cancelled->TrySetResult(); });
    runner->Post([last = std::move(other)]() mutable { last.reset(); });
    EXPECT_TRUE(cancelled->GetTask().WaitFor(std::chrono::seconds(10)));
    runner->Stop();
}

TEST(IoPoolTest, APoolNeedsAThreadAndQueuesGoOnLanesItHas) {
    EXPECT_THROW(IoPool(0), std::invalid_argument);
    IoPool pool(2);
    EXPECT_THROW(pool.MakeQueue(2), std::out_of_range);
}

}  // namespace
}  // namespace valskarn
