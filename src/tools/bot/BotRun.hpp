#pragma once
// A whole run of valskarn-bot: where the bots connect (a server URL, a server process the run
// starts, or a backend inside this process), the tables played at once, and the figures.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bots/Stats.hpp"

namespace valskarn::bot {

struct RunSettings {
    // ws:// or wss:// address of a running valskarn-server, or several, comma-separated (the
    // nodes of one deployment, or balancers in front of them).
    std::string ServerUrl;
    // A valskarn-server binary to start on the loopback address for this run (when no URL).
    std::string SpawnServer;
    // Without a server: the embedded backend keeps its SQLite storage here; empty keeps it in
    // memory. With SpawnServer: the server's data directory (empty: a fresh temporary one).
    std::string DataDir;
    // Threads of the server started here; 0 keeps the server's own default.
    std::int32_t ServerThreads = 0;
    // The server's process, for its peak memory.
    std::optional<int> ServerPid;

    // Threads shared by the I/O of the bots' clients (sockets, frames, responses); a table's
    // bots and sockets all run on one of them. 0: one per table.
    std::int32_t IoThreads = 0;

    std::int32_t Players = 5;
    std::int32_t Games = 1;
    std::int32_t Tables = 1;
    std::uint64_t Seed = 1;
    std::optional<std::string> Room;
    std::string Policy = "sensible";
    std::chrono::milliseconds GameTimeout{std::chrono::seconds(60)};
    // Table k sits down k times this after the first, so that thousands of connections do not
    // all knock at the same instant.
    std::chrono::milliseconds TableRamp{10};
    // Each bot's most game writes per second (0: as fast as the game goes).
    double WritesPerSecond = 0;
    // During games, how often each bot but a table's owner drops on average (per minute), and
    // for how long at most it stays away before it comes back under its own credential.
    double DropsPerMinute = 0;
    std::chrono::milliseconds DropFor{std::chrono::seconds(3)};
    // The bots think a person's while before each move (off: as fast as the game goes).
    bool HumanPace = false;
    // A line of the run's progress on stderr, rewritten in place: for a terminal.
    bool Progress = false;
    // No play-by-play.
    bool Quiet = false;
    // The services' own log lines (and the server's, when started here) on stderr.
    bool Verbose = false;
};

struct RunResult {
    Stats Totals;
    RunFigures Figures;
    std::vector<std::string> Failures;
    std::int64_t Drops = 0;
    bool Ok() const { return Failures.empty(); }
};

// Throws, naming the address, when no valskarn-server answers at `url` within `within`: the
// bots' own connections would wait far longer before giving up.
void CheckServerAnswers(const std::string& url, std::chrono::milliseconds within);

// Checks the settings; throws std::invalid_argument saying what is wrong.
void Validate(const RunSettings& settings);

// Plays the run; the play-by-play of table 0 goes to `out` unless Quiet. `stop` ends it early.
RunResult RunBots(const RunSettings& settings, std::ostream& out, const std::atomic<bool>& stop);

}  // namespace valskarn::bot
