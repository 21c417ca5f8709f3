#pragma once
// A real valskarn-server process for tests: started on a free loopback port with a temporary
// data directory (kept across Restart), its log captured to a file.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/launch/ServerChild.hpp"

namespace valskarn::testing {

class ServerProcess {
public:
    // `extraArgs` are added to the command line (e.g. {"--max-bad-frames", "3"}).
    explicit ServerProcess(std::vector<std::string> extraArgs = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server again after a Stop, on the port it had, so that clients find it.
    void Start();
    // Sends the signal and waits for the exit; the process's exit code, or 128 + signal. Throws
    // when it has not exited within `timeout`.
    int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Restart() {
        Stop(SIGKILL);
        Start();
    }

    std::uint16_t Port() const { return port_; }
    std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
    const std::string& DataDir() const { return dataDir_; }
    std::string LogText() const;
    bool Running() const { return child_ && child_->Running(); }

private:
    std::vector<std::string> extraArgs_;
    std::string dataDir_;
    std::string logFile_;
    std::unique_ptr<launch::ServerChild> child_;
    std::uint16_t port_ = 0;
};

}  // namespace valskarn::testing
