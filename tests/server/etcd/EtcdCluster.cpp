/*
 * Runs real etcd processes for tests. The constructor picks two ports for each member, builds the
 * peer list they all share, spawns them all and only then waits for each to answer. Kill and Start
 * work on one member by index, and its recorded process id tells whether it is running. Ports, the
 * peer list and the directory stay fixed for the cluster's life, which lets a killed member come
 * back with its data. The destructor ends the processes before it deletes that directory.
 */
#include "EtcdCluster.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "server/etcd/EtcdClient.hpp"

namespace valskarn::testing {

namespace fs = std::filesystem;

std::optional<std::string> EtcdBinary() {
    const char* path = std::getenv("PATH");
    // Without a PATH only /usr/bin is searched. Empty entries are skipped, and the first
    // executable match in PATH order wins.
    std::stringstream dirs(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = fs::path(dir) / "etcd";
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return std::nullopt;
}

std::uint16_t FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays zero from the initialisation above, which asks the kernel to choose a free
    // one; getsockname then reads back which it chose.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("No free loopback port");
    }
    // Given back before returning, because etcd has to bind the port itself.
    close(fd);
    return ntohs(address.sin_port);
}

EtcdCluster::EtcdCluster(int members) {
    const auto binary = EtcdBinary();
    if (!binary) {
        throw std::runtime_error("etcd is not installed (Debian package etcd-server)");
    }
    binary_ = *binary;
    // mkdtemp replaces the X characters in place, so it needs a writable string, and afterwards
    // pattern holds the real path.
    auto pattern = (fs::temp_directory_path() / "valskarn-etcd-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Cannot make a directory for etcd");
    }
    dir_ = pattern;
    for (int i = 0; i < members; ++i) {
        // The list must be complete before the first Spawn, since every member is started with the
        // whole of it. Two members give the m0 entry, a comma and the m1 entry.
        members_.push_back({"m" + std::to_string(i), FreeLoopbackPort(), FreeLoopbackPort()});
        initialCluster_ += (i == 0 ? "" : ",") + members_.back().Name +
                           "=http://127.0.0.1:" + std::to_string(members_.back().PeerPort);
    }
    // All at once: a member of several waits for the others to elect a leader.
    for (auto& member : members_) {
        Spawn(member);
    }
    for (const auto& member : members_) {
        AwaitServing(member);
    }
}

EtcdCluster::~EtcdCluster() {
    // Kill waits for each process to end, so none is still writing when the directory is deleted.
    // The error_code form keeps a failed removal from throwing out of the destructor.
    for (int i = 0; i < static_cast<int>(members_.size()); ++i) {
        Kill(i);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void EtcdCluster::Spawn(Member& member) {
    const auto client = "http://127.0.0.1:" + std::to_string(member.ClientPort);
    const auto peer = "http://127.0.0.1:" + std::to_string(member.PeerPort);
    // The token is the cluster's unique directory name, which sets it apart from other clusters on
    // the same machine.
    std::vector<std::string> args{
        binary_, "--name", member.Name, "--data-dir", dir_ + "/" + member.Name,
        "--listen-client-urls", client, "--advertise-client-urls", client, "--listen-peer-urls",
        peer, "--initial-advertise-peer-urls", peer, "--initial-cluster", initialCluster_,
        "--initial-cluster-token", fs::path(dir_).filename().string(),
        // Quick elections: tests kill members.
        "--heartbeat-interval", "50", "--election-timeout", "500"};
    // Everything the child needs is made before fork: after it, only exec-safe calls.
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until execv.
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const auto log = dir_ + "/" + member.Name + ".log";
    // Appending keeps the log from before a restart. The descriptor itself closes on exec, while
    // the copies dup2 makes stay open as the member's output.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = fork();
    if (pid == 0) {
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit leaves out the exit handlers and buffered output
        // copied from the test process; the parent notices through AwaitServing running out of
        // time.
        _exit(127);
    }
    // Closed before the check on fork, so the descriptor is not leaked when that throws.
    if (out >= 0) {
        close(out);
    }
    if (pid < 0) {
        throw std::runtime_error("Cannot start etcd");
    }
    member.Pid = pid;
}

void EtcdCluster::AwaitServing(const Member& member) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
        // A fresh client each time: a connection made while etcd was still starting can stall
        // until gRPC gives up on it.
        server::etcd::Client client(
            {{"127.0.0.1:" + std::to_string(member.ClientPort)}, std::chrono::milliseconds(500)});
        try {
            // The result is dropped: a read that ends without an EtcdError is all that counts as
            // serving.
            client.Range("health");
            return;
        } catch (const server::etcd::EtcdError& error) {
            last = error.what();
            // Not serving yet: a readiness poll, not a timing assumption.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    throw std::runtime_error("etcd member " + member.Name + " did not start serving (" + last +
                             "):\n" + Logs());
}

std::vector<std::string> EtcdCluster::Endpoints() const {
    std::vector<std::string> endpoints;
    for (const auto& member : members_) {
        endpoints.push_back("127.0.0.1:" + std::to_string(member.ClientPort));
    }
    return endpoints;
}

std::string EtcdCluster::EndpointList() const {
    std::string list;
    for (const auto& endpoint : Endpoints()) {
        list += (list.empty() ? "" : ",") + endpoint;
    }
    return list;
}

void EtcdCluster::Kill(int member) {
    auto& m = members_.at(static_cast<std::size_t>(member));
    // Makes a second Kill harmless, which the destructor relies on. It also keeps -1 away from
    // kill, where it would mean every process the test may signal.
    if (m.Pid <= 0) {
        return;
    }
    ::kill(m.Pid, SIGKILL);
    int status = 0;
    // Waits until the process is really gone, so its ports and data are released before Start uses
    // them again.
    waitpid(m.Pid, &status, 0);
    m.Pid = -1;
}

void EtcdCluster::Start(int member) {
    auto& m = members_.at(static_cast<std::size_t>(member));
    // A running member is left alone; a second process would compete for the same ports and data.
    if (m.Pid > 0) {
        return;
    }
    Spawn(m);
    AwaitServing(m);
}

std::string EtcdCluster::Logs() const {
    std::string text;
    for (const auto& member : members_) {
        std::ifstream in(dir_ + "/" + member.Name + ".log");
        std::stringstream whole;
        whole << in.rdbuf();
        auto log = whole.str();
        // The tail is what says why.
        if (log.size() > 4000) {
            // A log of 10000 bytes is cut to start at byte 6000.
            log = log.substr(log.size() - 4000);
        }
        text += "--- " + member.Name + "\n" + log;
    }
    return text;
}

}  // namespace valskarn::testing
