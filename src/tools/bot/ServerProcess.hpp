#pragma once
// A valskarn-server child process on the loopback address: started on a free port with its own
// data directory, stopped with SIGTERM. Used by the bot's --spawn-server and the end-to-end
// tests.

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace valskarn::bot {

class ServerProcess {
public:
    // Starts `binary` listening on 127.0.0.1 with a port of its own choosing and its storage in
    // `dataDir`, and waits until it says it listens. Throws std::runtime_error when it does not
    // within `timeout`. With `echoLog` its log goes on to stderr; otherwise it is dropped.
    // `extraArgs` go on the server's command line after those.
    ServerProcess(const std::string& binary, const std::string& dataDir,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15),
                  bool echoLog = false, std::vector<std::string> extraArgs = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t Pid() const { return pid_; }
    std::uint16_t Port() const { return port_; }
    std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
    // Ends the server gracefully (SIGTERM, then SIGKILL after a grace period); returns its exit
    // status, or -1 when it had to be killed.
    int Stop();

    struct Startup;

private:
    static void ReadLog(int fd, bool echo, std::shared_ptr<Startup> startup);

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    std::optional<int> exitStatus_;
};

// The peak resident set (VmHWM) of a process in kB, from /proc; none when it cannot be read.
std::optional<std::int64_t> PeakResidentKb(pid_t pid);

// Raises this process's open-file limit to its hard limit (many bots hold many sockets).
void RaiseOpenFileLimit();

}  // namespace valskarn::bot
