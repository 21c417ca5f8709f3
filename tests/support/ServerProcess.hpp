#pragma once
// A real valskarn-server process for tests: started on a free loopback port with a temporary
// data directory (kept across Restart), its log captured to a file.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace valskarn::testing {

class ServerProcess {
public:
    // `extraArgs` are added to the command line (e.g. {"--max-bad-frames", "3"}).
    explicit ServerProcess(std::vector<std::string> extraArgs = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    void Start();
    // Sends the signal and waits for the exit; the process's exit code, or 128 + signal.
    int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Restart() {
        Stop(9);
        Start();
    }

    std::uint16_t Port() const { return port_; }
    std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
    const std::string& DataDir() const { return dataDir_; }
    std::string LogText() const;
    bool Running() const { return pid_ > 0; }

private:
    std::vector<std::string> extraArgs_;
    std::string dataDir_;
    std::string logFile_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace valskarn::testing
