#pragma once
// Keeps running games moving when a player does not: a seat whose player has been offline past
// the room's grace period is handed to a bot, which plays it until the player is back; with the
// room's turn timer on, a present player who leaves a due move too long has a bot make that one
// move. The bots themselves are a host's (the program's bot host), which signs each one in as a
// client of its own; this only decides who sits in where and marks it on the seat, in the
// server's own writes, so that the write rules let that bot, and only it, play the seat.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Mutex.hpp"
#include "protocol/Frames.hpp"
#include "server/net/Log.hpp"

namespace valskarn::server {

class Backend;

}  // namespace valskarn::server
namespace valskarn::model {
struct Room;
}
namespace valskarn::server {

// Where the bots come from. Both are called on the sit-ins' own thread.
struct SeatBotHost {
    // Signs a bot in to play `seat` of `roomId`; `ready` hears the bot's user id once it can
    // play (on any thread), or an empty id when it cannot.
    using SitInFn = std::function<void(const std::string& roomId, const std::string& seat,
                                       std::function<void(std::string botUserId)> ready)>;
    SitInFn SitIn;
    // The bot playing `seat` of `roomId`, if any, leaves.
    std::function<void(const std::string& roomId, const std::string& seat)> StandUp;
    // Seats `count` practice bots in the lobby of `roomId`, each under a name none of `taken`
    // has; they play there for as long as they are seated.
    std::function<void(const std::string& roomId, std::int32_t count,
                       std::vector<std::string> taken)>
        Practice;
    // The practice bots of `roomId` leave: no person has been there for a while.
    std::function<void(const std::string& roomId)> Dismiss;
};

class Backend;
// The program's bot host beside `backend`, its bots connecting over the in-process transport.
// Defined with the bots (src/tools/serverbots), which this library must not link: a program
// that hosts bots links that library too, as valskarn-server does.
// `humanPace`: its bots take a person's while over each move.
SeatBotHost ProgramBotHost(const std::shared_ptr<Backend>& backend, bool humanPace);

struct SitInOptions {
    // How often the running games are looked over: a return hands the seat back within it.
    std::chrono::milliseconds Every{500};
    // A room's practice bots leave once no person has been present there for this long, so
    // that a room left to its bots is not kept up (and occupied) by them for ever.
    std::chrono::seconds PracticeIdle{std::chrono::minutes(15)};
};

class SitIns {
public:
    using Clock = std::chrono::steady_clock;

    SitIns(Backend& backend, net::Log& log, SitInOptions options = {});
    // Stops the thread and sends every bot it seated away.
    ~SitIns();
    SitIns(const SitIns&) = delete;
    SitIns& operator=(const SitIns&) = delete;

    // Without a host nobody sits in.
    void SetHost(SeatBotHost host);
    // Looks over the games every Options().Every on a thread of its own, until destroyed.
    void Start();
    // One look over the running games at `now`; the thread calls it, tests may too.
    void Look(Clock::time_point now);
    // The hostPracticeBots function: the owner's practice bots, seated by this host.
    protocol::Value HostPractice(const protocol::Object& arguments, const std::string& caller);

private:
    enum class Why { Grace, Turn };
    // What this node knows of one seat of a running game.
    struct Seat {
        std::optional<Clock::time_point> OfflineSince;
        std::optional<Clock::time_point> OnlineSince;
        // The due moves as last seen and since when they are due.
        std::string Due;
        Clock::time_point DueSince{};
        // A bot asked for and not yet placed, or placed: why, and for which due moves.
        bool Asked = false;
        std::string Bot;
        Why Reason = Why::Grace;
        std::string TimedDue;
    };
    using SeatKey = std::pair<std::string, std::string>;  // room id, seated user id
    // Rooms seating practice bots: since when no person is present (none while one is), and
    // whether their bots were sent away.
    struct Lonely {
        std::optional<Clock::time_point> Since;
        bool Dismissed = false;
    };

    // Whether a room's practice bots have had nobody to play with for too long.
    void LookForPeople(const std::string& roomId, const model::Room& room,
                       const std::set<std::string>& present, Clock::time_point now,
                       std::map<std::string, Lonely>& lonely,
                       std::vector<std::function<void()>>& work) REQUIRES(mutex_);
    // Asks the host for a bot; never under the lock, since the host may answer at once.
    void Ask(const std::string& roomId, const std::string& seat, Why why);
    void Placed(const std::string& roomId, const std::string& seat, const std::string& bot,
                Why why);
    // Writes the seat's sit-in fields (none clears them), when the seat is still as `expect`.
    bool WriteSeat(const std::string& roomId, const std::string& seat,
                   const std::optional<std::string>& expect, const std::optional<std::string>& bot,
                   bool hunts);
    void Release(const std::string& roomId, const std::string& seat, const std::string& bot,
                 std::string_view why) REQUIRES(mutex_);

    Backend& backend_;
    net::Log& log_;
    SitInOptions options_;
    Mutex mutex_;
    SeatBotHost host_ GUARDED_BY(mutex_);
    std::map<SeatKey, Seat> seats_ GUARDED_BY(mutex_);
    std::map<std::string, Lonely> lonely_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::condition_variable wake_;
    std::thread looker_;
};

}  // namespace valskarn::server
