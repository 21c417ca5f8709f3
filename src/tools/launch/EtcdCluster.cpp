/*
 * Starts etcd as child processes on the loopback address and watches them over HTTP. The
 * constructor picks ports for all members, launches them and polls /health until each answers,
 * starting over on new ports when that fails. Kill and Restart take single members down and up
 * again on the same ports and data. Each member's Pid ties the methods together: above zero means
 * a child not yet reaped, and Kill or StillRunning sets it back to -1. Nothing here locks, so
 * calls that change members must not overlap.
 */
#include "tools/launch/EtcdCluster.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/Spawn.hpp"

namespace valskarn::launch {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kLogTailBytes = 4096;

std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// A port nothing listens on now. Another process may take it before etcd binds it; a start that
// fails that way is retried on fresh ports.
std::uint16_t FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw SystemError("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still 0 here, which asks the kernel for a free port; getsockname then reads back
    // the number it chose. The socket is closed without ever listening, which leaves the port for
    // etcd.
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(fd);
    if (!ok) {
        throw SystemError("cannot find a free loopback port");
    }
    return ntohs(address.sin_port);
}

// One HTTP/1.0 request on 127.0.0.1 (a GET, or a POST of `body` when there is one); the whole
// answer (status line, headers, body), empty when the port refuses or does not answer within
// `timeout`.
std::string LoopbackRequest(std::uint16_t port, const std::string& target,
                            std::chrono::milliseconds timeout, const std::string& body = {}) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return {};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const auto deadline = Clock::now() + timeout;
    // Waits for the socket against one deadline shared by the connect and all reads. The time left
    // is worked out anew on each pass, so signals that interrupt poll do not stretch it; less than
    // a whole millisecond counts as none.
    auto wait = [&](short events) {
        pollfd ready{.fd = fd, .events = events, .revents = 0};
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            const int got = poll(&ready, 1, static_cast<int>(left.count()));
            if (got > 0) {
                return true;
            }
            if (got == 0 || errno != EINTR) {
                return false;
            }
        }
    };
    std::string answer;
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // A non-blocking connect makes the socket writable when it has ended either way, so SO_ERROR
    // decides whether it worked.
    if (!connected && errno == EINPROGRESS && wait(POLLOUT)) {
        int error = 0;
        socklen_t length = sizeof error;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    // HTTP/1.0 makes the server close the connection after its answer, so the read loop needs no
    // length and stops at recv's 0.
    const std::string request =
        (body.empty() ? "GET " : "POST ") + target +
        " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
        (body.empty() ? std::string()
                      : "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n") +
        "\r\n" + body;
    // A send that takes only part of the request counts as failed and leaves the answer empty.
    if (connected && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(request.size())) {
        char buffer[2048];
        while (wait(POLLIN)) {
            const auto got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return answer;
}

// The text of a JSON string field in `text` ("name":"value"), empty when there is none.
std::string StringField(const std::string& text, const std::string& name) {
    // A plain text search, not a parser: there may be no space around the colon, the first match
    // wins and the value ends at the next quote. The opening quote keeps the name from matching
    // the end of a longer one.
    const auto key = "\"" + name + "\":\"";
    const auto start = text.find(key);
    if (start == std::string::npos) {
        return {};
    }
    const auto from = start + key.size();
    const auto end = text.find('"', from);
    return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

std::string MakeWorkDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "valskarn-etcd-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw SystemError("cannot make a directory for etcd");
    }
    return pattern;
}

}  // namespace

std::string DefaultEtcdBinary() {
    if (const char* binary = std::getenv("VALSKARN_ETCD_BINARY"); binary && *binary) {
        return binary;
    }
    return "/usr/bin/etcd";
}

// The destructor does not run when a constructor throws, so a failed start must clean up here.
// Both checks come before the directory is made and so leave nothing behind.
EtcdCluster::EtcdCluster(EtcdClusterOptions options) : options_(std::move(options)) {
    if (options_.Members < 1) {
        throw std::invalid_argument("an etcd cluster needs at least one member");
    }
    if (!std::filesystem::exists(options_.Binary)) {
        throw std::runtime_error("etcd is not installed at " + options_.Binary);
    }
    workDir_ = MakeWorkDir();
    // A port taken by someone else between the look-up and etcd's bind fails the start; fresh
    // ports almost always cure it.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        members_.clear();
        // All ports must be known before the first Launch, because each member's command line
        // lists every peer. The attempt number in the directory, m0-1 and then m0-2, keeps a retry
        // off data that names the old ports.
        for (int index = 0; index < options_.Members; ++index) {
            Member member;
            member.Name = "m" + std::to_string(index);
            member.DataDir = workDir_ + "/" + member.Name + "-" + std::to_string(attempt);
            member.LogFile = member.DataDir + ".log";
            member.ClientPort = FreeLoopbackPort();
            member.PeerPort = FreeLoopbackPort();
            members_.push_back(std::move(member));
        }
        try {
            // All members start before one is waited for: a new cluster of three needs two up to
            // elect a leader, so waiting on the first alone would run into the timeout.
            for (auto& member : members_) {
                Launch(member, true);
            }
            for (int index = 0; index < Size(); ++index) {
                AwaitHealthy(index);
            }
            return;
        } catch (const std::exception&) {
            for (int index = 0; index < Size(); ++index) {
                if (Running(index)) {
                    Kill(index);
                }
            }
            if (attempt == kAttempts) {
                // The error_code form does not throw on a failed removal, so the exception passed
                // on is the one that stopped the start.
                std::error_code ignored;
                std::filesystem::remove_all(workDir_, ignored);
                throw;
            }
        }
    }
}

// The processes go first, so none still writes into the directory while it is removed.
EtcdCluster::~EtcdCluster() {
    for (int index = 0; index < Size(); ++index) {
        if (Running(index)) {
            Kill(index);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(workDir_, ignored);
}

const EtcdCluster::Member& EtcdCluster::At(int member) const {
    if (member < 0 || member >= Size()) {
        throw std::out_of_range("no etcd member " + std::to_string(member));
    }
    return members_[static_cast<std::size_t>(member)];
}

EtcdCluster::Member& EtcdCluster::At(int member) {
    // as_const picks the const overload; without it this would call itself forever. Casting const
    // away is valid because this object is not const.
    return const_cast<Member&>(std::as_const(*this).At(member));
}

std::string EtcdCluster::ClientUrl(int member) const {
    return "http://127.0.0.1:" + std::to_string(At(member).ClientPort);
}

std::vector<std::string> EtcdCluster::EndpointList() const {
    std::vector<std::string> endpoints;
    for (const auto& member : members_) {
        endpoints.push_back("127.0.0.1:" + std::to_string(member.ClientPort));
    }
    return endpoints;
}

std::string EtcdCluster::Endpoints() const {
    std::string joined;
    for (const auto& endpoint : EndpointList()) {
        joined += (joined.empty() ? "" : ",") + endpoint;
    }
    return joined;
}

std::string EtcdCluster::InitialCluster() const {
    std::string cluster;
    for (const auto& member : members_) {
        cluster += (cluster.empty() ? "" : ",") + member.Name +
                   "=http://127.0.0.1:" + std::to_string(member.PeerPort);
    }
    return cluster;
}

// The token holds this process's id, so a restart passes the same one, while clusters started by
// other processes get a different one. Pid changes only when the spawn succeeds.
void EtcdCluster::Launch(Member& member, bool fresh) {
    const auto client = "http://127.0.0.1:" + std::to_string(member.ClientPort);
    const auto peer = "http://127.0.0.1:" + std::to_string(member.PeerPort);
    // A restarted member finds the cluster in its data directory; etcd ignores the initial
    // settings then, but they must still name the same cluster. The compaction and quota are
    // those every deployment runs with (docs/scaling.md), so long runs see the same disk.
    std::vector<std::string> args{
        options_.Binary,
        "--name=" + member.Name,
        "--data-dir=" + member.DataDir,
        "--listen-client-urls=" + client,
        "--advertise-client-urls=" + client,
        "--listen-peer-urls=" + peer,
        "--initial-advertise-peer-urls=" + peer,
        "--initial-cluster=" + InitialCluster(),
        "--initial-cluster-token=valskarn-" + std::to_string(getpid()),
        std::string("--initial-cluster-state=") + (fresh ? "new" : "existing"),
        "--auto-compaction-mode=periodic",
        "--auto-compaction-retention=1m",
        "--quota-backend-bytes=" + std::to_string(std::int64_t{1} << 30),
        "--logger=zap",
        "--log-outputs=stderr"};
    // Appending keeps the output from before a restart, and close-on-exec keeps this descriptor
    // from leaking into other children.
    const int log = open(member.LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        throw SystemError("cannot open the etcd log " + member.LogFile);
    }
    try {
        member.Pid = SpawnProcess(
            std::move(args),
            {.StderrFd = log, .StdoutFd = log, .EndWithParent = options_.EndWithStarter});
    } catch (...) {
        close(log);
        throw;
    }
    close(log);
}

// WNOHANG makes waitpid return 0 at once while the child lives. Once a child is reaped its number
// may go to another process, so Pid is cleared, or Kill could hit a stranger. Running() reads only
// Pid and turns false only after this or Kill has reaped the child.
bool EtcdCluster::StillRunning(Member& member) {
    if (member.Pid <= 0) {
        return false;
    }
    int status = 0;
    if (waitpid(member.Pid, &status, WNOHANG) == member.Pid) {
        member.Pid = -1;
        return false;
    }
    return true;
}

bool EtcdCluster::Healthy(int member) const {
    const auto answer = LoopbackRequest(At(member).ClientPort, "/health", 1s);
    return answer.starts_with("HTTP/1.") && answer.find(" 200 ") != std::string::npos &&
           answer.find("\"health\":\"true\"") != std::string::npos;
}

std::optional<int> EtcdCluster::Leader() const {
    for (int index = 0; index < Size(); ++index) {
        if (!Running(index)) {
            continue;
        }
        // The v3 API's JSON gateway: the member's own id and the leader it follows.
        const auto answer =
            LoopbackRequest(At(index).ClientPort, "/v3/maintenance/status", 1s, "{}");
        const auto self = StringField(answer, "member_id");
        // Without the test for empty, a failed request would leave both fields empty, and so
        // equal, and name that member leader.
        if (!self.empty() && self == StringField(answer, "leader")) {
            return index;
        }
    }
    return std::nullopt;
}

void EtcdCluster::AwaitHealthy(int index, std::optional<std::chrono::milliseconds> timeout) {
    auto& member = At(index);
    // Counted from this call, so the constructor gives each member the full StartTimeout in turn.
    // Health is asked before the deadline is tested, so even a timeout of zero gets one try.
    const auto deadline = Clock::now() + timeout.value_or(options_.StartTimeout);
    for (;;) {
        // Looked at first, so a member that has exited fails at once with its log instead of using
        // up the timeout.
        if (!StillRunning(member)) {
            throw std::runtime_error("etcd member " + member.Name + " is not running:\n" +
                                     Tail(member));
        }
        if (Healthy(index)) {
            return;
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("etcd member " + member.Name + " on port " +
                                     std::to_string(member.ClientPort) + " is not healthy:\n" +
                                     Tail(member));
        }
        // Nothing to wait on but the member's own answer: look again shortly.
        std::this_thread::sleep_for(50ms);
    }
}

void EtcdCluster::Kill(int index) {
    auto& member = At(index);
    if (member.Pid <= 0) {
        return;
    }
    kill(member.Pid, SIGKILL);
    int status = 0;
    while (waitpid(member.Pid, &status, 0) < 0 && errno == EINTR) {
    }
    member.Pid = -1;
}

// Needs Pid to be cleared, since two processes must not share one data directory and its ports.
// Call Kill first even for a member that exited by itself, as nothing here reaps it before the
// test.
void EtcdCluster::Restart(int index) {
    auto& member = At(index);
    if (member.Pid > 0) {
        throw std::logic_error("etcd member " + member.Name + " is still running");
    }
    Launch(member, false);
    AwaitHealthy(index);
}

std::string EtcdCluster::LogText(int member) const {
    std::ifstream in(At(member).LogFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string EtcdCluster::Tail(const Member& member) const {
    std::ifstream in(member.LogFile);
    std::stringstream text;
    text << in.rdbuf();
    auto all = text.str();
    // Keeps exception texts short: of a log of 5000 bytes the first 904 are dropped.
    return all.size() > kLogTailBytes ? all.substr(all.size() - kLogTailBytes) : all;
}

}  // namespace valskarn::launch
