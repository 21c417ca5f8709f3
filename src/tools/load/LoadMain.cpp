// valskarn-load: holds many WebSocket connections to a valskarn-server it starts on loopback (or
// to running nodes on loopback, spread over them),
// each listening to its room's document while each room's owner commits moves, and prints the
// held connections, commits per second, the fan-out latency from a commit to its room's last
// listener (median, p99) and the server's resident memory per connection. Bounded in
// connections and time; loopback only.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/CommandLine.hpp"
#include "core/Percentile.hpp"
#include "model/FieldPaths.hpp"
#include "model/Room.hpp"
#include "model/RoomJson.hpp"
#include "platform/client/SpreadConnector.hpp"
#include "protocol/Frames.hpp"
#include "protocol/Functions.hpp"
#include "protocol/Messages.hpp"
#include "tools/launch/ProcessFigures.hpp"
#include "tools/launch/ServerChild.hpp"

namespace {

using valskarn::core::Percentile;

namespace asio = boost::asio;
namespace protocol = valskarn::protocol;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string RoomCollection() {
    return std::string(valskarn::model::paths::RoomCollection);
}

// The settings of one run. PerRoom and CommitsPerRoomPerSecond are used as divisors, so neither
// may be 0; the range checks in main keep them at 1 or more and at 0.1 or more.
struct LoadOptions {
    std::string ServerBinary;
    int Connections = 2000;
    int PerRoom = 4;
    int Seconds = 10;
    double CommitsPerRoomPerSecond = 1;
    int ClientThreads = 4;
    int ServerThreads = 4;
    bool InMemory = false;
    // Running servers to load instead of starting one: connection k goes to address k modulo
    // their number, and to the next one when that refuses it.
    std::vector<std::pair<std::string, std::uint16_t>> Servers;
};

// "ws://host:port" on loopback as host and port; throws naming what is wrong. The load goes to
// this machine only.
std::pair<std::string, std::uint16_t> LoopbackServer(const std::string& url) {
    const std::string scheme = "ws://";
    const auto colon = url.rfind(':');
    if (!url.starts_with(scheme) || colon == std::string::npos || colon < scheme.size()) {
        throw std::invalid_argument("--server takes ws://host:port addresses, not \"" + url + "\"");
    }
    const auto host = url.substr(scheme.size(), colon - scheme.size());
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, error);
    if (error || !address.is_loopback()) {
        throw std::invalid_argument("--server addresses must be on loopback (127.0.0.1), not \"" +
                                    host + "\"");
    }
    const auto port = std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1));
    if (port <= 0 || port > 65535) {
        throw std::invalid_argument("no port in \"" + url + "\"");
    }
    return {address.to_string(), static_cast<std::uint16_t>(port)};
}

// The server under load: a child on a free loopback port, its log and data in a directory of
// its own that goes with it.
class Server {
public:
    // The child's constructor returns once the server listens, so Port() can be used as soon as
    // this object exists. The connection limit leaves 100 to spare, and the write budget lies 30
    // above the commit rate: a rate of 1 is passed as 31.000000.
    explicit Server(const LoadOptions& options)
        : dir_(MakeDirectory()),
          child_({.Binary = options.ServerBinary,
                  .DataDir = options.InMemory ? ":memory:" : (dir_.Path() / "data").string(),
                  .ExtraArgs = {"--threads", std::to_string(options.ServerThreads),
                                "--max-connections", std::to_string(options.Connections + 100),
                                "--log-level", "info",
                                // The owners commit faster than any player writes.
                                "--write-budget-per-second",
                                std::to_string(options.CommitsPerRoomPerSecond + 30)},
                  .LogFile = (dir_.Path() / "server.log").string()}) {}

    int Stop() { return child_.Stop(); }
    pid_t Pid() const { return child_.Pid(); }
    std::uint16_t Port() const { return child_.Port(); }

private:
    class Directory {
    public:
        explicit Directory(std::filesystem::path path) : path_(std::move(path)) {}
        ~Directory() {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
        const std::filesystem::path& Path() const { return path_; }

    private:
        std::filesystem::path path_;
    };

    static std::filesystem::path MakeDirectory() {
        auto pattern = (std::filesystem::temp_directory_path() / "valskarn-load-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory for the server");
        }
        return pattern;
    }

    // Must stay declared before child_: the child's options use this path while child_ is built,
    // and destruction in reverse order ends the server before its log and data are deleted.
    Directory dir_;
    valskarn::launch::ServerChild child_;
};

long ResidentKiB(pid_t pid) {
    return static_cast<long>(valskarn::launch::ResidentKb(pid).value_or(-1));
}

// Versions committed in one room and who has heard them.
struct RoomState {
    std::mutex mutex;
    // Issued to the room's owner by generateRoomId; empty until then.
    std::string id;
    int listeners = 0;
    // Commit makes an entry and OnVersion takes it out once the heard count reaches listeners.
    // When one listener of the room never hears a version, the entry stays and that commit gives
    // no latency.
    std::map<std::int64_t, std::pair<Clock::time_point, int>> pending;  // version -> sent, heard
};

// What the connections on all client threads report to Run. The mutex guards latenciesMs; the
// counters are atomic, so the progress display can read them during the run. The committing flag
// goes the other way: Run sets it and the owners look at it.
struct Totals {
    std::mutex mutex;
    std::vector<double> latenciesMs;
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::atomic<int> open{0};
    std::atomic<long> commits{0};
    std::atomic<bool> committing{false};
};

// One simulated client. Its handlers run on the strand of ws_, so its own members need no lock
// even with several client threads. Each reply triggers the next request in OnFrame: hello,
// sign-in, then for an owner the room id, the room document and the listen, and for the others the
// listen as soon as the id is known. Handlers hold a shared_ptr to the connection, which keeps it
// alive while an operation is pending.
class LoadConnection : public std::enable_shared_from_this<LoadConnection> {
public:
    LoadConnection(asio::io_context& ioc, int index, bool owner, RoomState& room, Totals& totals,
                   const LoadOptions& options)
        : ws_(asio::make_strand(ioc)),
          ticker_(ws_.get_executor()),
          index_(index),
          owner_(owner),
          room_(room),
          totals_(totals),
          interval_(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(1.0 / options.CommitsPerRoomPerSecond))) {}

    // Connects to servers[first], or to the next of them while one refuses.
    void Start(const std::vector<std::pair<std::string, std::uint16_t>>& servers, std::size_t first,
               std::size_t tried = 0) {
        // Wraps round the list: with 3 servers and first 5, the attempts go to entries 2, 0 and 1.
        // Counting them in tried ends the walk after one attempt at each. The handler keeps
        // servers by reference, so the list has to outlive the connecting.
        const auto& [host, port] = servers[(first + tried) % servers.size()];
        beast::get_lowest_layer(ws_).async_connect(
            tcp::endpoint(asio::ip::make_address(host), port),
            [self = shared_from_this(), &servers, first, tried,
             where = host + ":" + std::to_string(port)](const beast::error_code& error) {
                if (error) {
                    if (tried + 1 < servers.size()) {
                        beast::error_code ignored;
                        beast::get_lowest_layer(self->ws_).socket().close(ignored);
                        return self->Start(servers, first, tried + 1);
                    }
                    return self->Fail();
                }
                self->ws_.async_handshake(where, "/", [self](const beast::error_code& error) {
                    if (error) {
                        return self->Fail();
                    }
                    // Goes up when the handshake is done and down where the read loop ends, so
                    // open tells how many WebSockets are up at the moment it is read.
                    ++self->totals_.open;
                    self->ws_.text(true);
                    self->Read();
                    self->Request(protocol::Hello{});
                });
            });
    }

    void Stop() {
        // Stop is called from Run's thread, while stopped_ and the timer belong to the strand,
        // hence the post. stopped_ is set before the close, so that the read error the close
        // brings about is not counted as a failure.
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            self->stopped_ = true;
            self->ticker_.cancel();
            self->ws_.async_close(websocket::close_code::normal,
                                  [self](const beast::error_code&) {});
        });
    }

private:
    // Counts a connection once, however many of its operations fail: a broken socket can end a
    // read and a write alike. Run adds failed to ready to tell when the setup is over, so a double
    // count would end it early.
    void Fail() {
        if (!failed_) {
            failed_ = true;
            ++totals_.failed;
        }
    }

    // `args` as the message encodes them, or with more beside (a listener's number).
    template <class Message>
    void Request(const Message&, json::object args) {
        Send(protocol::EncodeRequest(
            {.Id = ++nextId_, .Op = std::string(Message::Op), .Args = std::move(args)}));
        // Noted after Send and still in time: this runs on the strand, so the handler that reads
        // the reply cannot start before this method has returned.
        pendingOp_[nextId_] = Message::Op;
    }
    template <class Message>
    void Request(const Message& message) {
        Request(message, message.Encode());
    }

    // A WebSocket stream allows one async_write at a time, so frames wait in queue_ while another
    // is being written. With writing_ set, the running chain of WriteNext calls picks the new
    // frame up by itself.
    void Send(std::string frame) {
        queue_.push_back(std::move(frame));
        if (!writing_) {
            WriteNext();
        }
    }

    void WriteNext() {
        if (queue_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        // async_write does not copy the bytes it is given, so the frame stays in a member until
        // the handler runs; a local string would be gone by then.
        current_ = std::move(queue_.front());
        queue_.pop_front();
        ws_.async_write(asio::buffer(current_),
                        [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                            if (error) {
                                self->writing_ = false;
                                return self->Fail();
                            }
                            self->WriteNext();
                        });
    }

    void Read() {
        ws_.async_read(
            buffer_, [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                if (error) {
                    if (!self->stopped_) {
                        self->Fail();
                    }
                    --self->totals_.open;
                    return;
                }
                const auto frame = beast::buffers_to_string(self->buffer_.data());
                self->buffer_.consume(self->buffer_.size());
                self->OnFrame(frame);
                self->Read();
            });
    }

    void OnFrame(std::string_view text) {
        auto frame = protocol::DecodeServerFrame(text);
        if (const auto* event = std::get_if<protocol::Event>(&frame)) {
            if (event->Name == protocol::SnapshotEvent::Name) {
                const auto snapshot = protocol::SnapshotEvent::Decode(event->Body).Document;
                // A listener can learn the room's id before the owner's SetDocument has taken
                // effect. Its first snapshot then shows no document and has no version to count.
                if (snapshot.Exists) {
                    OnVersion(snapshot.Version);
                }
            }
            return;
        }
        auto* response = std::get_if<protocol::Response>(&frame);
        if (response == nullptr) {
            return Fail();
        }
        const auto id = response->Id.to_number<std::int64_t>();
        const std::string op = pendingOp_[id];
        pendingOp_.erase(id);
        // After a refusal this connection asks for nothing more. An owner whose update is refused
        // also keeps inFlight_ set, so ScheduleCommit goes on ticking but never commits again.
        if (response->Error) {
            std::cerr << "valskarn-load: " << op << " refused: " << response->Error->CodeName()
                      << ": " << response->Error->what() << "\n";
            return Fail();
        }
        const auto& result = response->Result;
        if (op == protocol::Hello::Op) {
            // The process id sets apart runs against the same running servers, and the index sets
            // apart the connections of one run.
            Request(protocol::SignIn{"load-installation-" + std::to_string(index_) + "-" +
                                     std::to_string(getpid())});
        } else if (op == protocol::SignIn::Op) {
            userId_ = protocol::SignInResult::Decode(protocol::AsMap(result, "sign-in")).UserId;
            if (owner_) {
                // A room is created only under an id the server issued to its owner.
                using Function = protocol::fn::GenerateRoomId;
                Request(protocol::CallFunction{std::string(Function::Name),
                                               Function::Arguments{}.Encode()});
            } else {
                ListenOnceTheRoomIsNamed();
            }
        } else if (op == protocol::CallFunction::Op) {
            const auto data = protocol::FunctionResult::Decode(protocol::AsMap(result, "call"));
            roomId_ = protocol::fn::GenerateRoomId::Result::Decode(data.Data).RoomId;
            {
                std::lock_guard lock(room_.mutex);
                room_.id = roomId_;
            }
            Request(protocol::SetDocument{RoomCollection(), roomId_, NewRoom()});
        } else if (op == protocol::SetDocument::Op) {
            Listen();
        } else if (op == protocol::ListenDocument::Op) {
            // Ready means that the server has accepted the listen. The owner's timer starts here,
            // but nothing is committed until Run sets the committing flag.
            ++totals_.ready;
            if (owner_) {
                ScheduleCommit();
            }
        } else if (op == protocol::UpdateDocument::Op) {
            ++totals_.commits;
            inFlight_ = false;
        }
    }

    void Listen() {
        const protocol::ListenDocument listen{1, RoomCollection(), roomId_};
        Request(listen, protocol::WithSub(listen.Encode(), listen.Sub));
    }

    // A listener learns its room's id from the owner's generateRoomId reply.
    void ListenOnceTheRoomIsNamed() {
        {
            std::lock_guard lock(room_.mutex);
            roomId_ = room_.id;
        }
        if (!roomId_.empty()) {
            return Listen();
        }
        // Looks again every 10 ms until the owner has stored the id. The timer is free for this,
        // because ScheduleCommit, its other user, runs for owners only.
        ticker_.expires_after(std::chrono::milliseconds(10));
        ticker_.async_wait([self = shared_from_this()](const beast::error_code& error) {
            if (!error && !self->stopped_) {
                self->ListenOnceTheRoomIsNamed();
            }
        });
    }

    json::object NewRoom() {
        player_ = valskarn::model::Player{"LOAD", userId_, true, true};
        valskarn::model::Room room;
        room.RoomId = roomId_;
        room.RoomOwner = player_;
        room.Players = std::vector{player_};
        room.CreatedAt = 1;
        room.Version = valskarn::model::Constants::VERSION;
        room.Options["Public"] = false;
        return valskarn::model::ToJson(room).as_object();
    }

    void OnVersion(std::int64_t version) {
        // The owner listens after its SetDocument was accepted, so the first version it sees is
        // that of the room before any commit. Commit counts on from there: with a first version of
        // 1, its commits are expected as versions 2, 3 and so on.
        if (owner_ && baseVersion_ == 0) {
            baseVersion_ = version;
        }
        std::lock_guard lock(room_.mutex);
        auto found = room_.pending.find(version);
        if (found == room_.pending.end()) {
            return;
        }
        // The listener that completes the count is the last one, so the time since Commit is the
        // fan-out to the whole room. Of 4 listeners, the fourth call records it. The totals lock
        // is taken inside the room's lock; code that needs both must keep that order.
        if (++found->second.second == room_.listeners) {
            const std::chrono::duration<double, std::milli> took =
                Clock::now() - found->second.first;
            room_.pending.erase(found);
            std::lock_guard totals(totals_.mutex);
            totals_.latenciesMs.push_back(took.count());
        }
    }

    void ScheduleCommit() {
        // The next wait starts when the last one has been handled, and a tick is skipped while a
        // commit is unanswered. The rate is therefore an upper bound: at 4 per second a tick comes
        // every 250 ms at the earliest, and a reply that takes 300 ms costs one tick.
        ticker_.expires_after(interval_);
        ticker_.async_wait([self = shared_from_this()](const beast::error_code& error) {
            if (error || self->stopped_) {
                return;
            }
            if (self->totals_.committing && !self->inFlight_ && self->baseVersion_ > 0) {
                self->Commit();
            }
            self->ScheduleCommit();
        });
    }

    // A move the rules allow the owner: its own ready flag, kept equal in RoomOwner.
    void Commit() {
        inFlight_ = true;
        player_.IsReady = !player_.IsReady;
        const auto entry = valskarn::model::ToJson(player_);
        {
            // The entry has to exist before the request goes out, since the snapshot can arrive on
            // another connection's thread before the owner gets its reply. Added later, it would
            // miss that listener and never reach the full count. The clock also starts here, so
            // encoding and queueing are part of the latency.
            std::lock_guard lock(room_.mutex);
            room_.pending[baseVersion_ + ++committed_] = {Clock::now(), 0};
        }
        namespace paths = valskarn::model::paths;
        Request(protocol::UpdateDocument{RoomCollection(),
                                         roomId_,
                                         {{std::string(paths::Players), json::array{entry}},
                                          {std::string(paths::RoomOwner), entry}}});
    }

    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer ticker_;
    int index_;
    bool owner_;
    std::string roomId_;
    RoomState& room_;
    Totals& totals_;
    Clock::duration interval_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::string current_;
    bool writing_ = false;
    bool failed_ = false;
    bool stopped_ = false;
    bool inFlight_ = false;
    std::int64_t nextId_ = 0;
    std::map<std::int64_t, std::string> pendingOp_;
    std::string userId_;
    valskarn::model::Player player_;
    std::int64_t baseVersion_ = 0;
    std::int64_t committed_ = 0;
};

// One line on stderr rewritten in place, on a terminal only: a log or a pipe gets the report.
class Progress {
public:
    Progress() : shown_(isatty(STDERR_FILENO) != 0) {}
    // Wipes the line when Run ends, by an exception too, so that the error message main prints
    // starts on an empty line.
    ~Progress() { Show(""); }
    void Show(const std::string& text) {
        if (shown_) {
            std::cerr << "\r\033[K" << text << std::flush;
        }
    }

private:
    bool shown_;
};

int Run(const LoadOptions& options) {
    Progress progress;
    valskarn::launch::RaiseOpenFileLimit();
    // With running servers given, their memory is not this run's to measure (-1 below).
    std::optional<Server> server;
    auto servers = options.Servers;
    if (servers.empty()) {
        server.emplace(options);
        servers = {{"127.0.0.1", server->Port()}};
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto resident = [&] { return server ? ResidentKiB(server->Pid()) : -1L; };
    const long baseKiB = resident();

    asio::io_context ioc;
    // Keeps ioc.run() from returning while there is nothing to do yet; the client threads start
    // before the first connection does.
    auto work = asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < options.ClientThreads; ++i) {
        threads.emplace_back([&] { ioc.run(); });
    }
    // Rounds up, so the last room may be smaller: 10 connections at 4 per room make 3 rooms with
    // 4, 4 and 2 listeners. The owner is the first connection of its room and counts as a listener
    // as well.
    const int roomCount = (options.Connections + options.PerRoom - 1) / options.PerRoom;
    std::deque<RoomState> rooms(static_cast<std::size_t>(roomCount));
    Totals totals;
    std::vector<std::shared_ptr<LoadConnection>> connections;
    for (int i = 0; i < options.Connections; ++i) {
        const int room = i / options.PerRoom;
        auto& state = rooms[static_cast<std::size_t>(room)];
        ++state.listeners;
        connections.push_back(std::make_shared<LoadConnection>(ioc, i, i % options.PerRoom == 0,
                                                               state, totals, options));
    }
    const auto setupStart = Clock::now();
    // Owners first, so that their rooms exist before the listeners arrive.
    for (int i = 0; i < options.Connections; ++i) {
        connections[static_cast<std::size_t>(i)]->Start(servers, static_cast<std::size_t>(i));
        if (i % 100 == 99) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Ends when each connection has either its listen accepted or a failure counted, or after 60
    // seconds. Connections still on their way then are not waited for, and the run goes on with
    // those that are up.
    for (int tick = 0; totals.ready + totals.failed < options.Connections &&
                       Clock::now() - setupStart < std::chrono::seconds(60);
         ++tick) {
        if (tick % 10 == 0) {
            progress.Show("connecting " + std::to_string(totals.ready.load()) + "/" +
                          std::to_string(options.Connections) + " (failed " +
                          std::to_string(totals.failed.load()) + ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::chrono::duration<double> setup = Clock::now() - setupStart;
    const long heldKiB = resident();
    const int held = totals.open.load();

    totals.committing = true;
    const auto runStart = Clock::now();
    const auto runEnd = runStart + std::chrono::seconds(options.Seconds);
    for (auto now = runStart; now < runEnd; now = Clock::now()) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(now - runStart).count();
        progress.Show("committing " + std::to_string(seconds) + "/" +
                      std::to_string(options.Seconds) + " s, " +
                      std::to_string(totals.commits.load()) + " commits");
        std::this_thread::sleep_until(std::min(runEnd, now + std::chrono::milliseconds(250)));
    }
    progress.Show("");
    totals.committing = false;
    const std::chrono::duration<double> ran = Clock::now() - runStart;
    const long commits = totals.commits.load();
    // Gives the last commits time to reach their listeners. The commit count was read before this
    // pause while latencies are still being added, so the two numbers in the report need not
    // match.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long loadedKiB = resident();

    for (auto& connection : connections) {
        connection->Stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // By now the connections have had half a second to close. Dropping the guard and stopping the
    // context makes run() return even if some have not, and after the joins no handler touches
    // rooms or totals any more.
    work.reset();
    ioc.stop();
    for (auto& thread : threads) {
        thread.join();
    }
    const int exitCode = server ? server->Stop() : 0;

    std::vector<double> latencies;
    {
        std::lock_guard lock(totals.mutex);
        latencies = totals.latenciesMs;
    }
    std::printf("connections requested      %d (%d per room, %d rooms)\n", options.Connections,
                options.PerRoom, roomCount);
    std::printf("connections held           %d (failed %d), set up in %.1f s\n", held,
                totals.failed.load(), setup.count());
    if (server) {
        std::printf("storage                    %s\n", options.InMemory ? "memory" : "SQLite file");
    } else {
        std::printf("servers                    %zu running, given\n", servers.size());
    }
    std::printf("commits                    %ld in %.1f s = %.0f commits/s\n", commits, ran.count(),
                static_cast<double>(commits) / ran.count());
    std::printf("fan-out to last listener   median %.2f ms, p99 %.2f ms (%zu commits measured)\n",
                Percentile(latencies, 0.5), Percentile(latencies, 0.99), latencies.size());
    if (server) {
        std::printf(
            "server resident memory     %ld KiB idle, %ld KiB holding, %ld KiB after load\n",
            baseKiB, heldKiB, loadedKiB);
    }
    // The growth from idle to holding, shared among the open connections: from 20000 to 120000 KiB
    // with 2000 held gives 50 KiB each.
    if (server && held > 0) {
        std::printf("per connection             %.1f KiB\n",
                    static_cast<double>(heldKiB - baseKiB) / held);
    }
    if (server) {
        std::printf("server exit code on SIGTERM %d\n", exitCode);
    }
    // Fails the run when a single connection failed, or when the server started here did not exit
    // with 0.
    return totals.failed > 0 || exitCode != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    LoadOptions options;
    // Looks beside this program: "build/valskarn-load" gives "build/valskarn-server". Called by
    // its bare name, it yields just "valskarn-server".
    options.ServerBinary =
        (std::filesystem::path(argv[0]).parent_path() / "valskarn-server").string();
    CLI::App app{"valskarn-load: a bounded loopback load run against a valskarn-server it starts"};
    app.add_option("--server-binary", options.ServerBinary, "The valskarn-server to start");
    app.add_option("--connections", options.Connections, "Connections to hold")
        ->check(CLI::Range(1, 20000));
    app.add_option("--per-room", options.PerRoom, "Connections listening to each room document")
        ->check(CLI::Range(1, 10));
    app.add_option("--seconds", options.Seconds, "How long the owners commit")
        ->check(CLI::Range(1, 120));
    app.add_option("--rate", options.CommitsPerRoomPerSecond, "Commits per room per second")
        ->check(CLI::Range(0.1, 100.0));
    app.add_option("--client-threads", options.ClientThreads, "Threads of the load clients");
    app.add_option("--server-threads", options.ServerThreads, "Threads of the server");
    app.add_flag("--memory", options.InMemory, "Run the server without its database file");
    std::string serverList;
    app.add_option("--server", serverList,
                   "Load these running servers instead of starting one: comma-separated "
                   "ws://127.0.0.1:port addresses (nodes, or a balancer), spread over");
    valskarn::AddVersionFlag(app, "valskarn-load");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return valskarn::UsageExit(app, error);
    }
    try {
        // With no list given, Servers stays empty, which is what makes Run start a server of its
        // own.
        if (!serverList.empty()) {
            for (const auto& url : valskarn::platform::client::SplitAddressList(serverList)) {
                options.Servers.push_back(LoopbackServer(url));
            }
        }
        return Run(options);
    } catch (const std::exception& error) {
        std::cerr << "valskarn-load: " << error.what() << "\n";
        return 1;
    }
}
