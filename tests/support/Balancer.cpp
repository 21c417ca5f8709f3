/*
 * Runs a real haproxy in front of three local nodes and reads back how it sees them. The
 * constructor picks two ports, passes them and the node ports to haproxy in environment variables,
 * and polls /health through the balancer until it answers 200. Nodes later fetches the state page
 * on the second port and turns its CSV into records. Both use HttpGetWithin, which runs an event
 * loop of its own to the end within the call. The object owns the process and the work directory,
 * and its destructor ends the one and removes the other.
 */
#include "support/Balancer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/Spawn.hpp"

namespace valskarn::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr const char* kHaproxy = "/usr/sbin/haproxy";

// Binding to port 0 makes the kernel choose an unused port, and getsockname tells which. The
// socket is closed on success and failure alike, which leaves the number free for haproxy to bind.
std::uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 &&
                       bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) {
        close(fd);
    }
    if (!bound) {
        throw std::runtime_error("no free loopback port for the balancer");
    }
    // The port is in network byte order: 8080 is held as the bytes 1F 90, which a little-endian
    // machine would read as 36895 without ntohs.
    return ntohs(address.sin_port);
}

// Empty fields between commas are kept, so positions match the header's, but a trailing comma adds
// none: "a,,b," gives "a", "" and "b".
std::vector<std::string> SplitCsvLine(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, ',');) {
        fields.push_back(field);
    }
    return fields;
}

}  // namespace

std::optional<std::pair<int, std::string>> HttpGetWithin(std::uint16_t port,
                                                         const std::string& target,
                                                         std::chrono::milliseconds within) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    std::optional<std::pair<int, std::string>> answer;
    // Set once, so connecting, writing and reading share this one allowance. When it runs out, the
    // pending step ends with an error and no further step starts.
    stream.expires_after(within);
    stream.async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
        [&](const beast::error_code& error) {
            if (error) {
                return;
            }
            http::async_write(stream, request, [&](const beast::error_code& error, std::size_t) {
                if (error) {
                    return;
                }
                http::async_read(stream, buffer, response,
                                 [&](const beast::error_code& error, std::size_t) {
                                     if (!error) {
                                         answer.emplace(static_cast<int>(response.result_int()),
                                                        response.body());
                                     }
                                 });
            });
        });
    // Returns once no handler is left to run, so the handlers can refer to this function's locals.
    // A failed step leaves the answer empty, while a reply such as 503 still counts as an answer.
    ioc.run();
    return answer;
}

std::string Balancer::Missing() {
    if (!std::filesystem::exists(kHaproxy)) {
        return std::string("haproxy is not installed (no ") + kHaproxy +
               "; the setup script installs Debian's haproxy)";
    }
    return {};
}

Balancer::Balancer(const std::vector<std::uint16_t>& nodePorts) {
    if (nodePorts.size() != 3) {
        throw std::invalid_argument("the shipped balancer configuration names three nodes");
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "valskarn-balancer-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory for the balancer");
    }
    workDir_ = pattern;
    port_ = FreePort();
    statsPort_ = FreePort();
    std::vector<std::string> args{
        "/usr/bin/env", "VALSKARN_BALANCER_BIND=127.0.0.1:" + std::to_string(port_),
        "VALSKARN_BALANCER_STATS=127.0.0.1:" + std::to_string(statsPort_)};
    for (std::size_t node = 0; node < nodePorts.size(); ++node) {
        // The variables count from 1: a first node port of 7001 goes into VALSKARN_NODE1.
        args.push_back("VALSKARN_NODE" + std::to_string(node + 1) +
                       "=127.0.0.1:" + std::to_string(nodePorts[node]));
    }
    // env replaces itself with haproxy and -db keeps haproxy in the foreground, so pid_ stays the
    // id of the balancer itself.
    args.insert(args.end(), {kHaproxy, "-db", "-f", VALSKARN_BALANCER_CONFIG});
    const auto log = workDir_ + "/haproxy.log";
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = SpawnProcess(args, {.StderrFd = fd, .StdoutFd = fd, .EndWithParent = true});
    close(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        const auto health = HttpGetWithin(port_, "/health", std::chrono::seconds(2));
        if (health && health->first == 200) {
            return;
        }
        int status = 0;
        // Looked at only after a failed probe, which may take 2 seconds itself, so giving up can
        // come a little after the 20 seconds. A haproxy that has exited ends the wait at once.
        if (waitpid(pid_, &status, WNOHANG) == pid_ ||
            std::chrono::steady_clock::now() > deadline) {
            // Read before the directory goes, because the message carries the log. The cleanup is
            // done here since no destructor runs for an object whose constructor throws.
            const auto text = LogText();
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            std::filesystem::remove_all(workDir_);
            throw std::runtime_error("haproxy did not serve the nodes: " + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Balancer::~Balancer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Up to 50 rounds of 100 ms give haproxy about 5 seconds to exit; the last round kills it
        // and waits, so no zombie is left.
        for (int wait = 0; wait < 50 && waitpid(pid_, &status, WNOHANG) != pid_; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (wait == 49) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(workDir_, ignored);
}

std::vector<Balancer::NodeState> Balancer::Nodes() const {
    const auto page = HttpGetWithin(statsPort_, "/;csv", std::chrono::seconds(5));
    if (!page || page->first != 200) {
        throw std::runtime_error("the balancer's state page did not answer");
    }
    std::stringstream lines(page->second);
    std::string header;
    std::getline(lines, header);
    // Without this the first column would be called "# pxname" and the lookup by name would fail.
    if (header.starts_with("# ")) {
        header = header.substr(2);
    }
    const auto names = SplitCsvLine(header);
    const auto column = [&](const std::string& name) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                return i;
            }
        }
        throw std::runtime_error("no column " + name + " on the balancer's state page");
    };
    const auto proxy = column("pxname"), server = column("svname"), status = column("status"),
               downs = column("chkdown"), served = column("stot");
    std::vector<NodeState> nodes;
    for (std::string line; std::getline(lines, line);) {
        const auto fields = SplitCsvLine(line);
        // The size check keeps every index below in range: with a largest index of 21, a line
        // needs 22 fields. It also drops blank lines; BACKEND is the row of totals, not a node.
        if (fields.size() <= std::max({proxy, server, status, downs, served}) ||
            fields[proxy] != "nodes" || fields[server] == "BACKEND") {
            continue;
        }
        nodes.push_back({fields[server], fields[status],
                         fields[downs].empty() ? 0 : std::stoll(fields[downs]),
                         fields[served].empty() ? 0 : std::stoll(fields[served])});
    }
    return nodes;
}

std::string Balancer::LogText() const {
    std::ifstream in(workDir_ + "/haproxy.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace valskarn::testing
