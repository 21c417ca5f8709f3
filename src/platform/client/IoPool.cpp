#include "platform/client/IoPool.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Mutex.hpp"

namespace valskarn::platform::client {

namespace asio = boost::asio;

struct IoPool::Shared {
    struct Lane {
        Lane() : work(ioc.get_executor()) {}
        asio::io_context ioc{1};
        asio::executor_work_guard<asio::io_context::executor_type> work;
        std::thread thread;
    };

    bool IsPoolThread() const {
        for (const auto& lane : lanes) {
            if (lane->ioc.get_executor().running_in_this_thread()) {
                return true;
            }
        }
        return false;
    }
    Lane& At(std::size_t lane) const {
        if (lane >= lanes.size()) {
            throw std::out_of_range("The I/O pool has " + std::to_string(lanes.size()) +
                                    " lanes, not " + std::to_string(lane + 1));
        }
        return *lanes[lane];
    }

    std::vector<std::unique_ptr<Lane>> lanes;
};

namespace {

// One client's queue: a strand on its lane. Stop posts an end mark behind what is queued;
// whatever reaches the strand after the mark is dropped, and the mark cancels the timers.
class PooledIo final : public IoQueue {
public:
    PooledIo(std::shared_ptr<IoPool::Shared> pool, std::size_t lane)
        : pool_(std::move(pool)),
          lane_(pool_->At(lane)),
          state_(std::make_shared<State>(asio::make_strand(lane_.ioc))) {}

    // The last reference may go on a pool thread (a socket's handler that held it): the queue
    // then ends behind what is queued without waiting for it.
    ~PooledIo() override {
        if (IsCurrent()) {
            BeginStop();
        } else {
            Stop();
        }
    }

    bool TryPost(std::function<void()> action) override {
        MutexLock lock(state_->mutex);
        if (state_->stopping) {
            return false;
        }
        // Posted under the lock: nothing accepted here can land behind the end mark.
        asio::post(state_->strand, Guarded(std::move(action)));
        return true;
    }

    void Deliver(std::function<void()> action) override {
        {
            MutexLock lock(state_->mutex);
            if (state_->stopping) {
                return;
            }
        }
        // Runs here and now when the strand is free and this is a pool thread; else queued.
        asio::dispatch(state_->strand, Guarded(std::move(action)));
    }

    void PostAfter(std::chrono::microseconds delay, std::function<void()> action,
                   std::function<void()> onCancel) override {
        {
            MutexLock lock(state_->mutex);
            if (!state_->stopping) {
                const auto id = state_->nextTimer++;
                auto timer = std::make_shared<asio::steady_timer>(state_->strand, delay);
                state_->timers.emplace(id, Timer{timer, std::move(action), std::move(onCancel)});
                timer->async_wait([state = state_, timer, id](const boost::system::error_code&) {
                    std::function<void()> due;
                    {
                        MutexLock lock(state->mutex);
                        auto found = state->timers.find(id);
                        if (found == state->timers.end()) {
                            return;  // cancelled by the end mark
                        }
                        due = std::move(found->second.Action);
                        state->timers.erase(found);
                    }
                    due();
                });
                return;
            }
        }
        if (onCancel) {
            onCancel();
        }
    }

    void Stop() override {
        if (IsCurrent()) {
            throw std::logic_error(
                "A pooled I/O queue cannot be stopped on its pool's threads; its owner stops it");
        }
        const auto ended = BeginStop();
        if (lane_.ioc.stopped()) {
            // The pool went first (against its rules): nothing would run the mark.
            state_->End();
            return;
        }
        ended.wait();
    }

    // Any of the pool's threads: one lane waiting on another could wait in a circle.
    bool IsCurrent() const override { return pool_->IsPoolThread(); }

private:
    // Posts the end mark once; the returned future is ready once it has run.
    std::shared_future<void> BeginStop() {
        MutexLock lock(state_->mutex);
        if (!state_->stopping) {
            state_->stopping = true;
            auto mark = std::make_shared<std::promise<void>>();
            state_->ended = mark->get_future().share();
            asio::post(state_->strand, [state = state_, mark] {
                state->End();
                mark->set_value();
            });
        }
        return state_->ended;
    }

    struct Timer {
        std::shared_ptr<asio::steady_timer> Clock;
        std::function<void()> Action;
        std::function<void()> OnCancel;
    };

    struct State {
        explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}

        // On the strand, at the end mark.
        void End() {
            std::map<std::uint64_t, Timer> cancelled;
            {
                MutexLock lock(mutex);
                cancelled.swap(timers);
            }
            endReached.store(true, std::memory_order_release);
            for (auto& [id, timer] : cancelled) {
                timer.Clock->cancel();
                if (timer.OnCancel) {
                    timer.OnCancel();
                }
            }
        }

        asio::strand<asio::io_context::executor_type> strand;
        Mutex mutex;
        bool stopping GUARDED_BY(mutex) = false;
        std::shared_future<void> ended GUARDED_BY(mutex);
        std::atomic<bool> endReached = false;
        std::uint64_t nextTimer GUARDED_BY(mutex) = 0;
        std::map<std::uint64_t, Timer> timers GUARDED_BY(mutex);
    };

    std::function<void()> Guarded(std::function<void()> action) const {
        return [state = state_, action = std::move(action)] {
            if (!state->endReached.load(std::memory_order_acquire)) {
                action();
            }
        };
    }

    std::shared_ptr<IoPool::Shared> pool_;
    IoPool::Shared::Lane& lane_;
    std::shared_ptr<State> state_;
};

}  // namespace

IoPool::IoPool(std::size_t threads) {
    if (threads == 0) {
        throw std::invalid_argument("An I/O pool needs at least one thread");
    }
    shared_ = std::make_shared<Shared>();
    for (std::size_t i = 0; i < threads; ++i) {
        auto& lane = *shared_->lanes.emplace_back(std::make_unique<Shared::Lane>());
        // Each thread keeps the contexts alive: it may outlive the pool by one handler.
        lane.thread = std::thread([shared = shared_, &lane] { lane.ioc.run(); });
    }
}

IoPool::~IoPool() {
    for (auto& lane : shared_->lanes) {
        lane->work.reset();
        lane->ioc.stop();
    }
    const auto self = std::this_thread::get_id();
    for (auto& lane : shared_->lanes) {
        if (lane->thread.get_id() == self) {
            lane->thread.detach();
        } else {
            lane->thread.join();
        }
    }
}

std::shared_ptr<IoQueue> IoPool::MakeQueue(std::size_t lane) {
    return std::make_shared<PooledIo>(shared_, lane);
}

boost::asio::io_context& IoPool::Context(std::size_t lane) {
    return shared_->At(lane).ioc;
}

std::size_t IoPool::Threads() const {
    return shared_->lanes.size();
}

bool IoPool::IsPoolThread() const {
    return shared_->IsPoolThread();
}

}  // namespace valskarn::platform::client
