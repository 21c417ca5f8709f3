// etcd_bench: commits per second and commit-to-listener latency of valskarn-server nodes sharing
// one etcd cluster (one, two and three nodes), side by side with one node on its own SQLite
// file. Everything runs on loopback: the bench starts a fresh etcd cluster (and fresh nodes)
// for each deployment, so that no run inherits another's keys, and prints one table.
//
// Throughput: each writer owns a room on a node of its own (writers spread over the nodes in
// turn) and moves it (its ready flag) as fast as it can, reading then committing at the
// version read. Fan-out: one owner on the first node moves one room at a fixed rate, one commit
// at a time; listeners of that room spread over the nodes time each version from the moment its
// commit was sent.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Percentile.hpp"
#include "model/FieldPaths.hpp"
#include "model/Room.hpp"
#include "model/RoomJson.hpp"
#include "protocol/Frames.hpp"
#include "protocol/Messages.hpp"
#include "support/BenchClient.hpp"
#include "tools/launch/EtcdCluster.hpp"
#include "tools/launch/ServerChild.hpp"

namespace {

using valskarn::core::Percentile;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Filled by the command line in main and read by both measurements. NodeCounts covers the etcd
// deployments alone; the SQLite run is switched by WithSqlite.
struct BenchOptions {
    std::string ServerBinary;
    std::string EtcdBinary = valskarn::launch::DefaultEtcdBinary();
    int EtcdMembers = 3;
    std::vector<int> NodeCounts{1, 2, 3};
    bool WithSqlite = true;
    double Seconds = 5;
    int Writers = 32;
    int Listeners = 12;
    int Rate = 100;
    int ServerThreads = 0;  // 0: the server's default
    // Appended after the bench's own arguments, and only for nodes that run over etcd.
    std::vector<std::string> NodeArgs;
};

using valskarn::bench::Socket;

// A signed-in owner and the room it made, as the app makes one.
struct OwnedRoom {
    // Kept beside the room id because the fan-out listeners sign in with the owner's own
    // credential.
    std::string Credential;
    std::string RoomId;
};

OwnedRoom CreateRoom(Socket& socket, std::string credential) {
    // The room is made in a statement of its own, before the credential is moved. A braced list is
    // evaluated left to right, so making the room inside the return would read a moved-from
    // string.
    auto roomId = valskarn::bench::CreateBenchRoom(socket, credential);
    return {std::move(credential), std::move(roomId)};
}

// One move of the owner (its ready flag flipped), read then committed at the version read.
bool Move(Socket& socket, const std::string& roomId, std::optional<Clock::time_point>* sentAt) {
    namespace protocol = valskarn::protocol;
    namespace paths = valskarn::model::paths;
    const std::string collection(paths::RoomCollection);
    const auto snapshot = protocol::Snapshot::Decode(
        protocol::AsMap(socket.Call(protocol::GetDocument{collection, roomId}), "snapshot"));
    auto owner = valskarn::model::RoomFromJson(snapshot.Data).RoomOwner.value();
    owner.IsReady = !owner.IsReady;
    const auto entry = valskarn::model::ToJson(owner);
    protocol::Commit commit;
    // Ties the commit to the version just read. If the room has moved on since, the commit is not
    // taken and Move returns false, which the throughput run counts as an attempt without a
    // commit.
    commit.Reads.push_back({collection, roomId, snapshot.Version});
    protocol::DocumentWrite write;
    write.Collection = collection;
    write.Id = roomId;
    write.IsSet = false;
    // The same entry goes into both fields, so the two copies of the owner agree. The players
    // become an array of that single entry, which fits a room that holds nobody but its owner.
    write.Fields.push_back({std::string(paths::Players), json::array{entry}, false, 0});
    write.Fields.push_back({std::string(paths::RoomOwner), entry, false, 0});
    commit.Writes.push_back(std::move(write));
    // Taken after the read and after the commit is built, so the latency covers the commit alone.
    // The throughput run passes null and skips the clock.
    if (sentAt) {
        *sentAt = Clock::now();
    }
    return protocol::Committed::Decode(protocol::AsMap(socket.Call(commit), "commit")).IsCommitted;
}

// The owner's ready flag in a room snapshot event.
bool ReadyFlag(const valskarn::protocol::Snapshot& snapshot) {
    return valskarn::model::RoomFromJson(snapshot.Data).RoomOwner.value().IsReady;
}

// The nodes of one run and the store under them.
class Deployment {
public:
    // One node on SQLite when `nodes` is 0; else that many nodes over a fresh etcd cluster.
    Deployment(const BenchOptions& options, int nodes) : nodes_(nodes) {
        // The process id and the node count keep the directories of benches running side by side,
        // and of different deployments in one bench, apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("valskarn-etcd-bench-" + std::to_string(::getpid()) + "-" + std::to_string(nodes));
        std::filesystem::create_directories(dir_);
        // The cluster comes up before the servers, which need its endpoints on their command line.
        // On the SQLite run etcd_ stays null, and the choices below test that pointer.
        if (nodes > 0) {
            etcd_ = std::make_unique<valskarn::launch::EtcdCluster>(
                valskarn::launch::EtcdClusterOptions{.Binary = options.EtcdBinary,
                                                     .Members = options.EtcdMembers});
        }
        // A count of 0 still starts one server, the SQLite node.
        for (int node = 0; node < std::max(nodes, 1); ++node) {
            // The writers move their rooms far faster than any player.
            std::vector<std::string> args{"--write-budget-per-second",
                                          "1000000",
                                          "--write-budget-burst",
                                          "1000000",
                                          "--rate-limit",
                                          "1000000",
                                          "--rate-burst",
                                          "1000000"};
            if (options.ServerThreads > 0) {
                args.insert(args.end(), {"--threads", std::to_string(options.ServerThreads)});
            }
            if (etcd_) {
                args.insert(args.end(), options.NodeArgs.begin(), options.NodeArgs.end());
            }
            const auto nodeDir = dir_ / ("node" + std::to_string(node));
            std::filesystem::create_directories(nodeDir);
            servers_.push_back(std::make_unique<valskarn::launch::ServerChild>(
                valskarn::launch::ServerChildOptions{
                    .Binary = options.ServerBinary,
                    .DataDir = (nodeDir / "data").string(),
                    .Store = etcd_ ? "etcd" : "",
                    .EtcdEndpoints = etcd_ ? etcd_->Endpoints() : "",
                    .ExtraArgs = std::move(args),
                    .LogFile = (nodeDir / "server.log").string()}));
        }
    }
    // The servers go before the cluster they use, and the directory goes last because their data
    // and logs lie in it. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    ~Deployment() {
        servers_.clear();
        etcd_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The table's row label: 0 gives "SQLite, 1 node", 1 gives "etcd, 1 node", 3 gives "etcd, 3
    // nodes".
    std::string Name() const {
        return nodes_ == 0 ? "SQLite, 1 node"
                           : "etcd, " + std::to_string(nodes_) + (nodes_ == 1 ? " node" : " nodes");
    }
    // Counts the servers started rather than nodes_, so it is 1 on SQLite and Port never divides
    // by zero.
    int Nodes() const { return static_cast<int>(servers_.size()); }
    // Spreads clients over the nodes in turn: with three nodes, index 4 lands on server 1.
    std::uint16_t Port(int index) const { return servers_.at(index % Nodes())->Port(); }

private:
    // The count asked for, 0 meaning SQLite; Nodes() gives the servers really running.
    int nodes_;
    std::filesystem::path dir_;
    std::unique_ptr<valskarn::launch::EtcdCluster> etcd_;
    std::vector<std::unique_ptr<valskarn::launch::ServerChild>> servers_;
};

// The index keeps the users of one run apart, and the process id those of separate benches.
std::string Credential(const std::string& what, int index) {
    return "etcd-bench-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(index);
}

// AttemptsPerCommit is 1 when every move commits, rises as moves are refused, and is 0 when none
// committed.
struct Throughput {
    double CommitsPerSecond = 0;
    double AttemptsPerCommit = 0;
};

// Each writer connects and makes its room first, then waits; the clock starts once all have
// reported, so set-up stays out of the figure. With 32 writers on three nodes, the nodes get 11,
// 11 and 10.
Throughput MeasureThroughput(const Deployment& deployment, const BenchOptions& options) {
    std::atomic<std::int64_t> committed{0};
    std::atomic<std::int64_t> attempts{0};
    // One count per writer and one for this thread, which arrives and waits in a single call
    // below.
    std::latch ready(options.Writers + 1);
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::string failure;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < options.Writers; ++writer) {
        writers.emplace_back([&, writer] {
            // Tells the handler whether this writer has already reported to the latch. A writer
            // that fails during set-up must still count down, or the main thread would wait
            // forever; counting down twice would break the latch's precondition.
            bool counted = false;
            try {
                Socket socket(deployment.Port(writer));
                const auto room = CreateRoom(socket, Credential("writer", writer));
                ready.count_down();
                counted = true;
                while (!go) {
                    std::this_thread::yield();
                }
                while (!stop) {
                    ++attempts;
                    // The bool adds 1 for a commit and 0 for a refusal.
                    committed += Move(socket, room.RoomId, nullptr);
                }
            } catch (const std::exception& error) {
                std::lock_guard lock(mutex);
                failure = error.what();
                // One failed writer ends the loops of the others too. The main thread still sleeps
                // out its time, then reports the failure after the joins.
                stop = true;
                if (!counted) {
                    ready.count_down();
                }
            }
        });
    }
    ready.arrive_and_wait();
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(options.Seconds));
    stop = true;
    // The time really passed is used, since sleep_for may sleep longer than asked. It is read
    // before the joins, so waiting for the last moves does not lengthen it.
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    for (auto& writer : writers) {
        writer.join();
    }
    // Needs no lock: the writers have been joined.
    if (!failure.empty()) {
        throw std::runtime_error("a writer failed: " + failure);
    }
    const auto commits = static_cast<double>(committed.load());
    // For example, 1000 attempts with 800 commits in 5 seconds give 160 commits a second and 1.25
    // attempts per commit.
    return {commits / elapsed.count(),
            commits > 0 ? static_cast<double>(attempts.load()) / commits : 0};
}

// "Same node" means the listener is connected to the node the owner commits through. Missed adds
// up, over the listeners, the commits each did not hear.
struct FanOut {
    std::vector<double> SameNodeMs;
    std::vector<double> OtherNodeMs;
    std::int64_t Missed = 0;
};

// The owner flips its flag at a fixed pace while listener threads note when each flip arrives. The
// n-th event a listener hears is matched with the n-th commit's send time, so the method rests on
// no event being skipped or repeated.
FanOut MeasureFanOut(const Deployment& deployment, const BenchOptions& options) {
    Socket owner(deployment.Port(0));
    const auto room = CreateRoom(owner, Credential("owner", 0));
    // 5 seconds at 100 a second make 500 commits; a product below 1 is raised to one commit.
    const auto commits = std::max(1, static_cast<int>(options.Seconds * options.Rate));
    // Sized once and never resized, so the owner can fill slots while listeners ask for its size.
    // Slot i holds the send time of commit i.
    std::vector<std::optional<Clock::time_point>> sentAt(static_cast<std::size_t>(commits));
    std::atomic<bool> writerDone{false};

    FanOut result;
    std::mutex mutex;
    std::latch listening(options.Listeners + 1);
    std::vector<std::thread> listeners;
    for (int listener = 0; listener < options.Listeners; ++listener) {
        listeners.emplace_back([&, listener] {
            // Kept local to the thread while listening, so that no lock delays the taking of a
            // time.
            std::vector<std::pair<std::size_t, Clock::time_point>> heard;
            std::string failure;
            bool counted = false;
            try {
                Socket socket(deployment.Port(listener));
                socket.Call(valskarn::protocol::SignIn{room.Credential});
                socket.Listen(
                    {1, std::string(valskarn::model::paths::RoomCollection), room.RoomId});
                // The current snapshot comes first; every later one is the next commit's, which
                // flips the owner's ready flag once more.
                const auto first = socket.NextSnapshot(10s);
                if (!first) {
                    throw std::runtime_error("no snapshot of the room came");
                }
                const bool readyAtFirst = ReadyFlag(*first);
                // Reported only after the first snapshot is in. Were the owner to start earlier,
                // that snapshot might already hold commit 0, and every later event would be
                // matched with the wrong send time.
                listening.count_down();
                counted = true;
                while (heard.size() < sentAt.size()) {
                    // The wait is chosen as it begins: 10 seconds while the owner is still
                    // committing, 2 once it is done. Running out ends the loop, and what was not
                    // heard counts as missed.
                    const auto event = socket.NextSnapshot(writerDone ? 2s : 10s);
                    if (!event) {
                        break;
                    }
                    const auto at = Clock::now();
                    // An even count heard means the next flag must be the opposite of the first.
                    // Starting from false, commit 0 must show true and commit 1 false; a single
                    // skipped version shows the wrong flag and throws.
                    if (ReadyFlag(*event) !=
                        (heard.size() % 2 == 0 ? !readyAtFirst : readyAtFirst)) {
                        throw std::runtime_error("a listener was not shown every version");
                    }
                    heard.emplace_back(heard.size(), at);
                }
            } catch (const std::exception& error) {
                failure = error.what();
                if (!counted) {
                    listening.count_down();
                }
            }
            // Held to the end of the thread, it guards both the shared result and the error
            // output. A listener that failed midway still adds the samples it had.
            std::lock_guard lock(mutex);
            if (!failure.empty()) {
                std::cerr << "listener " << listener << ": " << failure << "\n";
            }
            // The same remainder that Port uses, and the owner sits on node 0. Twelve listeners on
            // three nodes split into 4 on the same node and 8 on others; with one server all are
            // on the same node.
            auto& samples =
                listener % deployment.Nodes() == 0 ? result.SameNodeMs : result.OtherNodeMs;
            for (const auto& [index, at] : heard) {
                // Both times come from one steady clock in this process, so they can be subtracted
                // directly.
                samples.push_back(
                    std::chrono::duration<double, std::milli>(at - *sentAt[index]).count());
            }
            result.Missed += static_cast<std::int64_t>(sentAt.size() - heard.size());
        });
    }
    listening.arrive_and_wait();
    const auto interval = std::chrono::duration<double>(1.0 / options.Rate);
    const auto start = Clock::now();
    for (int commit = 0; commit < commits; ++commit) {
        // Due times are reckoned from the start, not from the previous commit, so one slow commit
        // does not shift the rest. At 100 a second commit 3 is due at 30 ms; one already late is
        // sent at once.
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(interval * commit));
        if (!Move(owner, room.RoomId, &sentAt[static_cast<std::size_t>(commit)])) {
            throw std::runtime_error("the only writer of a room lost a commit");
        }
    }
    writerDone = true;
    for (auto& listener : listeners) {
        listener.join();
    }
    return result;
}

// Rounds to a set number of decimals for the table: 1.256 with 2 digits gives 1.26.
std::string Fixed(double value, int digits) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(digits);
    text << value;
    return text.str();
}

}  // namespace

// Returns 2 for a bad node count and 1 when a deployment fails, which also ends the run; rows
// printed before that stand.
int main(int argc, char** argv) {
    BenchOptions options;
    CLI::App app{"etcd_bench: valskarn-server nodes over one etcd cluster against one SQLite node"};
    app.add_option("--server-binary", options.ServerBinary, "The valskarn-server to run")
        ->required();
    app.add_option("--etcd-binary", options.EtcdBinary, "The etcd to run");
    app.add_option("--etcd-members", options.EtcdMembers, "Members of the etcd cluster");
    app.add_option("--nodes", options.NodeCounts, "Node counts to run over etcd")->delimiter(',');
    // The leading "!" makes this a negating flag: giving --no-sqlite sets WithSqlite to false.
    app.add_flag("!--no-sqlite", options.WithSqlite, "Leave out the SQLite node");
    app.add_option("--seconds", options.Seconds, "Length of each measurement");
    app.add_option("--writers", options.Writers, "Writers of the throughput run");
    app.add_option("--listeners", options.Listeners, "Listeners of the fan-out run");
    app.add_option("--rate", options.Rate, "Commits per second of the fan-out run");
    app.add_option("--server-threads", options.ServerThreads, "Threads of each node");
    app.add_option("--node-arg", options.NodeArgs, "Added to each etcd node's command line");
    CLI11_PARSE(app, argc, argv);

    // In this list 0 stands for the SQLite node, which is why --nodes must not contain it.
    std::vector<int> deployments;
    if (options.WithSqlite) {
        deployments.push_back(0);
    }
    for (const int nodes : options.NodeCounts) {
        // Checked before any deployment starts, so a bad count is reported without first running
        // the good ones.
        if (nodes < 1) {
            std::cerr << "etcd_bench: --nodes takes counts of 1 or more\n";
            return 2;
        }
        deployments.push_back(nodes);
    }

    std::cout << "| store | " << options.Writers << " writers, commits/s | attempts per commit | "
              << options.Listeners << " listeners at " << options.Rate
              << " commits/s: p50 (ms) | p99 (ms) | p50 same node / other nodes (ms) | missed |\n"
              << "|---|---|---|---|---|---|---|\n";
    for (const int nodes : deployments) {
        try {
            // Lives for one pass of the loop, so its servers, cluster and directory are given up
            // before the next deployment starts.
            Deployment deployment(options, nodes);
            const auto throughput = MeasureThroughput(deployment, options);
            // Runs on the same servers as the throughput run, whose writers have been joined by
            // now and no longer load them.
            const auto fanOut = MeasureFanOut(deployment, options);
            // A copy, since the same-node samples are needed again on their own for the split
            // column.
            auto all = fanOut.SameNodeMs;
            all.insert(all.end(), fanOut.OtherNodeMs.begin(), fanOut.OtherNodeMs.end());
            std::cout << "| " << deployment.Name() << " | " << Fixed(throughput.CommitsPerSecond, 0)
                      << " | " << Fixed(throughput.AttemptsPerCommit, 2) << " | "
                      << Fixed(Percentile(all, 0.5), 2) << " | " << Fixed(Percentile(all, 0.99), 2)
                      << " | " << Fixed(Percentile(fanOut.SameNodeMs, 0.5), 2) << " / "
                      << (fanOut.OtherNodeMs.empty()
                              ? std::string("-")
                              : Fixed(Percentile(fanOut.OtherNodeMs, 0.5), 2))
                      << " | " << fanOut.Missed << " |" << std::endl;
        } catch (const std::exception& error) {
            std::cerr << "etcd_bench: " << (nodes == 0 ? "SQLite" : "etcd") << " with "
                      << std::max(nodes, 1) << " node(s): " << error.what() << "\n";
            return 1;
        }
    }
    return 0;
}
