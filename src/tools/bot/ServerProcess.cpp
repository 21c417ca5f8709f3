/*
 * Runs a valskarn-server as a child process, from its start to its exit status. The constructor
 * spawns it with its output on a pipe, and a reader thread scans that log for the port while the
 * constructor waits on the shared Startup. Stop ends the child first and joins the reader second,
 * because the reader finishes only when the pipe closes. Two free functions read a process's peak
 * memory and raise the limit on open files.
 */
#include "tools/bot/ServerProcess.hpp"

#include "core/Spawn.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <vector>

namespace valskarn::bot {

// What the log reader learns while the server starts.
struct ServerProcess::Startup {
    // Guards the fields below, which the reader thread writes and the constructor reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::uint16_t> port;
    bool ended = false;
    // The log up to the listening line, kept for the error message if the start fails.
    std::string lines;
};

ServerProcess::ServerProcess(const std::string& binary, const std::string& dataDir,
                             std::chrono::milliseconds timeout, bool echoLog,
                             std::vector<std::string> extraArgs) {
    int pipeFds[2];
    // Close-on-exec keeps both ends from leaking into other programs this process starts;
    // SpawnProcess is told which one the child gets.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // Bots do not talk: no voice relay, and no fixed voice port to collide on.
    std::vector<std::string> args{binary,       "--listen", "127.0.0.1",    "--port", "0",
                                  "--data-dir", dataDir,    "--voice-port", "off"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // The server must not outlive the process that started it.
    pid_ = SpawnProcess(std::move(args),
                        {.StderrFd = pipeFds[1], .StdoutFd = pipeFds[1], .EndWithParent = true});
    // The parent's copy of the write end must go, or the reader would never see the end of the
    // pipe and the join in Stop would hang.
    close(pipeFds[1]);

    auto startup = std::make_shared<Startup>();
    reader_ = std::thread(&ServerProcess::ReadLog, pipeFds[0], echoLog, startup);
    std::unique_lock lock(startup->mutex);
    // Ends on the port, on the end of the log or on the timeout. The condition also covers a
    // reader that was done before the wait began.
    startup->changed.wait_for(lock, timeout, [&] { return startup->port || startup->ended; });
    const auto port = startup->port;
    const auto lines = startup->lines;
    // Stop joins the reader, which needs this mutex to finish, so holding it there would deadlock.
    lock.unlock();
    if (!port) {
        // A constructor that throws gets no destructor call, so the child and the thread are
        // cleaned up here.
        Stop();
        throw std::runtime_error("valskarn-server (" + binary + ") did not start listening" +
                                 (lines.empty() ? std::string() : ":\n" + lines));
    }
    port_ = *port;
}

ServerProcess::~ServerProcess() {
    Stop();
}

// Owns the descriptor and closes it at the end. It keeps reading after the port is known, because
// a full pipe would block the server.
void ServerProcess::ReadLog(int fd, bool echo, std::shared_ptr<Startup> startup) {
    static const std::regex listening(R"(listening.*\bport=(\d+))");
    constexpr std::size_t kKeptLines = 8192;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const auto got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        // A read can end in the middle of a line: "ab\ncd" yields the line "ab", and "cd" waits
        // for the next read.
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const auto line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (echo) {
                std::cerr << "[server] " << line << "\n";
            }
            std::lock_guard lock(startup->mutex);
            if (startup->port) {
                continue;
            }
            // Checked before the line is added, so the text can pass the limit by one line.
            if (startup->lines.size() < kKeptLines) {
                startup->lines += line + "\n";
            }
            std::smatch match;
            if (std::regex_search(line, match, listening)) {
                startup->port = static_cast<std::uint16_t>(std::stoi(match[1].str()));
                startup->changed.notify_all();
            }
        }
    }
    close(fd);
    std::lock_guard lock(startup->mutex);
    // Wakes the constructor at once if the server dies early, instead of after the whole timeout.
    startup->ended = true;
    startup->changed.notify_all();
}

int ServerProcess::Stop() {
    // The stored status makes a second call harmless: a reaped pid may belong to another process
    // by then, so it must not be signalled again.
    if (pid_ > 0 && !exitStatus_) {
        kill(pid_, SIGTERM);
        int status = 0;
        bool reaped = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // WNOHANG returns 0 while the child still runs, so this polls every 20 ms for up to 10
            // seconds.
            const auto done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!reaped) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            exitStatus_ = -1;
        } else {
            // An exit code of 3 is returned as 3; a child ended by a signal gives -1.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    return exitStatus_.value_or(-1);
}

std::optional<std::int64_t> PeakResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // For "VmHWM:   20480 kB", the text after the six-character label parses to 20480:
            // stoll skips the spaces and stops before the unit.
            return std::stoll(line.substr(6));
        }
    }
    return std::nullopt;
}

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges. If that fails,
        // the old limit stays and nothing is reported.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace valskarn::bot
