/*
 * Starts an etcd cluster and several server processes that share it, and lets a test kill single
 * nodes. The constructor brings up etcd first, because Launch passes its endpoints to each node.
 * Nodes are known by their index, which also names their directory, and ports are kept apart from
 * the processes so that Urls does not depend on a node still running. Missing is meant to be asked
 * first: it looks for the etcd binary and searches the server's help text for the option these
 * nodes need.
 */
#include "support/EtcdNodes.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/Spawn.hpp"

namespace valskarn::testing {

namespace {

// What `valskarn-server --help` prints; empty when it cannot be run.
std::string ServerHelp() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    pid_t pid = -1;
    try {
        pid = SpawnProcess({VALSKARN_SERVER_BINARY, "--help"},
                           {.StderrFd = fds[1], .StdoutFd = fds[1]});
    } catch (const std::exception&) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    // The parent must drop its own write end, or the read below would never see the end of the
    // output after the child exits.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    // Reads to the end before waiting for the child, which could otherwise block on a full pipe
    // and never exit. A read interrupted by a signal is tried again.
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

std::string MakeWorkDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "valskarn-nodes-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory for the nodes");
    }
    return pattern;
}

}  // namespace

std::string EtcdNodes::Missing() {
    const auto etcd = launch::DefaultEtcdBinary();
    if (!std::filesystem::exists(etcd)) {
        return "etcd is not installed (no " + etcd +
               "; the setup script installs Debian's etcd-server)";
    }
    // A server that cannot be run gives an empty help text, so it is reported in the same way as
    // one without the store.
    if (ServerHelp().find("--etcd-endpoints") == std::string::npos) {
        return "this build's valskarn-server has no etcd store (no --store etcd "
               "--etcd-endpoints)";
    }
    return {};
}

// Members are initialised in the order the class declares them, so etcd_ and workDir_ exist before
// the first Launch uses them.
EtcdNodes::EtcdNodes(EtcdNodesOptions options)
    : options_(std::move(options)),
      etcd_(std::make_unique<launch::EtcdCluster>(
          launch::EtcdClusterOptions{.Members = options_.EtcdMembers})),
      workDir_(MakeWorkDir()) {
    for (int node = 0; node < options_.Nodes; ++node) {
        nodes_.push_back(Launch(node));
        ports_.push_back(nodes_.back()->Port());
    }
}

EtcdNodes::~EtcdNodes() {
    // The nodes go before the etcd they use, and the files go last, once their writers have ended.
    nodes_.clear();
    etcd_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(workDir_, ignored);
}

std::unique_ptr<launch::ServerChild> EtcdNodes::Launch(int node) {
    const auto dir = workDir_ + "/node" + std::to_string(node);
    std::filesystem::create_directories(dir);
    std::vector<std::string> args{"--log-level", "debug", "--bot-pace", "off"};
    // The caller's arguments follow the defaults on the command line.
    args.insert(args.end(), options_.NodeArgs.begin(), options_.NodeArgs.end());
    return std::make_unique<launch::ServerChild>(launch::ServerChildOptions{
        .Binary = VALSKARN_SERVER_BINARY,
        .DataDir = dir + "/data",
        .Store = "etcd",
        .EtcdEndpoints = etcd_->Endpoints(),
        .ExtraArgs = std::move(args),
        .LogFile = dir + "/server.log",
        .StartTimeout = std::chrono::seconds(20),
    });
}

// An index out of range throws std::out_of_range from at(); an empty slot throws the logic_error.
const launch::ServerChild& EtcdNodes::Node(int node) const {
    const auto& child = nodes_.at(static_cast<std::size_t>(node));
    if (!child) {
        throw std::logic_error("node " + std::to_string(node) + " is not running");
    }
    return *child;
}

std::vector<std::string> EtcdNodes::Urls() const {
    std::vector<std::string> urls;
    for (int node = 0; node < Size(); ++node) {
        urls.push_back("ws://127.0.0.1:" + std::to_string(ports_[static_cast<std::size_t>(node)]) +
                       "/");
    }
    return urls;
}

void EtcdNodes::Kill(int node) {
    auto& child = nodes_.at(static_cast<std::size_t>(node));
    if (child) {
        // The stopped child keeps its slot, so Size and the other nodes' indexes do not change.
        child->Stop(SIGKILL);
    }
}

std::string EtcdNodes::LogText(int node) const {
    std::ifstream in(workDir_ + "/node" + std::to_string(node) + "/server.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace valskarn::testing
