#pragma once
// A valskarn-server child process on the loopback address, for the programs and tests that need
// a real server of their own (valskarn-bot --spawn-server, valskarn-load, the process tests).
// The one place that starts the server binary and learns its port from the "listening" line.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace valskarn::launch {

struct ServerChildOptions {
    std::string Binary;
    // --data-dir; ":memory:" keeps nothing on disk.
    std::string DataDir;
    // 0 lets the server pick a free port; a fixed one brings a restarted server back where its
    // clients look for it.
    std::uint16_t Port = 0;
    // The voice relay's port; off by default, so that servers started side by side never
    // collide on its fixed port.
    std::string VoicePort = "off";
    // --store, when set: "etcd" shares the state of every server given the same
    // EtcdEndpoints (--etcd-endpoints, comma-separated host:port); empty keeps the server's
    // default store.
    std::string Store;
    std::string EtcdEndpoints;
    // Added after --listen, --port, --data-dir and the store flags.
    std::vector<std::string> ExtraArgs;
    // Every line the server writes (stderr and stdout) is appended to this file when set...
    std::string LogFile;
    // ...and copied to this process's stderr, each line prefixed "[server] ", when true.
    bool EchoLog = false;
    std::chrono::milliseconds StartTimeout{std::chrono::seconds(15)};
    // The server gets SIGTERM when the thread that started it ends (so it never outlives this
    // process); turn off to start a server from a short-lived thread.
    bool EndWithStarter = true;
};

class ServerChild {
public:
    // Starts the server and waits until it says it listens. Throws std::runtime_error, with the
    // lines the server wrote, when it exits first or does not listen within StartTimeout (it is
    // killed then).
    explicit ServerChild(ServerChildOptions options);
    // A server still running is killed (SIGKILL) and reaped.
    ~ServerChild();
    ServerChild(const ServerChild&) = delete;
    ServerChild& operator=(const ServerChild&) = delete;

    pid_t Pid() const { return pid_; }
    std::uint16_t Port() const { return port_; }
    std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
    bool Running() const { return !exitStatus_.has_value(); }

    // Sends `signal` and waits up to `grace` for the server to exit. Returns its exit code, or
    // 128 + the signal that ended it; once stopped, returns that again. A server still running
    // after `grace` is killed, and Stop throws std::runtime_error.
    int Stop(int signal = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    void ReadLog(int fd);
    void OnLine(const std::string& line);
    // Waits up to `timeout` for the exit and reaps; false when it is still running.
    bool AwaitExit(std::chrono::milliseconds timeout);
    void Kill();

    ServerChildOptions options_;
    pid_t pid_ = -1;
    int pidFd_ = -1;
    std::uint16_t port_ = 0;
    std::optional<int> exitStatus_;
    std::ofstream logFile_;
    std::thread reader_;

    // What the reader has learnt while the server starts.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::uint16_t> heardPort_;
    bool logEnded_ = false;
    std::string startupLines_;
};

}  // namespace valskarn::launch
