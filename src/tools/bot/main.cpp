// valskarn-bot: headless players. They sit at tables, play whole games through the same client
// services as the app, tell one table's play-by-play and sum up the run. See docs/bot.md.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <iostream>
#include <thread>

#include "bots/Simulation.hpp"
#include "core/CommandLine.hpp"
#include "tools/bot/BotRun.hpp"

namespace bot = valskarn::bot;

namespace {

// Ctrl-C or SIGTERM ends the run early (with its summary) instead of killing it.
class StopOnSignals {
public:
    // The mask has to be set before the watcher and the run's own threads start, since a thread
    // inherits the mask of its creator. A thread left unblocked could take the signal itself and
    // end the process by the default action, and sigtimedwait would never see it.
    explicit StopOnSignals(std::atomic<bool>& stop) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        watcher_ = std::thread([this, &stop] {
            // Wakes ten times a second: with an endless wait for a signal the thread would not
            // look at done_ again, and the join would hang.
            const timespec tick{0, 100'000'000};
            while (!done_) {
                // The result is the signal's number, or -1 when the tick runs out. The loop goes
                // on after a hit, so a second Ctrl-C merely sets stop again.
                if (sigtimedwait(&signals_, nullptr, &tick) > 0) {
                    stop = true;
                }
            }
        });
    }
    // Blocks for about one tick at most. Without the join, destroying a running std::thread would
    // end the process with std::terminate.
    ~StopOnSignals() {
        done_ = true;
        watcher_.join();
    }

private:
    sigset_t signals_{};
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

}  // namespace

int main(int argc, char** argv) {
    // A write to a connection whose other end has closed then fails with EPIPE, which the caller
    // can handle, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"valskarn-bot: headless players that fill tables and play whole games"};
    bot::RunSettings settings;
    bool embedded = false;
    // These locals start from the settings' own defaults, so an option left out changes nothing
    // when they are written back after parsing.
    int players = settings.Players;
    int games = settings.Games;
    int tables = settings.Tables;
    int gameTimeoutSeconds = 60;
    std::string room;
    int serverPid = 0;

    app.add_option("--server", settings.ServerUrl,
                   "valskarn-server address, ws://host:port; several, comma-separated, spread "
                   "the tables and seats over them and move off one that fails");
    app.add_flag("--embedded", embedded,
                 "Run the backend inside this process (the default without --server)");
    app.add_option("--data-dir", settings.DataDir,
                   "Storage directory: the embedded backend's SQLite data (in memory without "
                   "it), or the data of the server started with --spawn-server");
    app.add_option("--spawn-server", settings.SpawnServer,
                   "Start this valskarn-server binary on 127.0.0.1 for the run, stop it after")
        ->check(CLI::ExistingFile);
    app.add_option("--server-threads", settings.ServerThreads,
                   "Threads of the server started with --spawn-server (its default without)")
        ->check(CLI::Range(1, 256));
    app.add_option("--io-threads", settings.IoThreads,
                   "Threads serving the bots' connections, a table's all on one (0: one per "
                   "table)")
        ->check(CLI::Range(0, 256));
    app.add_option("--server-pid", serverPid, "Process id of the server, for its peak memory");
    app.add_option("--players", players, "Bots per table (5 to 10)")->check(CLI::Range(5, 10));
    app.add_option("--games", games, "Games each table plays")->check(CLI::PositiveNumber);
    app.add_option("--tables", tables, "Tables played at once")->check(CLI::PositiveNumber);
    app.add_option("--seed", settings.Seed, "Seed of the bots' choices, for repeatable play");
    app.add_option("--room", room,
                   "Join this existing room (all bots join; its owner starts the games)");
    app.add_option("--policy", settings.Policy, "How the bots play")
        ->check(CLI::IsMember({"random", "sensible", "stubborn"}));
    app.add_option("--game-timeout", gameTimeoutSeconds,
                   "Seconds a game may take before the run fails")
        ->check(CLI::PositiveNumber);
    int rampMs = static_cast<int>(settings.TableRamp.count());
    app.add_option("--ramp-ms", rampMs, "Milliseconds between two tables sitting down")
        ->check(CLI::NonNegativeNumber);
    // Below the server's default budget (30 writes per second per user, 300 at once), so that a run
    // against a default server is not refused.
    settings.WritesPerSecond = 20;
    // capture_default_str puts the value held at this moment into the help text, so the assignment
    // above has to come first.
    app.add_option("--writes-per-second", settings.WritesPerSecond,
                   "Game writes each bot makes per second at most; keep it below the server's "
                   "write-budget-per-second (0: unpaced)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--drops-per-minute", settings.DropsPerMinute,
                   "During games, how often each bot but the owner drops on average; it comes "
                   "back under its own credential after at most --drop-seconds")
        ->check(CLI::NonNegativeNumber);
    double dropSeconds = 3;
    app.add_option("--drop-seconds", dropSeconds, "Longest time a dropped bot stays away")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_flag("--human-pace", settings.HumanPace,
                 "The bots take a person's while over each move, as the server's own bots do");
    app.add_flag("--quiet", settings.Quiet, "No play-by-play; only the summary");
    app.add_flag("--verbose", settings.Verbose, "The services' own log lines on stderr");
    bool simulate = false;
    app.add_flag("--simulate", simulate,
                 "Play the games in memory without any server and print how each side fared");
    valskarn::AddVersionFlag(app, "valskarn-bot");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help by an exception of this family too, so both help and real mistakes
        // leave through here.
        return valskarn::UsageExit(app, error);
    }

    // Only the players, games, policy and seed count here. The branch returns before the server
    // settings are checked, so a server option given along with --simulate has no effect once
    // parsed.
    if (simulate) {
        try {
            auto policy = bot::MakePolicy(settings.Policy);
            const auto rates = bot::SimulateGames(players, games, *policy, settings.Seed);
            // Evil's wins are what is left of the games: 300 games with 131 good wins give 169.
            // Adding 0.5 before the cast rounds the share to the nearest percent: 43.67 becomes
            // 44.17 and is cut to 44.
            std::cout << "simulated " << rates.Games << " games of " << players << " players: good "
                      << rates.GoodWins << ", evil " << rates.Games - rates.GoodWins << " (good "
                      << static_cast<int>(rates.GoodShare() * 100 + 0.5) << " %)\n";
            for (const auto& [ending, count] : rates.Endings) {
                std::cout << "  " << bot::EndingName(ending) << ": " << count << "\n";
            }
        } catch (const std::exception& e) {
            std::cerr << "valskarn-bot: " << e.what() << "\n";
            return 1;
        }
        return 0;
    }

    if (embedded && !settings.ServerUrl.empty()) {
        std::cerr << "valskarn-bot: --embedded and --server exclude each other\n";
        return 2;
    }
    settings.Players = players;
    settings.Games = games;
    settings.Tables = tables;
    settings.GameTimeout = std::chrono::seconds(gameTimeoutSeconds);
    settings.TableRamp = std::chrono::milliseconds(rampMs);
    // Fractions of a second survive down to the millisecond: 2.5 becomes 2500 ms, and 0.0004
    // becomes 0.
    settings.DropFor = std::chrono::milliseconds(static_cast<std::int64_t>(dropSeconds * 1000));
    if (!room.empty()) {
        settings.Room = room;
    }
    if (serverPid > 0) {
        settings.ServerPid = serverPid;
    }

    try {
        bot::Validate(settings);
    } catch (const std::exception& e) {
        std::cerr << "valskarn-bot: " << e.what() << "\n";
        return valskarn::ExitBadUsage;
    }
    // On a terminal, unless the play-by-play already shows there.
    settings.Progress = isatty(STDERR_FILENO) && (settings.Quiet || !isatty(STDOUT_FILENO));
    // Declared outside the try block so that it outlives the watcher thread that writes to it.
    std::atomic<bool> stop{false};
    bot::RunResult result;
    try {
        // Lives just for the run and must come before RunBots, so that threads started there
        // inherit the mask. On an exception its destructor joins the watcher before the handler
        // below runs.
        StopOnSignals signals(stop);
        result = bot::RunBots(settings, std::cout, stop);
    } catch (const std::exception& e) {
        std::cerr << "valskarn-bot: " << e.what() << "\n";
        return 1;
    }
    bot::PrintSummary(std::cout, result.Totals, result.Figures);
    if (settings.DropsPerMinute > 0) {
        std::cout << "drops: " << result.Drops << " (each back within "
                  << std::chrono::duration<double>(settings.DropFor).count() << " s)\n";
    }
    for (const auto& failure : result.Failures) {
        std::cerr << "FAILED " << failure << "\n";
    }
    // A run whose games all ended but whose bots met errors did not play as asked.
    if (result.Totals.Errors > 0) {
        std::cerr << "FAILED " << result.Totals.Errors << " error(s) reported by the bots\n";
    }
    // Reported errors are tested on top of Ok(), so either kind of trouble gives a script exit
    // code 1.
    return result.Ok() && result.Totals.Errors == 0 ? 0 : 1;
}
