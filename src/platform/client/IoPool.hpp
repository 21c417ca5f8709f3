#pragma once
// A few threads that serve the I/O of many clients in one process (the bots): one io_context
// run by a fixed number of threads. Each client gets a queue of its own on the pool (a strand):
// its actions run one at a time and in order, on whichever pool thread is free. Sockets made
// by a WebSocketConnector over the pool run on the same threads, so a frame read there is
// parsed and handled at once on the thread that read it, with no hand-over to another thread.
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

    // A new queue for one client; the client's owner stops it (ClientApp does).
    std::shared_ptr<IoQueue> MakeQueue();
    boost::asio::io_context& Context();
    std::size_t Threads() const;
    // True on one of the pool's threads.
    bool IsPoolThread() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace valskarn::platform::client
