/*
 * Plays a set of bot tables against one backend and gathers their figures. RunBots validates the
 * settings, then picks the backend (a child server, given addresses or an embedded server) and
 * wraps it in a factory that makes one connector per table. Each table runs on its own thread and
 * merges its figures and failure into the shared result under one mutex, while atomic counters
 * feed an optional progress thread. The order of the ending matters: tables are joined first, then
 * the progress thread, then the server's memory is read, and only then is the server stopped and
 * its temporary directory removed.
 */
#include "tools/bot/BotRun.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bots/BotHost.hpp"
#include "bots/Policy.hpp"
#include "platform/client/IoPool.hpp"
#include "platform/client/SpreadConnector.hpp"
#include "platform/inprocess/EmbeddedServer.hpp"
#include "tools/bot/Table.hpp"
#include "tools/launch/ProcessFigures.hpp"
#include "tools/launch/ServerChild.hpp"
#ifdef VALSKARN_BOT_HAS_WEBSOCKET
#include "platform/client/ws/WebSocketTransport.hpp"
#endif

namespace valskarn::bot {

namespace {

// A table's connector, on the table's lane.
using ConnectorFactory = std::function<std::shared_ptr<platform::client::Connector>(
    const platform::client::IoLane& lane, std::int32_t table)>;

// `urls`: one server address or several, comma-separated.
ConnectorFactory NetworkConnectors(const std::string& urls) {
#ifdef VALSKARN_BOT_HAS_WEBSOCKET
    // A bad address fails before any bot starts.
    for (const auto& url : platform::client::SplitAddressList(urls)) {
        // Called only for what it throws; the parsed address is dropped, and the connector gets
        // the text again.
        platform::client::ParseWebSocketUrl(url);
    }
    // Thousands of bots connecting at once queue up at the server: give them time.
    platform::client::WebSocketOptions options;
    options.ConnectTimeout = std::chrono::seconds(60);
    // The table's sockets on the thread of its bots' clients: a frame is read, parsed and
    // handled there. Table k starts at address k, and its seats go on in turn, so that the
    // tables and each table's seats spread over several addresses.
    return [urls, options](const platform::client::IoLane& lane, std::int32_t table) {
        return platform::client::MakeServerListConnector(urls, options, lane,
                                                         static_cast<std::size_t>(table));
    };
#else
    throw std::invalid_argument("This build has no WebSocket client; cannot reach " + url +
                                " (use --embedded)");
#endif
}

// One server is made here and shared by all tables: the returned factory holds it alive and
// ignores the lane and table number, which matter only for network connections.
ConnectorFactory EmbeddedConnectors(const std::string& dataDir) {
    platform::client::EmbeddedServerOptions options;
    if (!dataDir.empty()) {
        options.DatabaseFile = (std::filesystem::path(dataDir) / "valskarn.db").string();
    }
    auto embedded = std::make_shared<platform::client::EmbeddedServer>(std::move(options));
    // Its bots sit in for a bot gone past the grace period, at the load runs' pace (none).
    auto host = std::make_shared<BotHost>(
        embedded->MakeConnector(),
        BotHostSettings{std::chrono::milliseconds::zero(), std::chrono::milliseconds::zero()});
    // Done while the pointer is still non-const: from the next line on, the factory sees the
    // server as const and can only ask it for connectors.
    embedded->SetBotHost(BotHost::FunctionsOf(std::move(host)));
    std::shared_ptr<const platform::client::EmbeddedServer> server = std::move(embedded);
    return [server](const platform::client::IoLane&, std::int32_t) {
        return server->MakeConnector();
    };
}

// Reads from `fd` until something arrives, the peer closes, or `deadline`; false on a timeout.
bool AwaitAnswer(int fd, std::chrono::steady_clock::time_point deadline) {
    char byte = 0;
    while (true) {
        // Worked out again on each pass, so interrupted waits share the one deadline instead of
        // starting a new one.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd polled{fd, POLLIN, 0};
        // The test for zero or less comes first because poll takes a negative timeout as "wait
        // forever". The cast drops fractions, so less than 1 ms left already counts as a timeout.
        if (left.count() <= 0 || poll(&polled, 1, static_cast<int>(left.count())) == 0) {
            return false;
        }
        const auto got = recv(fd, &byte, 1, 0);
        // A closed connection (0 bytes) or a hard error such as a reset also counts as an answer,
        // since something at the other end reacted. Only an interrupted or empty read goes round
        // again.
        if (got >= 0 || (errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}

}  // namespace

// Works in stages under one time limit: look up the name, connect without blocking, then, for an
// unencrypted address, send a request and wait for a first byte. A build without the WebSocket
// client checks nothing and returns.
void CheckServerAnswers(const std::string& url, std::chrono::milliseconds within) {
#ifdef VALSKARN_BOT_HAS_WEBSOCKET
    const auto address = platform::client::ParseWebSocketUrl(url);
    const std::string where = url + " (" + address.Host + ":" + address.Port + ")";
    // Fixed once for all the stages: with 3 s allowed and 1 s spent on lookup and connecting, the
    // answer has 2 s left.
    const auto deadline = std::chrono::steady_clock::now() + within;
    addrinfo hints{};
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int failed = getaddrinfo(address.Host.c_str(), address.Port.c_str(), &hints, &found);
        failed != 0) {
        throw std::runtime_error("the server at " + where +
                                 " cannot be found: " + gai_strerror(failed));
    }
    // Frees the list on every way out, throws included. `found` points into it, so it must live
    // until connect has used the address.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    // Non-blocking, so that connect returns at once and poll keeps the time; the read loop in
    // AwaitAnswer relies on it too.
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          found->ai_protocol);
    if (fd < 0) {
        throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
    }
    // Closes the socket on every return or throw below; the descriptor sits on the heap only
    // because unique_ptr needs a pointer to own.
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
        close(*f);
        delete f;
    });
    const auto silent = [&] {
        return std::runtime_error("the server at " + where + " does not answer within " +
                                  std::to_string(within.count() / 1000) +
                                  " s; is valskarn-server running there?");
    };
    // EINPROGRESS is the usual outcome on a non-blocking socket: the connection is still being
    // made, and the poll below waits for it.
    if (connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
        throw std::runtime_error("the server at " + where +
                                 " cannot be reached: " + std::strerror(errno));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd polled{fd, POLLOUT, 0};
    // Clamped at 0 because a negative timeout would wait without end; 0 still looks once at the
    // socket's state.
    if (poll(&polled, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 0) {
        throw silent();
    }
    int error = 0;
    socklen_t length = sizeof error;
    // A socket turns writable when its connection fails as well as when it succeeds; SO_ERROR
    // tells which.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        throw std::runtime_error("the server at " + where +
                                 " cannot be reached: " + std::strerror(error));
    }
    if (address.Secure) {
        return;  // the TLS handshake is the client's; a connection taken is enough here
    }
    // A listener that takes connections but never serves (a stopped process, another program)
    // shows only here: ask for the health page and wait for any answer.
    const std::string request =
        "GET /health HTTP/1.1\r\nHost: " + address.Host + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection already closed by the peer into an error return; otherwise
    // SIGPIPE would by default end the whole process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 || !AwaitAnswer(fd, deadline)) {
        throw silent();
    }
#else
    (void)url;
    (void)within;
#endif
}

namespace {

std::string FreshDataDir() {
    auto pattern = (std::filesystem::temp_directory_path() / "valskarn-bot-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
    // afterwards and must be a writable string.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Cannot make a temporary data directory");
    }
    return pattern;
}

}  // namespace

void Validate(const RunSettings& settings) {
    if (settings.Players < 5 || settings.Players > 10) {
        throw std::invalid_argument("--players must be 5 to 10");
    }
    if (settings.Games < 1) {
        throw std::invalid_argument("--games must be at least 1");
    }
    if (settings.IoThreads < 0) {
        throw std::invalid_argument("--io-threads must be 0 (one per table) or more");
    }
    if (settings.Tables < 1) {
        throw std::invalid_argument("--tables must be at least 1");
    }
    if (settings.Room && settings.Tables != 1) {
        throw std::invalid_argument("--room fills one table: it takes --tables 1");
    }
    // Only the length is looked at here, not which characters the id uses.
    if (settings.Room && settings.Room->size() != 6) {
        throw std::invalid_argument("--room takes a room id of 6 characters");
    }
    if (settings.Room && settings.ServerUrl.empty()) {
        throw std::invalid_argument("--room needs --server: a room lives on a server");
    }
    if (!settings.ServerUrl.empty() && !settings.SpawnServer.empty()) {
        throw std::invalid_argument("--server and --spawn-server exclude each other");
    }
    // The policy made here is dropped; the call serves to let a name that MakePolicy rejects fail
    // before anything starts.
    MakePolicy(settings.Policy);
}

RunResult RunBots(const RunSettings& settings, std::ostream& out, const std::atomic<bool>& stop) {
    Validate(settings);
    launch::RaiseOpenFileLimit();
    RunResult result;
    result.Figures.Tables = settings.Tables;
    result.Figures.Players = settings.Players;

    // Made first and released last: every bot's client and the connectors run on it. Table k
    // plays on lane k modulo the lanes.
    auto pool = std::make_shared<platform::client::IoPool>(
        settings.IoThreads > 0 ? settings.IoThreads : settings.Tables);
    std::unique_ptr<launch::ServerChild> server;
    std::string dataDir;
    bool removeDataDir = false;
    // Starts as the caller's process id and is replaced by the child's when one is started; if it
    // stays empty, no peak memory is read.
    std::optional<int> serverPid = settings.ServerPid;
    ConnectorFactory connectors;
    if (!settings.SpawnServer.empty()) {
        dataDir = settings.DataDir.empty() ? FreshDataDir() : settings.DataDir;
        // Only a directory made for this run is deleted at the end; one named by the caller is
        // kept.
        removeDataDir = settings.DataDir.empty();
        launch::ServerChildOptions child{
            .Binary = settings.SpawnServer, .DataDir = dataDir, .EchoLog = settings.Verbose};
        if (settings.ServerThreads > 0) {
            child.ExtraArgs = {"--threads", std::to_string(settings.ServerThreads)};
        }
        // Each bot holds three connections; a thousand tables pass the server's default bound.
        const auto connections = static_cast<std::int64_t>(settings.Tables) * settings.Players * 3;
        // Added after the thread option, whose assignment would otherwise wipe it. A thousand
        // tables of 5 players give 1000 * 5 * 3 = 15000 connections, so the bound passed is 15100.
        child.ExtraArgs.insert(child.ExtraArgs.end(),
                               {"--max-connections", std::to_string(connections + 100)});
        server = std::make_unique<launch::ServerChild>(std::move(child));
        serverPid = server->Pid();
        if (!settings.Quiet) {
            out << "started valskarn-server (pid " << server->Pid() << ") at " << server->Url()
                << ", data in " << dataDir << "\n";
        }
        connectors = NetworkConnectors(server->Url());
    } else if (!settings.ServerUrl.empty()) {
        // With several addresses the bots move off one that fails: one answering is enough.
        const auto urls = platform::client::SplitAddressList(settings.ServerUrl);
        std::vector<std::string> silent;
        for (const auto& url : urls) {
            try {
                // Addresses are tried one after another, each with its own 3 s, so several silent
                // ones add up before play starts.
                CheckServerAnswers(url, std::chrono::seconds(3));
            } catch (const std::exception& error) {
                if (urls.size() == 1) {
                    throw;
                }
                silent.emplace_back(error.what());
            }
        }
        std::string said;
        for (const auto& each : silent) {
            said += (said.empty() ? "" : "; ") + each;
        }
        // An empty address list would end here too, as 0 equals 0.
        if (silent.size() == urls.size()) {
            throw std::runtime_error("no server answers: " + said);
        }
        if (!silent.empty()) {
            std::cerr << "valskarn-bot: " << said << "; playing on the others\n";
        }
        // Gets the full list, the silent addresses included.
        connectors = NetworkConnectors(settings.ServerUrl);
    } else {
        connectors = EmbeddedConnectors(settings.DataDir);
    }

    // Guards `result` while the tables run; the counters below are atomic and need no lock.
    std::mutex mutex;
    std::vector<std::thread> threads;
    const auto started = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> gamesFinished{0};
    std::atomic<std::int64_t> dropped{0};
    std::atomic<bool> played{false};
    std::thread progress;
    if (settings.Progress) {
        // Widened to 64 bits before multiplying, so many games on many tables do not overflow.
        const auto total = std::int64_t{settings.Games} * settings.Tables;
        progress = std::thread([&, total] {
            while (!played) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count();
                std::cerr << "\r\033[K" << gamesFinished << "/" << total << " games, "
                          << settings.Tables << " table(s), " << seconds << " s" << std::flush;
                // Redraws about every half second but looks at `played` every 100 ms, so the join
                // at the end is short.
                for (int tick = 0; tick < 5 && !played; ++tick) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            std::cerr << "\r\033[K" << std::flush;
        });
    }
    for (std::int32_t index = 0; index < settings.Tables; ++index) {
        // `index` is copied because the loop changes it; the rest is taken by reference, which
        // holds because every table thread is joined before those locals go.
        threads.emplace_back([&, index] {
            TableSettings table;
            table.Index = index;
            table.Players = settings.Players;
            table.Games = settings.Games;
            table.JoinRoom = settings.Room;
            table.PolicyName = settings.Policy;
            table.Seed = settings.Seed;
            table.GameTimeout = settings.GameTimeout;
            // At least 30 s: a game timeout of 10 s gives 30 s for seating, while 60 s gives 60 s.
            table.SeatingTimeout =
                std::max<std::chrono::milliseconds>(std::chrono::seconds(30), settings.GameTimeout);
            // Only table 0 gets the stream, so no two tables write to it at once.
            table.PlayByPlay = (index == 0 && !settings.Quiet) ? &out : nullptr;
            table.Verbose = settings.Verbose;
            // With 4 threads, table 6 runs on lane 6 % 4 = 2.
            table.Io = {pool, static_cast<std::size_t>(index) % pool->Threads()};
            table.WritesPerSecond = settings.WritesPerSecond;
            table.GamesFinished = &gamesFinished;
            table.DropsPerSecond = settings.DropsPerMinute / 60;
            table.DropFor = settings.DropFor;
            table.HumanPace = settings.HumanPace;
            table.Dropped = &dropped;
            std::this_thread::sleep_for(settings.TableRamp * index);
            try {
                // The factory is called from several table threads at once, so what it captures
                // must bear concurrent use.
                Table play(table, connectors(table.Io, index));
                const bool finished = play.Run(stop);
                std::lock_guard lock(mutex);
                // Merged whether or not the table finished, so a failed table's partial figures
                // count in the totals.
                result.Totals.Merge(play.Figures());
                if (!finished) {
                    result.Failures.push_back("table " + std::to_string(index) + ": " +
                                              play.Failure());
                }
            } catch (const std::exception& e) {
                // The lock taken in the try block is released by unwinding before this handler
                // runs, so locking again cannot deadlock. Catching here also matters because an
                // exception leaving a thread ends the process.
                std::lock_guard lock(mutex);
                result.Failures.push_back("table " + std::to_string(index) + ": " + e.what());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    played = true;
    if (progress.joinable()) {
        progress.join();
    }
    result.Figures.Elapsed = std::chrono::steady_clock::now() - started;
    result.Drops = dropped;
    // Counted before the server's own ending can add entries to Failures, so it covers tables
    // only.
    result.Figures.FailedTables = static_cast<std::int64_t>(result.Failures.size());
    if (serverPid) {
        // Read before Stop, while a server started here still has a process to ask about.
        result.Figures.ServerPeakKb = launch::PeakResidentKb(*serverPid);
    }
    if (server) {
        try {
            const auto status = server->Stop();
            // A bad exit status makes the run not Ok even when every table finished.
            if (status != 0) {
                result.Failures.push_back("valskarn-server ended with status " +
                                          std::to_string(status));
            }
        } catch (const std::exception& error) {
            result.Failures.push_back(error.what());
        }
        // Comes after Stop so that the files are not removed under a running server; a failed
        // removal is ignored and leaves the result as it is.
        if (removeDataDir) {
            std::error_code ignored;
            std::filesystem::remove_all(dataDir, ignored);
        }
    }
    return result;
}

}  // namespace valskarn::bot
