// peers_bench: the same room workloads against valskarn-server and against the stores a
// developer would otherwise pick (Redis with WATCH/MULTI/EXEC and PUBLISH, PostgreSQL with a
// versioned UPDATE and NOTIFY), all durable and on loopback, interleaved round by round; prints
// one table with ratios. bench/peers/run.sh starts the peers and runs this.

#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <sys/select.h>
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/FieldPaths.hpp"
#include "model/Room.hpp"
#include "model/RoomJson.hpp"
#include "protocol/Frames.hpp"
#include "protocol/Messages.hpp"
#include "support/BenchClient.hpp"
#include "tools/launch/ProcessFigures.hpp"
#include "tools/launch/ServerChild.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string RoomCollection() {
    return std::string(valskarn::model::paths::RoomCollection);
}

struct BenchOptions {
    std::string ServerBinary;
    // Another valskarn-server build (an earlier commit's, say), run as one more side.
    std::string BaselineBinary;
    bool FanOutOnly = false;
    // Our servers keep nothing on disk: what the fan-out costs without the sync.
    bool InMemory = false;
    int RedisPort = 0;
    int PostgresPort = 0;
    std::string PostgresSocketDir;
    int Rounds = 3;
    double Seconds = 3;
    int FanOutCommits = 1000;
    int IdleConnections = 500;
    int ServerThreads = 0;  // 0: the server's default
};

// What one read of a document gave: its version and data.
struct Read {
    std::int64_t Version = 0;
    json::object Data;
};

// The move every side makes: the owner's ready flag flipped, in both places a room keeps it.
json::object Moved(json::object data) {
    auto owner = data.at("RoomOwner").as_object();
    owner["IsReady"] = !owner.at("IsReady").as_bool();
    data["RoomOwner"] = owner;
    data["Players"] = json::array{owner};
    return data;
}

// One connection that reads and commits one document optimistically.
class Writer {
public:
    virtual ~Writer() = default;
    virtual Read Get() = 0;
    // True when committed; false when the version read moved on meanwhile.
    virtual bool Commit(const Read& read) = 0;
};

// One connection that hears every committed version of one document.
class Listener {
public:
    virtual ~Listener() = default;
    virtual std::int64_t NextVersion() = 0;
};

class Side {
public:
    virtual ~Side() = default;
    virtual std::string Name() const = 0;
    // A fresh document for a run; returns its key.
    virtual std::string Create(int index) = 0;
    virtual std::unique_ptr<Writer> MakeWriter(const std::string& key) = 0;
    virtual std::unique_ptr<Listener> MakeListener(const std::string& key) = 0;
    // A connection that only stays open (connected, upgraded, greeted).
    virtual std::shared_ptr<void> MakeIdle() = 0;
    // The processes serving this side, for CPU and memory.
    virtual std::vector<pid_t> Pids() const = 0;
};

// --- valskarn-server

using valskarn::bench::Socket;

class OurWriter : public Writer {
public:
    OurWriter(std::uint16_t port, const std::string& credential, std::string roomId)
        : socket_(port), roomId_(std::move(roomId)) {
        socket_.Call(valskarn::protocol::SignIn{credential});
    }
    Read Get() override {
        namespace protocol = valskarn::protocol;
        auto snapshot = protocol::Snapshot::Decode(protocol::AsMap(
            socket_.Call(protocol::GetDocument{RoomCollection(), roomId_}), "read"));
        return {snapshot.Version, std::move(snapshot.Data)};
    }
    bool Commit(const Read& read) override {
        namespace protocol = valskarn::protocol;
        namespace paths = valskarn::model::paths;
        const auto data = Moved(read.Data);
        protocol::Commit commit;
        commit.Reads.push_back({RoomCollection(), roomId_, read.Version});
        protocol::DocumentWrite write;
        write.Collection = RoomCollection();
        write.Id = roomId_;
        write.IsSet = false;
        for (const auto field : {paths::Players, paths::RoomOwner}) {
            write.Fields.push_back({std::string(field), data.at(field), false, 0});
        }
        commit.Writes.push_back(std::move(write));
        return protocol::Committed::Decode(protocol::AsMap(socket_.Call(commit), "commit"))
            .IsCommitted;
    }

private:
    Socket socket_;
    std::string roomId_;
};

class OurListener : public Listener {
public:
    OurListener(std::uint16_t port, const std::string& credential, const std::string& roomId)
        : socket_(port) {
        socket_.Call(valskarn::protocol::SignIn{credential});
        socket_.Listen({1, RoomCollection(), roomId});
    }
    std::int64_t NextVersion() override {
        return socket_.NextSnapshot(std::chrono::seconds(10)).value().Version;
    }

private:
    Socket socket_;
};

class Ours : public Side {
public:
    Ours(const BenchOptions& options, const std::string& binary, std::string name)
        : name_(std::move(name)),
          dir_(std::filesystem::temp_directory_path() /
               ("valskarn-peers-" + std::to_string(::getpid()) + "-" + name_)),
          child_(Start(options, binary, dir_)) {}
    ~Ours() override {
        child_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Name() const override { return name_; }
    std::string Create(int index) override {
        const auto credential = CredentialOf(index);
        Socket owner(child_->Port());
        const auto roomId = valskarn::bench::CreateBenchRoom(owner, credential);
        std::lock_guard lock(mutex_);
        credentials_[roomId] = credential;
        return roomId;
    }
    std::unique_ptr<Writer> MakeWriter(const std::string& key) override {
        return std::make_unique<OurWriter>(child_->Port(), CredentialFor(key), key);
    }
    std::unique_ptr<Listener> MakeListener(const std::string& key) override {
        return std::make_unique<OurListener>(child_->Port(), CredentialFor(key), key);
    }
    std::shared_ptr<void> MakeIdle() override { return std::make_shared<Socket>(child_->Port()); }
    std::vector<pid_t> Pids() const override { return {child_->Pid()}; }

private:
    static std::unique_ptr<valskarn::launch::ServerChild> Start(const BenchOptions& options,
                                                                const std::string& binary,
                                                                const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        std::vector<std::string> args{
            "--max-connections", std::to_string(options.IdleConnections + 200),
            // The writers of a run all act as one room's owner, far faster than any player.
            "--write-budget-per-second", "1000000", "--write-budget-burst", "1000000",
            "--rate-limit", "1000000", "--rate-burst", "1000000"};
        if (options.ServerThreads > 0) {
            args.insert(args.end(), {"--threads", std::to_string(options.ServerThreads)});
        }
        return std::make_unique<valskarn::launch::ServerChild>(valskarn::launch::ServerChildOptions{
            .Binary = binary,
            .DataDir = options.InMemory ? ":memory:" : (dir / "data").string(),
            .ExtraArgs = std::move(args),
            .LogFile = (dir / "server.log").string()});
    }
    std::string CredentialOf(int index) const {
        return "peers-bench-owner-" + std::to_string(::getpid()) + "-" + std::to_string(index) +
               "-" + std::to_string(++runs_);
    }
    std::string CredentialFor(const std::string& key) {
        std::lock_guard lock(mutex_);
        return credentials_.at(key);
    }

    std::string name_;
    std::filesystem::path dir_;
    std::unique_ptr<valskarn::launch::ServerChild> child_;
    mutable std::atomic<int> runs_{0};
    std::mutex mutex_;
    std::map<std::string, std::string> credentials_;
};

// --- Redis

class RedisConnection {
public:
    explicit RedisConnection(int port) : context_(redisConnect("127.0.0.1", port)) {
        if (context_ == nullptr || context_->err) {
            throw std::runtime_error("cannot connect to Redis on port " + std::to_string(port));
        }
    }
    ~RedisConnection() { redisFree(context_); }
    using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;
    Reply Command(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const auto& arg : args) {
            argv.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        auto* reply = static_cast<redisReply*>(
            redisCommandArgv(context_, static_cast<int>(args.size()), argv.data(), lengths.data()));
        return Check(reply);
    }
    Reply NextReply() {
        void* reply = nullptr;
        if (redisGetReply(context_, &reply) != REDIS_OK) {
            throw std::runtime_error("Redis connection failed");
        }
        return Check(static_cast<redisReply*>(reply));
    }

private:
    Reply Check(redisReply* reply) {
        if (reply == nullptr) {
            throw std::runtime_error(std::string("Redis: ") + context_->errstr);
        }
        if (reply->type == REDIS_REPLY_ERROR) {
            const std::string message(reply->str, reply->len);
            freeReplyObject(reply);
            throw std::runtime_error("Redis: " + message);
        }
        return Reply(reply, &freeReplyObject);
    }
    redisContext* context_;
};

json::object StoredText(std::int64_t version, const json::object& data) {
    return json::object{{"version", version}, {"data", data}};
}

Read ParseStored(const std::string& text) {
    const auto stored = json::parse(text).as_object();
    return {stored.at("version").to_number<std::int64_t>(), stored.at("data").as_object()};
}

class RedisWriter : public Writer {
public:
    RedisWriter(int port, std::string key) : redis_(port), key_(std::move(key)) {}
    Read Get() override {
        redis_.Command({"WATCH", key_});
        auto reply = redis_.Command({"GET", key_});
        return ParseStored(std::string(reply->str, reply->len));
    }
    bool Commit(const Read& read) override {
        const auto text = json::serialize(StoredText(read.Version + 1, Moved(read.Data)));
        redis_.Command({"MULTI"});
        redis_.Command({"SET", key_, text});
        redis_.Command({"PUBLISH", key_, text});
        auto reply = redis_.Command({"EXEC"});
        return reply->type != REDIS_REPLY_NIL;
    }

private:
    RedisConnection redis_;
    std::string key_;
};

class RedisListener : public Listener {
public:
    RedisListener(int port, const std::string& key) : redis_(port) {
        redis_.Command({"SUBSCRIBE", key});
    }
    std::int64_t NextVersion() override {
        auto reply = redis_.NextReply();
        const auto* payload = reply->element[2];
        return ParseStored(std::string(payload->str, payload->len)).Version;
    }

private:
    RedisConnection redis_;
};

std::vector<pid_t> PidsListening(int port);

class Redis : public Side {
public:
    Redis(int port, json::object room) : port_(port), room_(std::move(room)) {}
    std::string Name() const override { return "Redis"; }
    std::string Create(int index) override {
        const auto key = "room:" + std::to_string(::getpid()) + ":" + std::to_string(index) + ":" +
                         std::to_string(++runs_);
        RedisConnection(port_).Command({"SET", key, json::serialize(StoredText(1, room_))});
        return key;
    }
    std::unique_ptr<Writer> MakeWriter(const std::string& key) override {
        return std::make_unique<RedisWriter>(port_, key);
    }
    std::unique_ptr<Listener> MakeListener(const std::string& key) override {
        return std::make_unique<RedisListener>(port_, key);
    }
    std::shared_ptr<void> MakeIdle() override {
        auto connection = std::make_shared<RedisConnection>(port_);
        connection->Command({"PING"});
        return connection;
    }
    std::vector<pid_t> Pids() const override { return PidsListening(port_); }

private:
    int port_;
    json::object room_;
    std::atomic<int> runs_{0};
};

// --- PostgreSQL

class PostgresConnection {
public:
    PostgresConnection(const std::string& socketDir, int port) {
        const auto info = "host=" + socketDir + " port=" + std::to_string(port) +
                          " dbname=postgres user=postgres";
        connection_ = PQconnectdb(info.c_str());
        if (PQstatus(connection_) != CONNECTION_OK) {
            const std::string message = PQerrorMessage(connection_);
            PQfinish(connection_);
            throw std::runtime_error("cannot connect to PostgreSQL: " + message);
        }
    }
    ~PostgresConnection() { PQfinish(connection_); }
    // The rows affected, or the rows returned.
    using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;
    Result Exec(const std::string& sql, const std::vector<std::string>& params = {}) {
        std::vector<const char*> values;
        for (const auto& param : params) {
            values.push_back(param.c_str());
        }
        Result result(PQexecParams(connection_, sql.c_str(), static_cast<int>(values.size()),
                                   nullptr, values.data(), nullptr, nullptr, 0),
                      &PQclear);
        const auto status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            throw std::runtime_error("PostgreSQL: " + std::string(PQerrorMessage(connection_)));
        }
        return result;
    }
    PGconn* Raw() { return connection_; }

private:
    PGconn* connection_ = nullptr;
};

class PostgresWriter : public Writer {
public:
    PostgresWriter(const std::string& socketDir, int port, std::string key)
        : db_(socketDir, port), key_(std::move(key)) {}
    Read Get() override {
        auto result = db_.Exec("SELECT version, data FROM docs WHERE id = $1", {key_});
        return {std::stoll(PQgetvalue(result.get(), 0, 0)),
                json::parse(PQgetvalue(result.get(), 0, 1)).as_object()};
    }
    bool Commit(const Read& read) override {
        const auto data = Moved(read.Data);
        const auto text = json::serialize(data);
        db_.Exec("BEGIN");
        auto updated = db_.Exec(
            "UPDATE docs SET version = version + 1, data = $2 WHERE id = $1 AND version = $3",
            {key_, text, std::to_string(read.Version)});
        if (std::string(PQcmdTuples(updated.get())) != "1") {
            db_.Exec("ROLLBACK");
            return false;
        }
        db_.Exec("SELECT pg_notify($1, $2)",
                 {key_, json::serialize(StoredText(read.Version + 1, data))});
        db_.Exec("COMMIT");
        return true;
    }

private:
    PostgresConnection db_;
    std::string key_;
};

class PostgresListener : public Listener {
public:
    PostgresListener(const std::string& socketDir, int port, const std::string& key)
        : db_(socketDir, port) {
        db_.Exec("LISTEN \"" + key + "\"");
    }
    std::int64_t NextVersion() override {
        for (;;) {
            PQconsumeInput(db_.Raw());
            if (auto* note = PQnotifies(db_.Raw())) {
                const auto version = ParseStored(note->extra).Version;
                PQfreemem(note);
                return version;
            }
            const int fd = PQsocket(db_.Raw());
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(fd, &readable);
            if (select(fd + 1, &readable, nullptr, nullptr, nullptr) < 0) {
                throw std::runtime_error("select failed");
            }
        }
    }

private:
    PostgresConnection db_;
};

class Postgres : public Side {
public:
    Postgres(std::string socketDir, int port, json::object room)
        : socketDir_(std::move(socketDir)), port_(port), room_(std::move(room)) {
        PostgresConnection(socketDir_, port_)
            .Exec(
                "CREATE TABLE IF NOT EXISTS docs (id TEXT PRIMARY KEY, version BIGINT NOT NULL, "
                "data TEXT NOT NULL)");
    }
    std::string Name() const override { return "PostgreSQL"; }
    std::string Create(int index) override {
        const auto key = "room_" + std::to_string(::getpid()) + "_" + std::to_string(index) + "_" +
                         std::to_string(++runs_);
        PostgresConnection(socketDir_, port_)
            .Exec("INSERT INTO docs (id, version, data) VALUES ($1, 1, $2)",
                  {key, json::serialize(room_)});
        return key;
    }
    std::unique_ptr<Writer> MakeWriter(const std::string& key) override {
        return std::make_unique<PostgresWriter>(socketDir_, port_, key);
    }
    std::unique_ptr<Listener> MakeListener(const std::string& key) override {
        return std::make_unique<PostgresListener>(socketDir_, port_, key);
    }
    std::shared_ptr<void> MakeIdle() override {
        return std::make_shared<PostgresConnection>(socketDir_, port_);
    }
    std::vector<pid_t> Pids() const override { return PidsListening(port_); }

private:
    std::string socketDir_;
    int port_;
    json::object room_;
    std::atomic<int> runs_{0};
};

// --- process figures

// The process listening on `port` and all its children: a peer's server processes.
std::vector<pid_t> PidsListening(int port) {
    const auto lookup = "ss -Hltnp 'sport = :" + std::to_string(port) + "'";
    std::unique_ptr<FILE, decltype(&pclose)> out(popen(lookup.c_str(), "r"), &pclose);
    char line[1024];
    pid_t root = -1;
    while (out && fgets(line, sizeof line, out.get())) {
        const std::string text(line);
        const auto at = text.find("pid=");
        if (at != std::string::npos) {
            root = std::stoi(text.substr(at + 4));
        }
    }
    std::vector<pid_t> pids;
    if (root < 0) {
        return pids;
    }
    pids.push_back(root);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) {
            continue;
        }
        const auto close = text.rfind(')');
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == root) {
            pids.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return pids;
}

// User and system CPU of the processes, in seconds.
double CpuSeconds(const std::vector<pid_t>& pids) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double total = 0;
    for (auto pid : pids) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) {
            continue;
        }
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) {
            fields >> skip;
        }
        double user = 0, system = 0;
        fields >> user >> system;
        total += (user + system) / tick;
    }
    return total;
}

// The proportional set size (shared pages split among their processes), so that a peer of
// many processes is not counted once per process for the memory they share.
double ProportionalKiB(const std::vector<pid_t>& pids) {
    double total = 0;
    for (auto pid : pids) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string name;
        double kib = 0;
        std::string unit;
        while (rollup >> name) {
            if (name == "Pss:") {
                rollup >> kib >> unit;
                total += kib;
                break;
            }
            rollup.ignore(1 << 20, '\n');
        }
    }
    return total;
}

// --- workloads

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

struct FanOut {
    double P50Ms = 0;
    double P99Ms = 0;
};

// One writer at 200 commits/s, ten listeners: from sending a commit to each listener hearing it.
FanOut RunFanOut(Side& side, int commits) {
    const auto key = side.Create(0);
    auto writer = side.MakeWriter(key);
    std::vector<std::unique_ptr<Listener>> listeners;
    for (int i = 0; i < 10; ++i) {
        listeners.push_back(side.MakeListener(key));
    }
    const auto first = writer->Get().Version;
    const auto last = first + commits;
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(commits) + 1);
    std::vector<std::vector<Clock::time_point>> heard(listeners.size(),
                                                      std::vector<Clock::time_point>(sent.size()));
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        threads.emplace_back([&, i] {
            ++started;
            for (;;) {
                const auto version = listeners[i]->NextVersion();
                const auto at = Clock::now();
                if (version > first && version <= last) {
                    heard[i][static_cast<std::size_t>(version - first)] = at;
                }
                if (version >= last) {
                    return;
                }
            }
        });
    }
    while (started < static_cast<int>(listeners.size())) {
        std::this_thread::yield();
    }
    auto next = Clock::now();
    for (int n = 1; n <= commits; ++n) {
        next += std::chrono::microseconds(5000);
        std::this_thread::sleep_until(next);
        const auto read = writer->Get();
        sent[static_cast<std::size_t>(read.Version - first + 1)] = Clock::now();
        if (!writer->Commit(read)) {
            throw std::runtime_error(side.Name() + ": a lone writer lost a race");
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<double> latencies;
    for (const auto& times : heard) {
        for (std::size_t v = 1; v < sent.size(); ++v) {
            latencies.push_back(
                std::chrono::duration<double, std::milli>(times[v] - sent[v]).count());
        }
    }
    return {Percentile(latencies, 0.5), Percentile(latencies, 0.99)};
}

struct Throughput {
    double CommitsPerSecond = 0;
    double CpuMicrosPerCommit = 0;
    double AttemptsPerCommit = 0;
};

// `writers` connections, `documents` of them (writers share them round robin), committing
// read-modify-write moves as fast as they can for `seconds`.
Throughput RunWriters(Side& side, int writers, int documents, double seconds) {
    std::vector<std::string> keys;
    for (int d = 0; d < documents; ++d) {
        keys.push_back(side.Create(d));
    }
    std::vector<std::unique_ptr<Writer>> connections;
    for (int w = 0; w < writers; ++w) {
        connections.push_back(side.MakeWriter(keys[static_cast<std::size_t>(w % documents)]));
    }
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> commits{0}, attempts{0};
    std::vector<std::thread> threads;
    for (auto& connection : connections) {
        threads.emplace_back([&, writer = connection.get()] {
            while (!go) {
                std::this_thread::yield();
            }
            while (!stop) {
                ++attempts;
                if (writer->Commit(writer->Get())) {
                    ++commits;
                }
            }
        });
    }
    const auto pids = side.Pids();
    const auto cpuBefore = CpuSeconds(pids);
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    const auto cpu = CpuSeconds(pids) - cpuBefore;
    const auto done = static_cast<double>(commits.load());
    return {done / took.count(), cpu * 1e6 / std::max(done, 1.0),
            static_cast<double>(attempts.load()) / std::max(done, 1.0)};
}

double RunIdle(Side& side, int connections) {
    const auto before = ProportionalKiB(side.Pids());
    std::vector<std::shared_ptr<void>> held;
    for (int i = 0; i < connections; ++i) {
        held.push_back(side.MakeIdle());
    }
    // A peer may start a process per connection: counted afresh.
    const auto after = ProportionalKiB(side.Pids());
    return (after - before) / connections;
}

// --- the table

struct Cell {
    std::vector<double> runs;
    double Median() const { return Percentile(runs, 0.5); }
    std::string Range(int decimals) const {
        if (runs.empty()) {
            return "-";
        }
        char text[64];
        const auto [low, high] = std::minmax_element(runs.begin(), runs.end());
        std::snprintf(text, sizeof text, "%.*f–%.*f", decimals, *low, decimals, *high);
        return text;
    }
};

struct Row {
    std::string Name;
    int Decimals;
    bool HigherIsBetter;
    std::vector<Cell> Sides;
};

int Run(const BenchOptions& options) {
    valskarn::launch::RaiseOpenFileLimit();
    std::vector<std::unique_ptr<Side>> sides;
    sides.push_back(std::make_unique<Ours>(options, options.ServerBinary, "valskarn-server"));
    // The peers hold the same document our server made for its first room.
    json::object room;
    {
        auto& ours = *sides.front();
        const auto key = ours.Create(0);
        room = ours.MakeWriter(key)->Get().Data;
    }
    sides.push_back(std::make_unique<Redis>(options.RedisPort, room));
    sides.push_back(
        std::make_unique<Postgres>(options.PostgresSocketDir, options.PostgresPort, room));
    if (!options.BaselineBinary.empty()) {
        sides.push_back(std::make_unique<Ours>(options, options.BaselineBinary, "baseline"));
    }
    std::printf("document: %zu bytes of JSON; %d rounds, sides interleaved in each\n",
                json::serialize(room).size(), options.Rounds);

    std::vector<Row> rows{
        {"commit → each of 10 listeners at 200 commits/s, p50 (ms)", 2, false, {}},
        {"commit → each of 10 listeners at 200 commits/s, p99 (ms)", 2, false, {}},
        {"8 writers on one document, commits/s", 0, true, {}},
        {"attempts per commit, 8 writers on one document", 2, false, {}},
        {"64 writers, each its own document, commits/s", 0, true, {}},
        {"server CPU per commit, 64 writers (µs)", 0, false, {}},
        {"resident memory per idle connection (KiB)", 1, false, {}},
    };
    for (auto& row : rows) {
        row.Sides.resize(sides.size());
    }
    for (int round = 0; round < options.Rounds; ++round) {
        for (std::size_t s = 0; s < sides.size(); ++s) {
            auto& side = *sides[(s + static_cast<std::size_t>(round)) % sides.size()];
            const auto index = (s + static_cast<std::size_t>(round)) % sides.size();
            std::fprintf(stderr, "round %d: %s\n", round + 1, side.Name().c_str());
            const auto fanOut = RunFanOut(side, options.FanOutCommits);
            rows[0].Sides[index].runs.push_back(fanOut.P50Ms);
            rows[1].Sides[index].runs.push_back(fanOut.P99Ms);
            if (options.FanOutOnly) {
                continue;
            }
            const auto one = RunWriters(side, 8, 1, options.Seconds);
            rows[2].Sides[index].runs.push_back(one.CommitsPerSecond);
            rows[3].Sides[index].runs.push_back(one.AttemptsPerCommit);
            const auto many = RunWriters(side, 64, 64, options.Seconds);
            rows[4].Sides[index].runs.push_back(many.CommitsPerSecond);
            rows[5].Sides[index].runs.push_back(many.CpuMicrosPerCommit);
            if (round == 0) {
                rows[6].Sides[index].runs.push_back(RunIdle(side, options.IdleConnections));
            }
        }
    }
    const bool baseline = !options.BaselineBinary.empty();
    std::printf(
        "\n| workload | ours | Redis | PostgreSQL |%s ours vs Redis | ours vs PostgreSQL |%s\n",
        baseline ? " baseline |" : "", baseline ? " ours vs baseline |" : "");
    std::printf("|---|---|---|---|---|---|%s\n", baseline ? "---|---|" : "");
    for (const auto& row : rows) {
        if (row.Sides.front().runs.empty()) {
            continue;
        }
        std::printf("| %s |", row.Name.c_str());
        for (const auto& cell : row.Sides) {
            std::printf(" %s |", cell.Range(row.Decimals).c_str());
        }
        for (std::size_t peer = 1; peer < row.Sides.size(); ++peer) {
            const auto ours = row.Sides[0].Median();
            const auto theirs = row.Sides[peer].Median();
            // A ratio above 1 is ours doing better, whichever way the figure points.
            const auto ratio = row.HigherIsBetter ? ours / theirs : theirs / ours;
            std::printf(" %.2f× |", ratio);
        }
        std::printf("\n");
    }
    std::printf(
        "\nRanges are over the rounds; ratios (above 1: ours better) are of the medians.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    CLI::App app{"peers_bench: valskarn-server against Redis and PostgreSQL on loopback"};
    app.add_option("--server-binary", options.ServerBinary, "The valskarn-server to start")
        ->required();
    app.add_option("--redis-port", options.RedisPort, "Redis on 127.0.0.1")->required();
    app.add_option("--postgres-port", options.PostgresPort, "PostgreSQL's port")->required();
    app.add_option("--postgres-socket-dir", options.PostgresSocketDir,
                   "PostgreSQL's socket directory")
        ->required();
    app.add_option("--baseline-binary", options.BaselineBinary,
                   "Another valskarn-server build to run as one more side, interleaved");
    app.add_flag("--fan-out-only", options.FanOutOnly, "Only the fan-out workload");
    app.add_flag("--in-memory", options.InMemory,
                 "valskarn-server without its database file (the peers stay durable)");
    app.add_option("--rounds", options.Rounds, "Rounds, each running every side once")
        ->check(CLI::Range(1, 20));
    app.add_option("--seconds", options.Seconds, "Seconds of each throughput run")
        ->check(CLI::Range(0.5, 60.0));
    app.add_option("--fan-out-commits", options.FanOutCommits, "Commits of each fan-out run")
        ->check(CLI::Range(50, 20000));
    app.add_option("--idle-connections", options.IdleConnections,
                   "Connections of the idle memory run")
        ->check(CLI::Range(10, 5000));
    app.add_option("--server-threads", options.ServerThreads,
                   "valskarn-server's threads (default: its own default)")
        ->check(CLI::Range(0, 256));
    CLI11_PARSE(app, argc, argv);
    try {
        return Run(options);
    } catch (const std::exception& error) {
        std::cerr << "peers_bench: " << error.what() << "\n";
        return 1;
    }
}
