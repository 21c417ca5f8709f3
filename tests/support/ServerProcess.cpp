/*
 * Keeps one server process together with the port, data directory and log path that outlive it.
 * Start replaces the child but reuses these, so a restarted server finds its data and its clients
 * find it.
 */
#include "support/ServerProcess.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/ScratchDir.hpp"

namespace valskarn::testing {

ServerProcess::ServerProcess(std::vector<std::string> extraArgs)
    : extraArgs_(std::move(extraArgs)), dataDir_(MakeScratchDir("valskarn-net").string()) {
    logFile_ = dataDir_ + "/server.log";
    Start();
}

ServerProcess::~ServerProcess() {
    // The process ends before its directory is removed.
    child_.reset();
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
    // The hosted bots move at once: tests wait on whole games.
    std::vector<std::string> args{"--log-level", "debug", "--bot-pace", "off"};
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    // The old child must be gone before a new one takes the same port.
    child_.reset();
    child_ = std::make_unique<launch::ServerChild>(launch::ServerChildOptions{
        .Binary = VALSKARN_SERVER_BINARY,
        .DataDir = dataDir_ + "/data",
        .Port = port_,
        .ExtraArgs = std::move(args),
        .LogFile = logFile_,
        .StartTimeout = std::chrono::seconds(10),
    });
    // The first start passes 0 and learns the real port here; later starts pass that port again.
    port_ = child_->Port();
}

int ServerProcess::Stop(int signal, std::chrono::milliseconds timeout) {
    // Lets Restart work on a server that has already stopped.
    if (!Running()) {
        return -1;
    }
    return child_->Stop(signal, timeout);
}

}  // namespace valskarn::testing
