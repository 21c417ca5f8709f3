#pragma once
// A WebSocketServer run on a thread of its own for one test, on a free loopback port, its log
// kept in memory.

#include <sstream>
#include <string>
#include <thread>

#include "server/net/WebSocketServer.hpp"
#include "support/BareBackend.hpp"

namespace valskarn::testing {

class RunningServer {
public:
    explicit RunningServer(server::net::ServerSettings settings)
        : RunningServer(std::move(settings), MakeBareBackend()) {}
    // Serving `backend` (one with the game's rules, say), which the test may also use directly.
    RunningServer(server::net::ServerSettings settings, std::shared_ptr<server::Backend> backend)
        : log_(server::net::LogLevel::Info, logText_),
          server_(std::move(settings), std::move(backend), log_) {
        server_.Start();
        thread_ = std::thread([this] { server_.Run(); });
    }
    ~RunningServer() { Stop(); }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    void Stop() {
        if (thread_.joinable()) {
            server_.RequestStop();
            thread_.join();
        }
    }
    std::uint16_t Port() const { return server_.Port(); }
    // Only once the server has stopped: its threads write the log.
    std::string LogText() const { return logText_.str(); }

    // In memory, on a free port, with no rate limit or write budget a busy test could reach.
    static server::net::ServerSettings Unlimited() {
        server::net::ServerSettings settings;
        settings.Port = 0;
        settings.DataDir = ":memory:";
        settings.RateLimitPerSecond = 1e6;
        settings.RateBurst = 1e6;
        settings.WriteBudgetBurst = 1e6;
        settings.WriteBudgetPerSecond = 1e6;
        return settings;
    }

private:
    std::ostringstream logText_;
    server::net::Log log_;
    server::net::WebSocketServer server_;
    std::thread thread_;
};

}  // namespace valskarn::testing
