/*
 * Runs a private PulseAudio server whose microphone and speaker are pipes in a temporary
 * directory. Start writes the configuration, forks the server and polls its socket until it
 * answers, then points PULSE_SERVER at it for this whole process. When Start fails it leaves the
 * cause in `reason_` and clears away what it had set up. Stop ends the server before it removes
 * the directory, and the destructor calls it too.
 */
#include "SoundServer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace valskarn::voice::testing {

namespace {

using namespace std::chrono_literals;

// The first executable match wins, as in a shell, but empty PATH entries are skipped and do not
// mean the current directory. The result is empty when nothing is found.
std::filesystem::path FindOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = std::filesystem::path(dir) / program;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// A successful connect shows that the server is accepting clients; the socket's file alone would
// not prove that.
bool Answers(const std::filesystem::path& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated. A longer path
    // would be cut short.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A 48 kHz stereo microphone and speaker, as a desktop's card would be, each ending in a pipe
// the test writes or reads. The speaker keeps time by the system clock, as a card keeps its own;
// the microphone gives what is written, when it is written.
std::string Script(const std::filesystem::path& dir) {
    const std::string card = " format=s16le rate=48000 channels=2";
    return "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
           (dir / "native").string() + "\n" +
           "load-module module-pipe-source source_name=microphone file=" +
           (dir / "microphone").string() + card +
           " source_properties=device.description=Microphone\n" +
           "load-module module-pipe-sink sink_name=speaker file=" + (dir / "speaker").string() +
           card + " use_system_clock_for_timing=yes sink_properties=device.description=Speaker\n" +
           "set-default-sink speaker\n"
           "set-default-source microphone\n";
}

}  // namespace

SoundServer::~SoundServer() {
    Stop();
}

bool SoundServer::Start() {
    const auto binary = FindOnPath("pulseaudio");
    if (binary.empty()) {
        reason_ = "pulseaudio is not installed (scripts/setup.sh installs it)";
        return false;
    }
    // mkdtemp replaces the X's in place, so `pattern` then holds the real name. The directory is
    // open to this user alone.
    std::string pattern = (std::filesystem::temp_directory_path() / "valskarn-sound-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        reason_ = std::string("no private runtime directory: ") + std::strerror(errno);
        return false;
    }
    dir_ = pattern;
    const auto socketPath = dir_ / "native";
    const auto scriptPath = dir_ / "server.pa";
    // Closed at the end of the statement, so the script is whole before the server reads it.
    std::ofstream(scriptPath) << Script(dir_);

    // Everything the server might look for lives in the private directory; the session bus it
    // would try is one that does not exist, so it never starts a D-Bus daemon of its own.
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_.string(),
        "XDG_RUNTIME_DIR=" + dir_.string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "PULSE_RUNTIME_PATH=" + dir_.string(),
        "PULSE_STATE_PATH=" + (dir_ / "state").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string(),
    };
    // `-n` leaves out the default script, so the one given with `-F` decides which devices exist.
    // The idle time of -1 keeps the server running while no client is connected.
    std::vector<std::string> args = {binary.string(),
                                     "-n",
                                     "-F",
                                     scriptPath.string(),
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--realtime=no",
                                     "--high-priority=no",
                                     "--no-cpu-limit=yes",
                                     "--use-pid-file=no",
                                     "--disable-shm=yes",
                                     "--log-target=stderr"};
    // These arrays point into the strings of `args` and `env`, which must not change or go away
    // before exec. They are built ahead of the fork because the child of a threaded process should
    // not allocate memory.
    std::vector<char*> argv, envp;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    for (auto& var : env) {
        envp.push_back(var.data());
    }
    envp.push_back(nullptr);
    const auto logPath = (dir_ / "log").string();
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    pid_ = ::fork();
    if (pid_ == 0) {
        // Only system calls until exec. The server goes with this process, even if it crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The copies made by dup2 do not inherit close-on-exec, so the server keeps its output
        // while the original descriptor closes. Without a log file it writes to this process's own
        // output.
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        if (::chdir(dir_.c_str()) == 0) {
            ::execve(argv[0], argv.data(), envp.data());
        }
        ::_exit(127);
    }
    if (log >= 0) {
        ::close(log);
    }
    if (pid_ < 0) {
        reason_ = std::string("cannot start pulseaudio: ") + std::strerror(errno);
        // `dir_` is already set, so Stop removes the directory; with a negative pid it signals
        // nothing.
        Stop();
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!Answers(socketPath)) {
        int status = 0;
        // This call has reaped the child, so the pid is forgotten at once: the system may reuse
        // the number, and Stop must not signal it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // The text is built before Stop, which deletes the log it quotes. The status is the
            // raw wait status: a failed exec, exit code 127, shows as 32512.
            reason_ =
                "pulseaudio exited at start (status " + std::to_string(status) + "): " + LogTail();
            Stop();
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            reason_ = "pulseaudio did not answer within 10 s: " + LogTail();
            Stop();
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::setenv("PULSE_SERVER", ("unix:" + socketPath.string()).c_str(), 1);
    return true;
}

// A second call finds the pid and the directory reset and does nothing, so an explicit Stop
// followed by the destructor is fine.
void SoundServer::Stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // waitpid gives 0 while the server is still running. After five seconds it is killed and
        // then reaped with a blocking wait.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        ::unsetenv("PULSE_SERVER");
    }
    if (!dir_.empty()) {
        // The error_code overload reports failure without throwing, which matters because the
        // destructor comes through here.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }
}

std::string SoundServer::LogTail() const {
    std::ifstream in(dir_ / "log");
    std::string line, tail;
    std::vector<std::string> lines;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    // Keeps the last eight lines: with 20 it starts at index 12. The size is compared first
    // because the subtraction is unsigned and would wrap for a shorter log.
    for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) {
        tail += lines[i] + " / ";
    }
    return tail.empty() ? "no output" : tail;
}

}  // namespace valskarn::voice::testing
