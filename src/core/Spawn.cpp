/*
 * Starts a program with fork and execv, and between the two gives the child an empty signal mask
 * and the descriptors the caller chose.
 */
#include "core/Spawn.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace valskarn {

pid_t SpawnProcess(std::vector<std::string> args, const SpawnOptions& options) {
    if (args.empty()) {
        throw std::invalid_argument("SpawnProcess needs a program to run");
    }
    // Built before the fork, since allocating in the child of a threaded process can deadlock.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid > 0) {
        return pid;
    }
    if (options.EndWithParent) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may die before prctl takes effect, and no signal would follow; a changed
        // parent id reveals that.
        if (getppid() != parent) {
            _exit(127);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (options.StderrFd >= 0) {
        dup2(options.StderrFd, STDERR_FILENO);
    }
    if (options.StdoutFd >= 0) {
        dup2(options.StdoutFd, STDOUT_FILENO);
    }
    // Must follow the dup2 calls, since it closes their source descriptors above 2.
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    _exit(127);
}

}  // namespace valskarn
