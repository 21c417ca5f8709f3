// peers_bench: the same room workloads against valskarn-server and against the stores a
// developer would otherwise pick, each in its best form (Redis: one Lua script that compares the
// version, sets and publishes; PostgreSQL: one prepared statement that updates over the version
// read and notifies), all durable and on loopback, interleaved round by round; prints one table
// with ratios. Every room is a table's: ten seated players, each listener one of them with its
// own view, each writer flipping its own ready flag. bench/peers/run.sh starts the peers and
// runs this.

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

// Defaults hold for what the command line leaves out. main() demands the server binary, both peer
// ports and the socket directory, so their zero and empty values here only stand until parsing is
// done.
struct BenchOptions {
    std::string ServerBinary;
    // Another valskarn-server build (an earlier commit's, say), run as one more side.
    std::string BaselineBinary;
    // Makes each round stop after RunFanOut, which leaves the rows from the third on empty; the
    // table then drops them.
    bool FanOutOnly = false;
    // Our servers keep nothing on disk: what the fan-out costs without the sync.
    bool InMemory = false;
    int RedisPort = 0;
    int PostgresPort = 0;
    std::string PostgresSocketDir;
    int Rounds = 3;
    double Seconds = 3;
    // At one commit every 5 ms the default of 1000 makes each fan-out run last at least 5 seconds,
    // for each side in each round.
    int FanOutCommits = 1000;
    // Used twice: RunIdle opens this many connections, and Ours::Start raises the server's
    // connection limit to match.
    int IdleConnections = 500;
    int ServerThreads = 0;  // 0: the server's default
};

// What one read of a document gave: its version and data.
struct Read {
    std::int64_t Version = 0;
    json::object Data;
};

// Players of a bench room; seat 0 is its owner.
constexpr int kSeats = 10;

// The move every side makes: the player at `seat` flips their own ready flag.
json::object Moved(json::object data, int seat) {
    // Works on its own copy, so the caller's Read stays as it was. For seat 3 it takes Players[3]
    // and turns IsReady from false to true, or back on the next move. The lookups throw if the
    // array has no such seat or the field is not a boolean, so a document must hold all its seated
    // players in seat order before a writer touches it.
    auto& player = data.at("Players").as_array().at(static_cast<std::size_t>(seat)).as_object();
    player["IsReady"] = !player.at("IsReady").as_bool();
    return data;
}

// One connection that reads and commits one document optimistically.
class Writer {
public:
    virtual ~Writer() = default;
    // The Read returned is what Commit() expects back: its version guards the commit and its data
    // is the base of the move. After a lost race the caller must call Get() again, since the old
    // version cannot win any more.
    virtual Read Get() = 0;
    // True when committed; false when the version read moved on meanwhile.
    virtual bool Commit(const Read& read) = 0;
};

// One connection that hears every committed version of one document.
class Listener {
public:
    virtual ~Listener() = default;
    // Blocks until a version arrives. RunFanOut takes its time stamp right after the return, so
    // parsing the message counts as part of the latency on every side.
    virtual std::int64_t NextVersion() = 0;
};

// One connection that makes the cheapest request its side has and waits for the answer.
class Pinger {
public:
    virtual ~Pinger() = default;
    virtual void Ping() = 0;
};

// What the workloads see of a system under test. A run calls Create() for a key first and then
// makes writers and listeners on that key; each object made holds a connection of its own, so that
// the threads of a run share none. The workloads know nothing else about a side, which keeps the
// measured steps the same for all of them.
class Side {
public:
    virtual ~Side() = default;
    virtual std::string Name() const = 0;
    // A fresh document for a run; returns its key.
    virtual std::string Create(int index) = 0;
    // Seats 0 to kSeats - 1 of the room.
    virtual std::unique_ptr<Writer> MakeWriter(const std::string& key, int seat) = 0;
    virtual std::unique_ptr<Listener> MakeListener(const std::string& key, int seat) = 0;
    virtual std::unique_ptr<Pinger> MakePinger() = 0;
    // A connection that only stays open (connected, upgraded, greeted).
    virtual std::shared_ptr<void> MakeIdle() = 0;
    // The processes serving this side, for CPU and memory.
    virtual std::vector<pid_t> Pids() const = 0;
};

// --- valskarn-server

using valskarn::bench::Socket;

// Writes through the server's own optimistic commit: the version read goes along as a
// precondition, and the answer tells whether the write was taken. Signing in comes first, in the
// constructor, so that the connection acts as the player of its seat and no sign-in falls inside a
// measured commit.
class OurWriter : public Writer {
public:
    OurWriter(std::uint16_t port, const std::string& credential, std::string roomId, int seat)
        : socket_(port), roomId_(std::move(roomId)), seat_(seat) {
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
        // The flip is made on the client, so two writers who read the same version both build a
        // whole new Players array from it. The version check is what stops the second from wiping
        // out the first one's flag.
        const auto data = Moved(read.Data, seat_);
        protocol::Commit commit;
        commit.Reads.push_back({RoomCollection(), roomId_, read.Version});
        protocol::DocumentWrite write;
        write.Collection = RoomCollection();
        write.Id = roomId_;
        write.IsSet = false;
        // Only the Players field travels, as a whole array. The Redis and PostgreSQL writers send
        // the complete document instead, because they store it as one text.
        write.Fields.push_back({std::string(paths::Players), data.at(paths::Players), false, 0});
        commit.Writes.push_back(std::move(write));
        return protocol::Committed::Decode(protocol::AsMap(socket_.Call(commit), "commit"))
            .IsCommitted;
    }

private:
    Socket socket_;
    std::string roomId_;
    int seat_;
};

class OurPinger : public Pinger {
public:
    explicit OurPinger(std::uint16_t port) : socket_(port) {}
    void Ping() override { socket_.Call(valskarn::protocol::Ping{}); }

private:
    Socket socket_;
};

// Hears versions through the server's document subscription. It signs in before it listens, so the
// subscription belongs to the seated player whose credential was passed.
class OurListener : public Listener {
public:
    OurListener(std::uint16_t port, const std::string& credential, const std::string& roomId)
        : socket_(port) {
        socket_.Call(valskarn::protocol::SignIn{credential});
        socket_.Listen({1, RoomCollection(), roomId});
    }
    std::int64_t NextVersion() override {
        // The wait is bounded by ten seconds, and an empty result makes value() throw rather than
        // hand back a made-up version.
        return socket_.NextSnapshot(std::chrono::seconds(10)).value().Version;
    }

private:
    Socket socket_;
};

// Runs a valskarn-server as a child process with a scratch directory of its own and plays the
// client side against it. Run() may hold two of these at once, the server and the baseline, so the
// name is part of the directory path to keep their data and logs apart. The members must stay
// declared in the order name_, dir_, child_, because each initializer uses the one before it.
class Ours : public Side {
public:
    Ours(const BenchOptions& options, const std::string& binary, std::string name)
        : name_(std::move(name)),
          dir_(std::filesystem::temp_directory_path() /
               ("valskarn-peers-" + std::to_string(::getpid()) + "-" + name_)),
          child_(Start(options, binary, dir_)) {}
    ~Ours() override {
        // The child goes first, so that the server is no longer working in the directory when it
        // is deleted. The error code form of remove_all keeps a failed deletion from throwing out
        // of a destructor.
        child_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Name() const override { return name_; }
    std::string Create(int index) override {
        // Built from seat 0 upwards, and the order matters: CredentialOf() starts a new run number
        // at seat 0, and the seats after it share that number.
        std::vector<std::string> credentials;
        for (int seat = 0; seat < kSeats; ++seat) {
            credentials.push_back(CredentialOf(index, seat));
        }
        Socket owner(child_->Port());
        const auto roomId = valskarn::bench::CreateBenchRoom(owner, credentials.front());
        // The others join as players do: each adds itself at the end, over the version it read.
        for (int seat = 1; seat < kSeats; ++seat) {
            Join(roomId, credentials[static_cast<std::size_t>(seat)], seat);
        }
        // credentials_ is written here and read by CredentialFor(), both under this mutex. The
        // entry is stored only once the room is full, so a key found in the map stands for a room
        // with all ten seats taken.
        std::lock_guard lock(mutex_);
        credentials_[roomId] = std::move(credentials);
        return roomId;
    }
    std::unique_ptr<Writer> MakeWriter(const std::string& key, int seat) override {
        return std::make_unique<OurWriter>(child_->Port(), CredentialFor(key, seat), key, seat);
    }
    std::unique_ptr<Listener> MakeListener(const std::string& key, int seat) override {
        return std::make_unique<OurListener>(child_->Port(), CredentialFor(key, seat), key);
    }
    std::unique_ptr<Pinger> MakePinger() override {
        return std::make_unique<OurPinger>(child_->Port());
    }
    // The shared_ptr<void> remembers how to destroy the Socket it was made from, so the caller can
    // hold connections of any side without knowing their type, and dropping the pointer closes
    // them.
    std::shared_ptr<void> MakeIdle() override { return std::make_shared<Socket>(child_->Port()); }
    std::vector<pid_t> Pids() const override { return {child_->Pid()}; }

private:
    static std::unique_ptr<valskarn::launch::ServerChild> Start(const BenchOptions& options,
                                                                const std::string& binary,
                                                                const std::filesystem::path& dir) {
        // Needed for an in-memory run too, since the log file is placed in this directory whatever
        // the data setting is.
        std::filesystem::create_directories(dir);
        // The connection limit leaves room above the idle run: 500 idle connections give a limit
        // of 700. The other workloads need far fewer at a time, the widest being 64 writers. The
        // budgets and rates are set high so that the figures show the server's speed and not its
        // throttling.
        std::vector<std::string> args{
            "--max-connections", std::to_string(options.IdleConnections + 200),
            // The writers of a run all act as one room's owner, far faster than any player.
            "--write-budget-per-second", "1000000", "--write-budget-burst", "1000000",
            "--rate-limit", "1000000", "--rate-burst", "1000000"};
        // With 0 the argument is left out altogether, which lets the server pick its own number of
        // threads.
        if (options.ServerThreads > 0) {
            args.insert(args.end(), {"--threads", std::to_string(options.ServerThreads)});
        }
        return std::make_unique<valskarn::launch::ServerChild>(valskarn::launch::ServerChildOptions{
            .Binary = binary,
            .DataDir = options.InMemory ? ":memory:" : (dir / "data").string(),
            .ExtraArgs = std::move(args),
            .LogFile = (dir / "server.log").string()});
    }
    // Gives each seat of each room a distinct credential. The index alone would not do, because
    // every workload starts again at index 0; the run counter tells those rooms apart. In process
    // 4242, index 0, third room, seat 1 gives "peers-bench-4242-0-3-seat-1". It counts up when
    // asked for seat 0, so it is called once per seat, in order; the counter is mutable because
    // the method is const.
    std::string CredentialOf(int index, int seat) const {
        if (seat == 0) {
            ++runs_;
        }
        return "peers-bench-" + std::to_string(::getpid()) + "-" + std::to_string(index) + "-" +
               std::to_string(runs_.load()) + "-seat-" + std::to_string(seat);
    }
    // Throws for a key that Create() of this same side did not return, or for a seat outside the
    // room.
    std::string CredentialFor(const std::string& key, int seat) {
        std::lock_guard lock(mutex_);
        return credentials_.at(key).at(static_cast<std::size_t>(seat));
    }
    // Seats one player over a connection used for nothing else: sign in to learn the user id, read
    // the room, append the player, commit over the version read. Create() calls it for one seat
    // after another, so seat n ends up at Players[n], which is the index Moved() uses.
    void Join(const std::string& roomId, const std::string& credential, int seat) {
        namespace protocol = valskarn::protocol;
        namespace paths = valskarn::model::paths;
        Socket socket(child_->Port());
        const auto userId =
            protocol::SignInResult::Decode(
                protocol::AsMap(socket.Call(protocol::SignIn{credential}), "sign-in"))
                .UserId;
        const auto snapshot = protocol::Snapshot::Decode(
            protocol::AsMap(socket.Call(protocol::GetDocument{RoomCollection(), roomId}), "read"));
        auto players = snapshot.Data.at(paths::Players).as_array();
        // The label is made from the seat, so seat 1 becomes "BENCHB" and seat 9 "BENCHJ",
        // different for every joined player.
        players.push_back(valskarn::model::ToJson(valskarn::model::Player{
            "BENCH" + std::string(1, static_cast<char>('A' + seat)), userId, true, false}));
        protocol::Commit commit;
        commit.Reads.push_back({RoomCollection(), roomId, snapshot.Version});
        protocol::DocumentWrite write;
        write.Collection = RoomCollection();
        write.Id = roomId;
        write.IsSet = false;
        write.Fields.push_back({std::string(paths::Players), players, false, 0});
        commit.Writes.push_back(std::move(write));
        // There is no retry here. The joins come one at a time, so a version that moved on means
        // that something unexpected wrote to the room, and the run is given up.
        if (!protocol::Committed::Decode(protocol::AsMap(socket.Call(commit), "join"))
                 .IsCommitted) {
            throw std::runtime_error("a bench player's join lost a race it could not meet");
        }
    }

    std::string name_;
    std::filesystem::path dir_;
    std::unique_ptr<valskarn::launch::ServerChild> child_;
    mutable std::atomic<int> runs_{0};
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> credentials_;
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
    // Passes each argument with its length, so JSON with spaces, quotes or zero bytes needs no
    // escaping and reaches Redis as one argument. The pointers refer to the strings in args, which
    // outlive this blocking call.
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
    // Reads a message that no command of ours asked for, which is how Redis delivers to a
    // subscriber. It blocks until one arrives.
    Reply NextReply() {
        void* reply = nullptr;
        if (redisGetReply(context_, &reply) != REDIS_OK) {
            throw std::runtime_error("Redis connection failed");
        }
        return Check(static_cast<redisReply*>(reply));
    }

private:
    // Every reply goes through here, so callers only see replies that are not errors. A null reply
    // means the connection itself failed and the reason is in the context; an error reply is an
    // answer from Redis, such as a script failure. Its text is copied before the reply is freed,
    // and any other reply is handed on with ownership.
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

// The envelope that carries a version together with its document, such as
// {"version":8,"data":{...}}. Redis stores and publishes it, and PostgreSQL sends it as its
// notification, so a listener learns the version from the message without a second read.
json::object StoredText(std::int64_t version, const json::object& data) {
    return json::object{{"version", version}, {"data", data}};
}

// The inverse of StoredText(); it throws if the text is not JSON of that shape. The listeners
// parse the whole document as well, though they only need the version, as a real client would have
// to.
Read ParseStored(const std::string& text) {
    const auto stored = json::parse(text).as_object();
    return {stored.at("version").to_number<std::int64_t>(), stored.at("data").as_object()};
}

// A commit in one round trip: the version kept beside the document is compared, and the
// document set and published, atomically (and appended and fsynced before the answer).
constexpr const char* kRedisCommit = R"lua(
if redis.call('GET', KEYS[2]) ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[2])
redis.call('INCR', KEYS[2])
redis.call('PUBLISH', KEYS[1], ARGV[2])
return 1
)lua";

// Keeps two keys per room: the envelope under the key itself and a bare counter under key +
// ":version". The script compares the counter, so it need not parse JSON to learn the current
// version. key_ must be declared before versionKey_, which is built from it.
class RedisWriter : public Writer {
public:
    RedisWriter(int port, std::string key, int seat)
        : redis_(port), key_(std::move(key)), versionKey_(key_ + ":version"), seat_(seat) {
        // SCRIPT LOAD answers with the script's digest. Commit() then sends only that digest with
        // EVALSHA, and the script's text does not travel with each commit.
        auto loaded = redis_.Command({"SCRIPT", "LOAD", kRedisCommit});
        script_.assign(loaded->str, loaded->len);
    }
    Read Get() override {
        auto reply = redis_.Command({"GET", key_});
        return ParseStored(std::string(reply->str, reply->len));
    }
    bool Commit(const Read& read) override {
        // The envelope is given the next version on the client, while the script raises the
        // counter with INCR. The two agree because the script only writes when the counter still
        // equals the version read: with 7 read, the text says 8 and the counter goes from 7 to 8.
        const auto text = json::serialize(StoredText(read.Version + 1, Moved(read.Data, seat_)));
        // The "2" tells Redis that the next two arguments are KEYS[1] and KEYS[2]; the version and
        // the text after them become ARGV[1] and ARGV[2]. GET returns the counter as a string, so
        // the version is sent as plain decimal digits to compare equal.
        auto reply = redis_.Command(
            {"EVALSHA", script_, "2", key_, versionKey_, std::to_string(read.Version), text});
        return reply->integer == 1;
    }

private:
    RedisConnection redis_;
    std::string key_;
    std::string versionKey_;
    int seat_;
    std::string script_;
};

class RedisPinger : public Pinger {
public:
    explicit RedisPinger(int port) : redis_(port) {}
    void Ping() override { redis_.Command({"PING"}); }

private:
    RedisConnection redis_;
};

class RedisListener : public Listener {
public:
    RedisListener(int port, const std::string& key) : redis_(port) {
        // Command() consumes the confirmation of the subscription, so it has taken effect once the
        // constructor returns and the next reply read is a published message.
        redis_.Command({"SUBSCRIBE", key});
    }
    std::int64_t NextVersion() override {
        auto reply = redis_.NextReply();
        // A published message arrives as an array of three elements: the word "message", the
        // channel and the payload.
        const auto* payload = reply->element[2];
        return ParseStored(std::string(payload->str, payload->len)).Version;
    }

private:
    RedisConnection redis_;
};

// Declared ahead because the Pids() methods of both peers use it before its definition further
// down.
std::vector<pid_t> PidsListening(int port);

// Redis as a side, on a server that is already running. The seat matters only to writers, which
// flip that player's flag; every listener of a room subscribes to the same channel and gets the
// same text.
class Redis : public Side {
public:
    Redis(int port, json::object room) : port_(port), room_(std::move(room)) {}
    std::string Name() const override { return "Redis"; }
    std::string Create(int index) override {
        // The process id and the run counter keep rooms of separate processes and separate runs
        // apart, so a run does not meet the version left by another.
        const auto key = "room:" + std::to_string(::getpid()) + ":" + std::to_string(index) + ":" +
                         std::to_string(++runs_);
        RedisConnection redis(port_);
        // The version stands in both keys and must start out the same, since a writer reads it
        // from the envelope and the script compares it with the counter.
        redis.Command({"SET", key, json::serialize(StoredText(1, room_))});
        redis.Command({"SET", key + ":version", "1"});
        return key;
    }
    std::unique_ptr<Writer> MakeWriter(const std::string& key, int seat) override {
        return std::make_unique<RedisWriter>(port_, key, seat);
    }
    std::unique_ptr<Listener> MakeListener(const std::string& key, int) override {
        return std::make_unique<RedisListener>(port_, key);
    }
    std::unique_ptr<Pinger> MakePinger() override { return std::make_unique<RedisPinger>(port_); }
    std::shared_ptr<void> MakeIdle() override {
        auto connection = std::make_shared<RedisConnection>(port_);
        // A round trip makes sure that Redis has accepted and served the connection before the
        // memory is measured; connecting alone can succeed while the server has yet to pick it up.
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
        // A host that begins with a slash is taken by libpq as the directory of a Unix-domain
        // socket; the port then selects the socket file in it.
        const auto info = "host=" + socketDir + " port=" + std::to_string(port) +
                          " dbname=postgres user=postgres";
        connection_ = PQconnectdb(info.c_str());
        // PQconnectdb returns a connection object even when connecting fails, and it must still be
        // finished. That is done by hand here, as the destructor does not run for a constructor
        // that throws. The message is copied first because it lives inside the connection.
        if (PQstatus(connection_) != CONNECTION_OK) {
            const std::string message = PQerrorMessage(connection_);
            PQfinish(connection_);
            throw std::runtime_error("cannot connect to PostgreSQL: " + message);
        }
    }
    ~PostgresConnection() { PQfinish(connection_); }
    // The rows affected, or the rows returned.
    using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;
    // Parameters go as text apart from the SQL, with their types left for the server to work out,
    // and results come back as text too. So numbers are passed as decimal strings and document
    // text needs no quoting.
    Result Exec(const std::string& sql, const std::vector<std::string>& params = {}) {
        std::vector<const char*> values;
        for (const auto& param : params) {
            values.push_back(param.c_str());
        }
        return Checked(PQexecParams(connection_, sql.c_str(), static_cast<int>(values.size()),
                                    nullptr, values.data(), nullptr, nullptr, 0));
    }
    // A prepared statement belongs to its connection, so each writer and pinger prepares its own,
    // outside the measured time.
    void Prepare(const std::string& name, const std::string& sql, int params) {
        Checked(PQprepare(connection_, name.c_str(), sql.c_str(), params, nullptr));
    }
    Result ExecPrepared(const std::string& name, const std::vector<std::string>& params) {
        std::vector<const char*> values;
        for (const auto& param : params) {
            values.push_back(param.c_str());
        }
        return Checked(PQexecPrepared(connection_, name.c_str(), static_cast<int>(values.size()),
                                      values.data(), nullptr, nullptr, 0));
    }
    PGconn* Raw() { return connection_; }

private:
    // Takes ownership before it looks at the status, so the result is cleared on the throwing path
    // as well. A null result from libpq counts as a fatal error in PQresultStatus and is reported
    // the same way.
    Result Checked(PGresult* raw) {
        Result result(raw, &PQclear);
        const auto status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            throw std::runtime_error("PostgreSQL: " + std::string(PQerrorMessage(connection_)));
        }
        return result;
    }

    PGconn* connection_ = nullptr;
};

class PostgresWriter : public Writer {
public:
    PostgresWriter(const std::string& socketDir, int port, std::string key, int seat)
        : db_(socketDir, port), key_(std::move(key)), seat_(seat) {
        db_.Prepare("get", "SELECT version, data FROM docs WHERE id = $1", 1);
        // One statement, so one transaction and one round trip: the update over the version
        // read, and the notification only when it took.
        db_.Prepare("commit",
                    "WITH moved AS (UPDATE docs SET version = version + 1, data = $2 WHERE id = "
                    "$1 AND version = $3 RETURNING version) SELECT pg_notify($1, $4) FROM moved",
                    4);
    }
    // Expects the row to exist, which Side::Create() has seen to. The version comes from its own
    // column; the stored data is the bare document, not the envelope Redis keeps.
    Read Get() override {
        auto result = db_.ExecPrepared("get", {key_});
        return {std::stoll(PQgetvalue(result.get(), 0, 0)),
                json::parse(PQgetvalue(result.get(), 0, 1)).as_object()};
    }
    bool Commit(const Read& read) override {
        const auto data = Moved(read.Data, seat_);
        // The parameters in order: $1 is the key, used both as row id and as channel, $2 the new
        // document, $3 the version read and $4 the envelope for the listeners. With PostgreSQL's
        // default build a notification must stay under 8000 bytes, so a larger document would make
        // the statement fail and throw here.
        auto result =
            db_.ExecPrepared("commit", {key_, json::serialize(data), std::to_string(read.Version),
                                        json::serialize(StoredText(read.Version + 1, data))});
        // The outer SELECT returns one row for each row updated. When the version has moved on,
        // the UPDATE matches nothing, pg_notify is not called and the result is empty, which means
        // a lost race.
        return PQntuples(result.get()) == 1;
    }

private:
    PostgresConnection db_;
    std::string key_;
    int seat_;
};

class PostgresPinger : public Pinger {
public:
    PostgresPinger(const std::string& socketDir, int port) : db_(socketDir, port) {
        db_.Prepare("ping", "SELECT 1", 0);
    }
    void Ping() override { db_.ExecPrepared("ping", {}); }

private:
    PostgresConnection db_;
};

class PostgresListener : public Listener {
public:
    PostgresListener(const std::string& socketDir, int port, const std::string& key)
        : db_(socketDir, port) {
        // LISTEN takes no parameters, so the channel is put into the statement as a quoted
        // identifier. It has to equal the key that the writer passes to pg_notify.
        db_.Exec("LISTEN \"" + key + "\"");
    }
    std::int64_t NextVersion() override {
        // Takes in what has arrived and looks for a queued notification before it waits. One read
        // from the socket can bring several notifications into libpq's buffer, and the socket then
        // has nothing more to report; waiting first could block while messages are already at
        // hand.
        for (;;) {
            PQconsumeInput(db_.Raw());
            if (auto* note = PQnotifies(db_.Raw())) {
                // The payload belongs to the notification, so the version is taken out of it
                // before the memory is freed.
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

// PostgreSQL as a side, with one row per room in a shared table. Setup work goes through
// short-lived connections that close at the end of their statement, so they are not among the
// connections a run measures.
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
        // Underscores part the key, which consists of letters, digits and underscores only, so it
        // fits between the quotes of the LISTEN statement unchanged.
        const auto key = "room_" + std::to_string(::getpid()) + "_" + std::to_string(index) + "_" +
                         std::to_string(++runs_);
        PostgresConnection(socketDir_, port_)
            .Exec("INSERT INTO docs (id, version, data) VALUES ($1, 1, $2)",
                  {key, json::serialize(room_)});
        return key;
    }
    std::unique_ptr<Writer> MakeWriter(const std::string& key, int seat) override {
        return std::make_unique<PostgresWriter>(socketDir_, port_, key, seat);
    }
    std::unique_ptr<Listener> MakeListener(const std::string& key, int) override {
        return std::make_unique<PostgresListener>(socketDir_, port_, key);
    }
    std::unique_ptr<Pinger> MakePinger() override {
        return std::make_unique<PostgresPinger>(socketDir_, port_);
    }
    std::shared_ptr<void> MakeIdle() override {
        // The constructor returns only after the login has been completed, so no further request
        // is needed to know that the server has set the connection up.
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
    // Asks ss for the listening TCP socket on that port with its owner. In a line with
    // users:(("redis-server",pid=1234,fd=6)) the text after "pid=" is parsed up to the comma,
    // giving 1234.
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
    // With no owner found, or none that this user is allowed to see, the list is empty and the CPU
    // and memory sums made from it come out as 0.
    if (root < 0) {
        return pids;
    }
    pids.push_back(root);
    // Finds direct children by comparing the parent id of each process in /proc with the root.
    // That covers PostgreSQL, whose connections are each served by a child of the listening
    // process. Processes that end during the walk have no readable stat file and are passed over.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) {
            continue;
        }
        // The second field is the process name in parentheses and may hold spaces or parentheses
        // itself, so the split is made at the last one. From "1300 (a b) S 1234 ..." the fields
        // read are "S" and the parent 1234.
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
        // After the name the text starts at field 3 of the stat line. Skipping 11 fields, 3 to 13,
        // leads to fields 14 and 15, the user and system time in clock ticks. At 100 ticks a
        // second, 150 and 50 add 2.0 seconds.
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
            // The exact match matters, as the file also has more detailed lines whose names start
            // with "Pss_". For any other line the rest is skipped up to its end, so that the next
            // word read is again the first of a line.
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

// One writer at 200 commits/s, each of the ten seated players listening: from sending a commit
// to each listener hearing it.
FanOut RunFanOut(Side& side, int commits) {
    const auto key = side.Create(0);
    auto writer = side.MakeWriter(key, 1);
    std::vector<std::unique_ptr<Listener>> listeners;
    for (int seat = 0; seat < kSeats; ++seat) {
        listeners.push_back(side.MakeListener(key, seat));
    }
    // Read before the first commit, so it is the base for all indexes below: commit n produces
    // version first + n, given that each commit raises the version by one.
    const auto first = writer->Get().Version;
    const auto last = first + commits;
    // Indexed by version minus first, with slot 0 left unused, hence one more than the number of
    // commits.
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(commits) + 1);
    std::vector<std::vector<Clock::time_point>> heard(listeners.size(),
                                                      std::vector<Clock::time_point>(sent.size()));
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        // Each thread writes only its own row of heard, and the rows are sized beforehand, so no
        // lock is needed. The results are read after the threads have been joined.
        threads.emplace_back([&, i] {
            ++started;
            for (;;) {
                const auto version = listeners[i]->NextVersion();
                const auto at = Clock::now();
                // Skips what is not part of the run, such as a subscription that first reports the
                // version the document already had.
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
        // The schedule advances by a fixed 5 ms rather than from the end of the last commit. After
        // a slow commit the next time may already have passed, sleep_until returns at once and the
        // writer catches up, so the average rate holds.
        next += std::chrono::microseconds(5000);
        std::this_thread::sleep_until(next);
        const auto read = writer->Get();
        // Stamped after the read and just before the commit, so the read is not part of the
        // latency. With first = 10, the commit over version 10 goes into slot 1, and a listener
        // that hears version 11 writes to its slot 11 - 10 = 1.
        sent[static_cast<std::size_t>(read.Version - first + 1)] = Clock::now();
        // With a single writer nothing else should move the version, so a refused commit means the
        // run is not what it claims to measure.
        if (!writer->Commit(read)) {
            throw std::runtime_error(side.Name() + ": a lone writer lost a race");
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<double> latencies;
    // Pools every listener and every version: ten listeners and 1000 commits give 10000 latencies,
    // so the percentiles cover slow listeners as well as slow commits.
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

// `writers` connections, `documents` of them (writers share them round robin, each a different
// player of its room), committing read-modify-write moves as fast as they can for `seconds`.
Throughput RunWriters(Side& side, int writers, int documents, double seconds) {
    std::vector<std::string> keys;
    for (int d = 0; d < documents; ++d) {
        keys.push_back(side.Create(d));
    }
    std::vector<std::unique_ptr<Writer>> connections;
    for (int w = 0; w < writers; ++w) {
        // Seat 0 is left out. Eight writers on one document get seats 1 to 8; with 64 writers on
        // 64 documents, w / documents is 0 for all, so each plays seat 1 of its own room. Writers
        // only share a seat in a room when it has more than nine of them.
        const int seat = 1 + (w / documents) % (kSeats - 1);
        connections.push_back(side.MakeWriter(keys[static_cast<std::size_t>(w % documents)], seat));
    }
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> commits{0}, attempts{0};
    std::vector<std::thread> threads;
    for (auto& connection : connections) {
        threads.emplace_back([&, writer = connection.get()] {
            // The threads wait here until the starting CPU figure and time have been taken, so
            // none of their work falls before the measurement.
            while (!go) {
                std::this_thread::yield();
            }
            while (!stop) {
                ++attempts;
                // A lost race is not retried with the old data; the loop reads afresh and counts
                // another attempt. 900 attempts for 300 commits give 3.0 attempts per commit.
                if (writer->Commit(writer->Get())) {
                    ++commits;
                }
            }
        });
    }
    // Taken after the connections are open, because a PostgreSQL connection has a server process
    // of its own that would otherwise be missing. The same list is used before and after, which
    // makes the difference meaningful.
    const auto pids = side.Pids();
    const auto cpuBefore = CpuSeconds(pids);
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // Measured after the joins, since each writer finishes the attempt it is in after stop is set.
    // Those commits are counted, so their time and CPU must be too.
    const std::chrono::duration<double> took = Clock::now() - start;
    const auto cpu = CpuSeconds(pids) - cpuBefore;
    const auto done = static_cast<double>(commits.load());
    // Dividing by at least 1 keeps the figures finite if no commit succeeded.
    return {done / took.count(), cpu * 1e6 / std::max(done, 1.0),
            static_cast<double>(attempts.load()) / std::max(done, 1.0)};
}

// Round trips of the cheapest request, one at a time: the median, in µs.
double RunPing(Side& side, int pings) {
    // Connecting and any preparing happen here, before the first time stamp.
    auto pinger = side.MakePinger();
    std::vector<double> took;
    for (int i = 0; i < pings; ++i) {
        const auto start = Clock::now();
        pinger->Ping();
        took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return Percentile(took, 0.5);
}

// The growth in memory shared out over the connections: from 10000 to 15000 KiB with 500
// connections is 10 KiB each. The vector keeps all of them open until the function returns, so the
// second figure is taken while they are still up. The option's lower bound of 10 rules out a
// division by zero.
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
    // One value per round for one side and one workload, or none if the workload did not run.
    std::vector<double> runs;
    double Median() const { return Percentile(runs, 0.5); }
    std::string Range(int decimals) const {
        if (runs.empty()) {
            return "-";
        }
        char text[64];
        // Lowest and highest value of the rounds, so a single value shows up at both ends, as in
        // 9.8–9.8.
        const auto [low, high] = std::minmax_element(runs.begin(), runs.end());
        std::snprintf(text, sizeof text, "%.*f–%.*f", decimals, *low, decimals, *high);
        return text;
    }
};

// One line of the table. Sides is indexed like the sides vector in Run(), and HigherIsBetter
// decides which way the ratio is formed.
struct Row {
    std::string Name;
    int Decimals;
    bool HigherIsBetter;
    std::vector<Cell> Sides;
};

int Run(const BenchOptions& options) {
    // Done before any server or connection exists, as the idle run alone holds hundreds of sockets
    // open at once.
    valskarn::launch::RaiseOpenFileLimit();
    std::vector<std::unique_ptr<Side>> sides;
    // Our server has to be first: it supplies the peers' document below, and the table takes side
    // 0 as "ours" in every ratio. The order after it must match the printed column headings, with
    // the baseline last.
    sides.push_back(std::make_unique<Ours>(options, options.ServerBinary, "valskarn-server"));
    // The peers hold the same document our server made for its first room.
    json::object room;
    {
        auto& ours = *sides.front();
        const auto key = ours.Create(0);
        // Read back from a full room, so the peers store the same ten players and the same amount
        // of JSON as our server does.
        room = ours.MakeWriter(key, 1)->Get().Data;
    }
    sides.push_back(std::make_unique<Redis>(options.RedisPort, room));
    sides.push_back(
        std::make_unique<Postgres>(options.PostgresSocketDir, options.PostgresPort, room));
    if (!options.BaselineBinary.empty()) {
        sides.push_back(std::make_unique<Ours>(options, options.BaselineBinary, "baseline"));
    }
    std::printf("document: %zu bytes of JSON; %d rounds, sides interleaved in each\n",
                json::serialize(room).size(), options.Rounds);

    // The loop below fills these rows by their position, so adding or moving one means changing
    // the indexes there as well.
    std::vector<Row> rows{
        {"commit → each of 10 listeners at 200 commits/s, p50 (ms)", 2, false, {}},
        {"commit → each of 10 listeners at 200 commits/s, p99 (ms)", 2, false, {}},
        {"8 writers on one document, commits/s", 0, true, {}},
        {"attempts per commit, 8 writers on one document", 2, false, {}},
        {"server CPU per commit, 8 writers on one document (µs)", 0, false, {}},
        {"64 writers, each its own document, commits/s", 0, true, {}},
        {"server CPU per commit, 64 writers (µs)", 0, false, {}},
        {"null request round trip, p50 (µs)", 0, false, {}},
        {"resident memory per idle connection (KiB)", 1, false, {}},
    };
    for (auto& row : rows) {
        row.Sides.resize(sides.size());
    }
    for (int round = 0; round < options.Rounds; ++round) {
        for (std::size_t s = 0; s < sides.size(); ++s) {
            // The starting side shifts by one each round, so that no side always runs first or
            // right after the same pause. With three sides the order is 0, 1, 2, then 1, 2, 0,
            // then 2, 0, 1. Results go by the side's own index, not by its turn.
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
            rows[4].Sides[index].runs.push_back(one.CpuMicrosPerCommit);
            const auto many = RunWriters(side, 64, 64, options.Seconds);
            rows[5].Sides[index].runs.push_back(many.CommitsPerSecond);
            rows[6].Sides[index].runs.push_back(many.CpuMicrosPerCommit);
            rows[7].Sides[index].runs.push_back(RunPing(side, 2000));
            // Measured in the first round only, so this row has one value per side and its range
            // has equal ends.
            if (round == 0) {
                rows[8].Sides[index].runs.push_back(RunIdle(side, options.IdleConnections));
            }
        }
    }
    const bool baseline = !options.BaselineBinary.empty();
    std::printf(
        "\n| workload | ours | Redis | PostgreSQL |%s ours vs Redis | ours vs PostgreSQL |%s\n",
        baseline ? " baseline |" : "", baseline ? " ours vs baseline |" : "");
    std::printf("|---|---|---|---|---|---|%s\n", baseline ? "---|---|" : "");
    for (const auto& row : rows) {
        // Drops the rows that --fan-out-only left empty, which would otherwise give a ratio of 0
        // to 0.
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
    // The minimum of 1 makes sure that every workload that runs has a value to take a median of.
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
    // Returns from main by itself for --help or a bad argument, before any server is started.
    CLI11_PARSE(app, argc, argv);
    try {
        return Run(options);
    } catch (const std::exception& error) {
        // By the time this prints, leaving Run() has destroyed the sides, so our server child has
        // been let go and its directory removed. A failure on any side ends the whole bench
        // without a table, since the table is printed only after the last round.
        std::cerr << "peers_bench: " << error.what() << "\n";
        return 1;
    }
}
