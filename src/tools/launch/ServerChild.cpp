/*
 * Runs the server with stdout and stderr on one pipe and learns from that output when it listens
 * and on which port. A reader thread cuts the pipe into lines and shares the port, the start-up
 * lines and the end of output under mutex_, while the constructor waits on changed_. The exit
 * status is collected once into exitStatus_, and the pid is signalled only while that is unset,
 * since a reaped pid may be reused. The reader is joined after the process has gone, because it
 * runs until the pipe ends.
 */
#include "tools/launch/ServerChild.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <regex>
#include <stdexcept>

#include "core/Spawn.hpp"

namespace valskarn::launch {

namespace {

// The lines kept for the error when the server does not start.
constexpr std::size_t kKeptStartupBytes = 8192;

std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

ServerChild::ServerChild(ServerChildOptions options) : options_(std::move(options)) {
    if (!options_.LogFile.empty()) {
        logFile_.open(options_.LogFile, std::ios::app);
        if (!logFile_) {
            throw std::runtime_error("cannot open the server log " + options_.LogFile);
        }
    }
    int pipeFds[2];
    // Close-on-exec keeps these descriptors out of other programs this process starts; a stray
    // write end there would hold off the reader's end of file.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw SystemError("pipe");
    }
    std::vector<std::string> args{options_.Binary,
                                  "--listen",
                                  "127.0.0.1",
                                  "--port",
                                  std::to_string(options_.Port),
                                  "--data-dir",
                                  options_.DataDir,
                                  "--voice-port",
                                  options_.VoicePort};
    if (!options_.Store.empty()) {
        args.insert(args.end(), {"--store", options_.Store});
    }
    if (!options_.EtcdEndpoints.empty()) {
        args.insert(args.end(), {"--etcd-endpoints", options_.EtcdEndpoints});
    }
    args.insert(args.end(), options_.ExtraArgs.begin(), options_.ExtraArgs.end());
    try {
        pid_ = SpawnProcess(std::move(args), {.StderrFd = pipeFds[1],
                                              .StdoutFd = pipeFds[1],
                                              .EndWithParent = options_.EndWithStarter});
    } catch (...) {
        // No reader exists yet to close the read end, so both ends are closed here.
        close(pipeFds[0]);
        close(pipeFds[1]);
        throw;
    }
    // While this process held a write end, the reader would never see end of file after the server
    // exits.
    close(pipeFds[1]);
    // Called directly: glibc 2.36 declares pidfd_open without C linkage.
    pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // From here the reader owns the read end and closes it when it finishes.
    reader_ = std::thread(&ServerChild::ReadLog, this, pipeFds[0]);

    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping too, so a line or an end of output that came before
    // this wait is not missed.
    changed_.wait_for(lock, options_.StartTimeout, [&] { return heardPort_ || logEnded_; });
    const auto port = heardPort_;
    const auto lines = startupLines_;
    const bool outputEnded = logEnded_;
    lock.unlock();
    if (port) {
        port_ = *port;
        return;
    }
    // It exited, or it is stuck and is killed now; either way it is gone when this throws.
    // A server whose output has ended is on its way out: give it the time to finish.
    const bool exited =
        AwaitExit(outputEnded ? options_.StartTimeout : std::chrono::milliseconds(0));
    if (!exited) {
        Kill();
    }
    // The destructor does not run when the constructor throws, so the thread and the descriptor
    // are released here; destroying a joinable std::thread would terminate the program.
    reader_.join();
    if (pidFd_ >= 0) {
        close(pidFd_);
    }
    std::string message = "valskarn-server (" + options_.Binary + ") ";
    message += exited ? "exited with status " + std::to_string(*exitStatus_) + " before listening"
                      : "did not start listening within " +
                            std::to_string(options_.StartTimeout.count()) + " ms";
    throw std::runtime_error(lines.empty() ? message : message + ":\n" + lines);
}

ServerChild::~ServerChild() {
    if (Running()) {
        Kill();
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    if (pidFd_ >= 0) {
        close(pidFd_);
    }
}

int ServerChild::Stop(int signal, std::chrono::milliseconds grace) {
    if (Running()) {
        kill(pid_, signal);
        if (!AwaitExit(grace)) {
            Kill();
            throw std::runtime_error("valskarn-server (pid " + std::to_string(pid_) +
                                     ") did not exit within " + std::to_string(grace.count()) +
                                     " ms of signal " + std::to_string(signal) + "; it was killed");
        }
    }
    // Joining waits for the reader to drain the pipe, so the server's last lines are in the log
    // before this returns. A second Stop finds nothing to join and returns the kept status.
    if (reader_.joinable()) {
        reader_.join();
    }
    return *exitStatus_;
}

bool ServerChild::AwaitExit(std::chrono::milliseconds timeout) {
    if (!Running()) {
        return true;
    }
    int status = 0;
    if (pidFd_ >= 0) {
        // A process descriptor becomes readable when the process exits, which gives the wait a
        // time limit that a blocking waitpid lacks.
        pollfd exited{.fd = pidFd_, .events = POLLIN, .revents = 0};
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The time left is worked out anew after each interrupted poll. It is held at 0 or
            // more because a negative timeout makes poll wait without limit.
            const int ready = poll(&exited, 1, static_cast<int>(std::max<long>(0, left.count())));
            if (ready > 0) {
                break;
            }
            if (ready == 0 || errno != EINTR) {
                return false;
            }
        }
    } else {
        // Without a process descriptor (an old kernel), look now and then.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The look comes before the deadline test, so a timeout of 0 still notices a server that
        // has already exited.
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        exitStatus_ = ExitCodeOf(status);
        return true;
    }
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exitStatus_ = ExitCodeOf(status);
    return true;
}

void ServerChild::Kill() {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exitStatus_ = ExitCodeOf(status);
}

void ServerChild::ReadLog(int fd) {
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
        // A read may end in the middle of a line: "ab\ncd" passes on "ab" and keeps "cd" for the
        // next read to complete.
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            OnLine(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty()) {
        OnLine(pending);
    }
    close(fd);
    // Set after the last OnLine, so whoever sees logEnded_ also sees every kept line, and the port
    // if the last line held it.
    std::lock_guard lock(mutex_);
    logEnded_ = true;
    changed_.notify_all();
}

void ServerChild::OnLine(const std::string& line) {
    if (logFile_.is_open()) {
        logFile_ << line << '\n' << std::flush;
    }
    if (options_.EchoLog) {
        std::cerr << "[server] " << line << "\n";
    }
    std::lock_guard lock(mutex_);
    // The first port heard stands, and later lines are no longer kept, as they serve only the
    // start-up error.
    if (heardPort_) {
        return;
    }
    static const std::regex listening(R"(\bevent=listening\b.*\bport=(\d+))");
    std::smatch match;
    if (std::regex_search(line, match, listening)) {
        heardPort_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
        changed_.notify_all();
    } else if (startupLines_.size() < kKeptStartupBytes) {
        // The size is tested before the append, so the last line kept is whole and may carry the
        // text past the bound.
        startupLines_ += line + "\n";
    }
}

}  // namespace valskarn::launch
