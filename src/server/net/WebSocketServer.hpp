#pragma once
// The network front of the backend: one port serving WebSocket connections (ws://, or wss://
// when a certificate is set) and a plain HTTP health endpoint, on a pool of threads. Each
// WebSocket connection gets one server Session, which holds the limits every transport shares
// (listeners, bad frames); this front adds those of the network (frame size, rate, heartbeat,
// number of connections).

#include <cstdint>
#include <memory>

#include "server/Backend.hpp"
#include "server/net/Log.hpp"
#include "server/net/Settings.hpp"

namespace valskarn::server::net {

class WebSocketServer {
public:
    WebSocketServer(ServerSettings settings, std::shared_ptr<Backend> backend, Log& log);
    ~WebSocketServer();
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    // Binds and listens; throws when the address cannot be used or the TLS files not loaded.
    void Start();
    // The bound port (the chosen one when the setting was 0).
    std::uint16_t Port() const;
    // Ends gracefully on SIGTERM or SIGINT.
    void StopOnSignals();
    // Serves on the thread pool (this thread included) until the server has stopped.
    void Run();
    // From any thread: stop accepting, close every connection with a close frame (after the
    // frames already queued for it), then let Run return.
    void RequestStop();

    struct Core;

private:
    std::unique_ptr<Core> core_;
};

}  // namespace valskarn::server::net
