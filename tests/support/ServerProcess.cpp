#include "support/ServerProcess.hpp"

#include "core/Spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace valskarn::testing {

namespace {

std::string MakeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "valskarn-net-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    return pattern;
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> extraArgs)
    : extraArgs_(std::move(extraArgs)), dataDir_(MakeTempDir()) {
    logFile_ = dataDir_ + "/server.log";
    Start();
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        Stop(SIGKILL);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dataDir_, ignored);
}

std::string ServerProcess::LogText() const {
    std::ifstream in(logFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void ServerProcess::Start() {
    // Port 0 the first time; after that the same port, so clients find the server again.
    std::vector<std::string> args{
        VALSKARN_SERVER_BINARY, "--listen",         "127.0.0.1",   "--port", std::to_string(port_),
        "--data-dir",           dataDir_ + "/data", "--log-level", "debug"};
    // These servers carry no voice, and parallel tests must not share a fixed voice port.
    args.insert(args.end(), {"--voice-port", "off"});
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    const auto before = LogText().size();
    const int log = open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) {
        throw std::runtime_error("cannot open the server log " + logFile_);
    }
    pid_ = SpawnProcess(std::move(args), {.StderrFd = log});
    close(log);
    static const std::regex listening("event=listening address=\\S+ port=(\\d+)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto text = LogText().substr(before);
        std::smatch match;
        if (std::regex_search(text, match, listening)) {
            port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("valskarn-server exited at start:\n" + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("valskarn-server did not start listening:\n" + LogText());
}

int ServerProcess::Stop(int signal, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) {
        return -1;
    }
    kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            throw std::runtime_error("valskarn-server did not exit in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace valskarn::testing
