#pragma once
// The state every listener registration shares with its deliveries: a call on the main thread
// starts only while the listener is not stopped, and Stop waits for a call in progress (a call
// may stop its own listener).

#include <functional>
#include <memory>

#include "core/ActionQueue.hpp"
#include "core/Mutex.hpp"
#include "platform/Values.hpp"
#include "platform/client/Connection.hpp"

namespace valskarn::platform::client {

class ListenerGate {
public:
    // Queues `call` on `mainThread`; it runs unless the gate was closed by then.
    void Deliver(ActionQueue& mainThread, std::function<void()> call) {
        mainThread.EnqueueAction([self = self_.lock(), call = std::move(call)] {
            if (!self) {
                return;
            }
            MutexLock lock(self->mutex_);
            if (!self->closed_) {
                call();
            }
        });
    }
    void Close() {
        MutexLock lock(mutex_);
        closed_ = true;
    }

    static std::shared_ptr<ListenerGate> Make() {
        auto gate = std::shared_ptr<ListenerGate>(new ListenerGate());
        gate->self_ = gate;
        return gate;
    }

private:
    ListenerGate() = default;
    RecursiveMutex mutex_;
    bool closed_ GUARDED_BY(mutex_) = false;
    std::weak_ptr<ListenerGate> self_;
};

// The registration of a listener subscribed as `sub` on `connection`: closes the gate, then
// ends the subscription if the connection is still there.
inline ListenerRegistration StopListening(std::shared_ptr<ListenerGate> gate,
                                          const std::shared_ptr<Connection>& connection,
                                          std::uint64_t sub) {
    std::weak_ptr<Connection> weak = connection;
    return ListenerRegistration([gate = std::move(gate), weak, sub] {
        gate->Close();
        if (auto open = weak.lock()) {
            open->Unsubscribe(sub);
        }
    });
}

}  // namespace valskarn::platform::client
