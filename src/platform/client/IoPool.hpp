#pragma once
// A few threads that serve the I/O of many clients in one process (the bots). Each thread (a
// lane) runs an io_context of its own. A client's queue lives on one lane (a strand there): its
// actions run one at a time and in order. Sockets made by a WebSocketConnector over a lane run
// on the same thread, so a frame read there is parsed and handled at once on the thread that
// read it, with no hand-over to another thread and no lock shared with the other lanes.
//
// Ownership: the pool must outlive every queue made from it and every connector over it;
// release it from a thread of its own making (not a pool thread), after its clients.

#include <cstddef>
#include <memory>

#include "platform/client/IoThread.hpp"

namespace boost::asio {
class io_context;
}

namespace valskarn::platform::client {

class IoPool {
public:
    // Throws std::invalid_argument for no threads.
    explicit IoPool(std::size_t threads);
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // A new queue for one client on lane `lane` (below Threads(); else std::out_of_range); the
    // client's owner stops it (ClientApp does).
    std::shared_ptr<IoQueue> MakeQueue(std::size_t lane);
    boost::asio::io_context& Context(std::size_t lane);
    std::size_t Threads() const;
    // True on one of the pool's threads.
    bool IsPoolThread() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// One lane of a pool: where a group of clients that talk to each other (a table's bots) and
// their sockets run together. Empty: no pool.
struct IoLane {
    std::shared_ptr<IoPool> Pool;
    std::size_t Index = 0;
    explicit operator bool() const { return Pool != nullptr; }
};

}  // namespace valskarn::platform::client
