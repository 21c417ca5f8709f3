#pragma once
// One table of bots, played on the calling thread: the bots sit down (the first creates the
// room and the others join, or all join a room that someone else owns), get ready, and play the
// games asked for. The owning bot starts each game, and between games stops it so that all can
// get ready again. This thread drains the main-thread queue of every bot at the table, and
// sleeps until one of them has work.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "bots/BotPlayer.hpp"
#include "bots/Policy.hpp"
#include "bots/Stats.hpp"
#include "core/ActionQueue.hpp"
#include "platform/client/Transport.hpp"
#include "tools/bot/Narrator.hpp"

namespace valskarn::bot {

struct TableSettings {
    std::int32_t Index = 0;
    std::int32_t Players = 5;
    std::int32_t Games = 1;
    // Join this room instead of creating one; its owner (not a bot) starts the games.
    std::optional<std::string> JoinRoom;
    std::string PolicyName = "sensible";
    std::uint64_t Seed = 1;
    std::chrono::milliseconds GameTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds SeatingTimeout{std::chrono::seconds(30)};
    // The play-by-play goes here when set.
    std::ostream* PlayByPlay = nullptr;
    bool Verbose = false;
    // The I/O thread the bots' clients share, with the connector's sockets when it runs on the
    // same lane (none: one I/O thread per bot).
    platform::client::IoLane Io;
    // Each bot's pace of game writes (0: unpaced), and how many it may make at once.
    double WritesPerSecond = 0;
    double WriteBurst = 100;
    // Counts this table's finished games as they end, for a progress line (when set).
    std::atomic<std::int64_t>* GamesFinished = nullptr;
    // During a game, each bot but the owner drops this often on average (per second): it
    // disconnects, stays away for a while up to DropFor, and comes back under its own
    // credential. 0: nobody drops.
    double DropsPerSecond = 0;
    bool HumanPace = false;
    std::chrono::milliseconds DropFor{std::chrono::seconds(3)};
    // Counts the drops, when set.
    std::atomic<std::int64_t>* Dropped = nullptr;
};

class Table {
public:
    Table(TableSettings settings, std::shared_ptr<platform::client::Connector> connector);
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // Plays until every game is finished (true), or a step timed out, or `stop` was set
    // (false; Failure() says why). Closes the bots' clients before returning.
    bool Run(const std::atomic<bool>& stop);

    const Stats& Figures() const { return stats_; }
    const std::string& Failure() const { return failure_; }
    std::string RoomId() const { return roomId_; }

private:
    bool Seat(const std::atomic<bool>& stop);
    void Control(Clock::time_point now);
    void OnObserved(const model::Room& room);
    bool PumpUntil(const std::function<bool()>& done, Clock::time_point deadline,
                   const std::atomic<bool>& stop);
    std::size_t PumpAll();
    void Idle(std::size_t ran);
    template <class T>
    void WakeWhenDone(const Task<T>& task);
    bool OwnsRoom() const { return !settings_.JoinRoom.has_value(); }
    bool LobbyIsReady(const model::Room& room) const;
    // Drops and brings back bots at random while a game runs.
    void Drop(Clock::time_point now);
    BotSettings SettingsOf(std::int32_t seat) const;

    TableSettings settings_;
    std::shared_ptr<platform::client::Connector> connector_;
    Stats stats_;
    std::unique_ptr<Policy> policy_;
    std::vector<std::shared_ptr<BotPlayer>> bots_;
    std::optional<Narrator> narrator_;
    std::string roomId_;
    std::string failure_;

    // Game bookkeeping, from the first bot's snapshots.
    std::int64_t gamesFinished_ = 0;
    std::int64_t gamesStarted_ = 0;
    std::int64_t gamesStopped_ = 0;
    bool gameRunning_ = false;
    bool gameOverSeen_ = false;
    Clock::time_point gameStartedAt_{};
    // The owner's start and stop calls in flight.
    bool startInFlight_ = false;
    bool stopInFlight_ = false;
    Task<platform::Value> control_;
    // Notified by every action queued for one of the bots.
    std::shared_ptr<WakeSignal> wake_ = std::make_shared<WakeSignal>();
    // The seats away, with when each comes back; and the rejoins in flight.
    std::map<std::size_t, Clock::time_point> away_;
    std::map<std::size_t, Task<model::RoomJoinStatus>> rejoins_;
    std::mt19937_64 dropRandom_;
    Clock::time_point lastDropLook_{};
};

}  // namespace valskarn::bot
