/*
 * Runs a table of bots on the calling thread, from seating to the last game. Run calls Seat, then
 * loops: PumpAll runs the bots' queued work, Control starts or stops games for a table that owns
 * its room, Drop disconnects and restores bots, and Idle sleeps when nothing ran. Snapshots of the
 * first bot reach OnObserved, which keeps the flags and counters that Run, Control and Drop decide
 * by. Each step works without blocking on a call: tasks are polled for completion, and their
 * completion wakes the loop.
 */
#include "tools/bot/Table.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/ErrorText.hpp"
#include "model/Phase.hpp"
#include "protocol/ServiceError.hpp"

namespace valskarn::bot {

using model::GameRoundStatus;

namespace {

// Display names of 3 to 8 characters, one per seat.
// Upper case, as the home screen sends a joining player's name.
constexpr std::array<const char*, 10> kNames = {"ASTRID", "BJORN", "EIRA", "FREYA", "GUNNAR",
                                                "HILDA",  "IVAR",  "LEIF", "RUNA",  "SIGRID"};

// Seeds of the bots of one run: distinct per table and seat, the same for the same --seed.
std::uint64_t MixSeed(std::uint64_t seed, std::uint64_t table, std::uint64_t seat) {
    // Table and seat form one number, distinct as long as seat stays below 16: table 0 seat 15
    // gives 16, table 1 seat 0 gives 17. Multiplying by an odd constant and xoring with a right
    // shift are both reversible in 64 bits, so distinct numbers stay distinct seeds under one base
    // seed.
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (table * 16 + seat + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

bool IsOver(GameRoundStatus phase) {
    return phase == GameRoundStatus::GOOD_TEAM_WINS || phase == GameRoundStatus::BAD_TEAM_WINS;
}

// The two "existing" answers count as success because a join may be repeated: after its first
// answer was lost, or when a dropped bot returns under the same credential.
bool Joined(model::RoomJoinStatus status) {
    return status == model::RoomJoinStatus::SUCCESS ||
           status == model::RoomJoinStatus::EXISITING_PLAYER ||
           status == model::RoomJoinStatus::EXISITING_OWNER;
}

std::string JoinStatusName(model::RoomJoinStatus status) {
    // The texts go into failure messages and keep the spelling of the enumerators, so that a
    // message can be searched for in the code.
    switch (status) {
        case model::RoomJoinStatus::SUCCESS:
            return "SUCCESS";
        case model::RoomJoinStatus::FULL:
            return "FULL";
        case model::RoomJoinStatus::FAIL:
            return "FAIL";
        case model::RoomJoinStatus::EXISITING_PLAYER:
            return "EXISITING_PLAYER";
        case model::RoomJoinStatus::EXISITING_OWNER:
            return "EXISITING_OWNER";
        case model::RoomJoinStatus::NOT_EXIST:
            return "NOT_EXIST";
        case model::RoomJoinStatus::IN_GAME:
            return "IN_GAME";
    }
    return "unknown";
}

// A failure that says nothing of the request but that the connection under it went (a node
// lost, the client between two connections): the same request may well succeed on the next.
bool LostWithItsConnection(const std::exception_ptr& error) {
    if (!error) {
        return true;  // cancelled: the sign-in the creation starts with failed
    }
    try {
        std::rethrow_exception(error);
    } catch (const protocol::ServiceError& service) {
        return service.Next() == protocol::NextStep::Unavailable;
    } catch (const TaskCanceledError&) {
        return true;  // the sign-in the creation starts with failed, for the same reason
    } catch (...) {
        return false;
    }
}

constexpr auto kSeatRetryPause = std::chrono::milliseconds(500);

}  // namespace

// policy_ is built from settings_, not from the parameter, which has been moved from by then; this
// works because settings_ is declared first in the class. All bots are handed the same policy and
// the same stats.
Table::Table(TableSettings settings, std::shared_ptr<platform::client::Connector> connector)
    : settings_(std::move(settings)),
      connector_(std::move(connector)),
      policy_(MakePolicy(settings_.PolicyName)) {
    if (settings_.PlayByPlay) {
        narrator_.emplace(*settings_.PlayByPlay);
    }
    // Seat number 15 is beyond any bot's seat, so the random drops have a sequence of their own
    // and do not share a bot's seed.
    dropRandom_.seed(MixSeed(settings_.Seed, settings_.Index, 15));
    for (std::int32_t seat = 0; seat < settings_.Players; ++seat) {
        bots_.push_back(
            std::make_shared<BotPlayer>(SettingsOf(seat), connector_, *policy_, stats_));
        bots_.back()->Device().MainThread().NotifyOnEnqueue(wake_);
    }
}

// Also used by Drop to rebuild a bot, so everything here must depend only on the seat and the
// table's settings: the returning bot then has the same device name, player name and seed.
BotSettings Table::SettingsOf(std::int32_t seat) const {
    BotSettings bot;
    std::ostringstream device;
    device << "t" << settings_.Index << "-" << seat;
    bot.DeviceName = device.str();
    // The checked access throws std::out_of_range for seat 10 and up, so a table set to more than
    // ten players fails in the constructor.
    bot.PlayerName = kNames.at(seat);
    bot.Seed = MixSeed(settings_.Seed, settings_.Index, seat);
    bot.Verbose = settings_.Verbose;
    bot.Io = settings_.Io;
    bot.WritesPerSecond = settings_.WritesPerSecond;
    bot.WriteBurst = settings_.WriteBurst;
    if (settings_.HumanPace) {
        bot.ThinkMin = HumanThinkMin;
        bot.ThinkMax = HumanThinkMax;
    }
    return bot;
}

// Works in three steps, whose order matters: finished rejoins are settled, seats whose time is up
// are rejoined, and then new drops are drawn. A seat is in away_ while it is gone and in rejoins_
// while its join is in flight.
void Table::Drop(Clock::time_point now) {
    if (settings_.DropsPerSecond <= 0) {
        return;
    }
    // Rejoins that completed: the bot plays again (or tries again on the next look).
    for (auto it = rejoins_.begin(); it != rejoins_.end();) {
        if (!it->second.IsCompleted()) {
            ++it;
            continue;
        }
        auto& bot = bots_[it->first];
        if (it->second.IsSucceeded() && Joined(it->second.Result())) {
            bot->StartPlaying();
        } else {
            stats_.AddError(bot->PlayerName() + " could not come back: " +
                            (it->second.IsSucceeded()
                                 ? JoinStatusName(it->second.Result())
                                 : ErrorText(it->second.Exception(), "cancelled")));
            // With the current time as its return time, the seat is already due in the next loop,
            // which makes a fresh bot and joins again within this same call.
            away_[it->first] = now;
        }
        it = rejoins_.erase(it);
    }
    for (auto it = away_.begin(); it != away_.end();) {
        if (now < it->second) {
            ++it;
            continue;
        }
        // Back under the same credential: the same user, in the same seat.
        const auto seat = it->first;
        auto settings = SettingsOf(static_cast<std::int32_t>(seat));
        // Must be read before the next line replaces the old bot, which is where the credential is
        // kept. A new credential would make the returning bot a different user.
        settings.Credential = bots_[seat]->Credential();
        bots_[seat] = std::make_shared<BotPlayer>(settings, connector_, *policy_, stats_);
        bots_[seat]->Device().MainThread().NotifyOnEnqueue(wake_);
        rejoins_[seat] = bots_[seat]->JoinRoom(roomId_);
        WakeWhenDone(rejoins_[seat]);
        it = away_.erase(it);
    }
    // The time of this look is stored even when the test below returns, so time spent in the lobby
    // is not added to the first interval of a game.
    const auto elapsed = std::chrono::duration<double>(now - lastDropLook_).count();
    lastDropLook_ = now;
    // An interval over one second is thrown away instead of being turned into one large chance.
    // That covers a long stall as well as a first look measured from the clock's epoch.
    if (!gameRunning_ || gameOverSeen_ || elapsed <= 0 || elapsed > 1) {
        return;
    }
    std::uniform_real_distribution<double> chance(0, 1);
    std::uniform_int_distribution<std::int64_t> away(0, settings_.DropFor.count());
    // Seat 0 never drops: its snapshots feed OnObserved, and in an owned room it makes the start
    // and stop calls. For the others the rate is scaled by the interval: at 0.1 drops per second
    // and 20 ms since the last look, the chance is 0.002.
    for (std::size_t seat = 1; seat < bots_.size(); ++seat) {
        if (away_.contains(seat) || rejoins_.contains(seat) ||
            chance(dropRandom_) >= settings_.DropsPerSecond * elapsed) {
            continue;
        }
        // The closed bot stays in bots_ until its return, since its credential is still needed and
        // the seat numbers must not shift.
        bots_[seat]->Shutdown();
        away_[seat] = now + std::chrono::milliseconds(away(dropRandom_));
        if (settings_.Dropped) {
            ++*settings_.Dropped;
        }
    }
}

// Covers a table that is destroyed without Run having finished. After a normal Run the bots are
// shut down here a second time, so Shutdown has to accept a repeated call.
Table::~Table() {
    for (auto& bot : bots_) {
        bot->Shutdown();
    }
}

bool Table::Run(const std::atomic<bool>& stop) {
    const bool seated = Seat(stop);
    bool finished = false;
    if (seated) {
        auto lobbySince = Clock::now();
        for (;;) {
            const auto ran = PumpAll();
            const auto now = Clock::now();
            // Comes after the pump so that it acts on the snapshots just delivered, not on those
            // of the previous turn.
            Control(now);
            Drop(now);
            const bool allPlayed = gamesFinished_ >= settings_.Games;
            // In someone else's room the table may leave as soon as the last game is decided. An
            // owning table stays until its stop call is answered and a lobby snapshot has cleared
            // gameRunning_, so the room is not left in a game.
            if (allPlayed && (!OwnsRoom() || (!stopInFlight_ && !gameRunning_))) {
                finished = true;
                break;
            }
            if (stop) {
                failure_ = "stopped before all games were played";
                break;
            }
            if (gameRunning_ || startInFlight_) {
                // Moves the start of the lobby wait along while a game runs or is being started,
                // so SeatingTimeout measures only one stretch in the lobby. A table that joined a
                // room has no such limit, as it cannot start the game itself.
                lobbySince = now;
                if (gameRunning_ && !gameOverSeen_ &&
                    now - gameStartedAt_ > settings_.GameTimeout) {
                    const auto& room = bots_.front()->LastRoom();
                    std::ostringstream why;
                    why << "game " << gamesStarted_ << " in room " << roomId_
                        << " did not finish within "
                        << std::chrono::duration<double>(settings_.GameTimeout).count()
                        << " s; last phase "
                        << (room ? model::StatusName(model::getGameRoundStatus(*room)) : "none");
                    failure_ = why.str();
                    break;
                }
            } else if (OwnsRoom() && now - lobbySince > settings_.SeatingTimeout) {
                failure_ = "room " + roomId_ + ": the game could not be started in time";
                break;
            }
            Idle(ran);
        }
    }
    for (auto& bot : bots_) {
        bot->Shutdown();
    }
    return finished;
}

bool Table::Seat(const std::atomic<bool>& stop) {
    // One deadline covers creating the room and all joins, retries included; a retry does not
    // extend it.
    const auto deadline = Clock::now() + settings_.SeatingTimeout;
    std::size_t firstJoiner = 0;
    if (OwnsRoom()) {
        for (;;) {
            auto created = bots_.front()->CreateRoom();
            WakeWhenDone(created);
            if (!PumpUntil([&] { return created.IsCompleted(); }, deadline, stop)) {
                failure_ = "could not create a room: timed out";
                return false;
            }
            if (created.IsSucceeded()) {
                break;
            }
            const auto retryAt = Clock::now() + kSeatRetryPause;
            // Gives up when the failure concerns the request itself, or when the pause would end
            // after the deadline, so that the message carries the real error and not a timeout.
            if (!LostWithItsConnection(created.Exception()) || retryAt > deadline) {
                failure_ =
                    "could not create a room: " + ErrorText(created.Exception(), "cancelled");
                return false;
            }
            // Not an error of the run: the table goes on. A room created before the answer was
            // lost is left to the server's retention.
            if (settings_.Verbose) {
                std::cerr << "table " << settings_.Index << ": creating the room again after: "
                          << ErrorText(created.Exception(), "cancelled") << "\n";
            }
            // The pause is spent pumping instead of sleeping, so that the bots' queued actions,
            // such as those of a reconnecting client, still run.
            if (!PumpUntil([&] { return Clock::now() >= retryAt; }, deadline, stop)) {
                failure_ = "could not create a room: stopped";
                return false;
            }
        }
        roomId_ = bots_.front()->RoomId();
        firstJoiner = 1;
    } else {
        roomId_ = *settings_.JoinRoom;
    }
    std::vector<Task<model::RoomJoinStatus>> joins;
    for (std::size_t seat = firstJoiner; seat < bots_.size(); ++seat) {
        // In joins, index i belongs to seat firstJoiner + i. In an owned room the first bot
        // already sits there, so joins[0] is seat 1; otherwise joins[0] is seat 0.
        joins.push_back(bots_[seat]->JoinRoom(roomId_));
        WakeWhenDone(joins.back());
    }
    for (;;) {
        const bool completed = PumpUntil(
            [&] {
                return std::all_of(joins.begin(), joins.end(),
                                   [](const auto& join) { return join.IsCompleted(); });
            },
            deadline, stop);
        if (!completed) {
            failure_ = "joining room " + roomId_ + " timed out";
            return false;
        }
        // A join lost with its connection is made again, after a pause that lets the client
        // reconnect (joining twice is answered as joined).
        std::vector<std::size_t> lost;
        for (std::size_t i = 0; i < joins.size(); ++i) {
            if (!joins[i].IsSucceeded() && LostWithItsConnection(joins[i].Exception())) {
                lost.push_back(i);
            }
        }
        const auto retryAt = Clock::now() + kSeatRetryPause;
        // With no time left for another round the lost joins stay failed, and the checks after the
        // loop report the first of them with its error.
        if (lost.empty() || retryAt > deadline) {
            break;
        }
        if (!PumpUntil([&] { return Clock::now() >= retryAt; }, deadline, stop)) {
            failure_ = "joining room " + roomId_ + ": stopped";
            return false;
        }
        for (const auto i : lost) {
            // Only the lost entries are replaced, in place, so answers already received stay valid
            // and the index still matches the seat. The next turn waits for the whole set again.
            joins[i] = bots_[firstJoiner + i]->JoinRoom(roomId_);
            WakeWhenDone(joins[i]);
        }
    }
    for (std::size_t i = 0; i < joins.size(); ++i) {
        if (!joins[i].IsSucceeded()) {
            failure_ = "joining room " + roomId_ +
                       " failed: " + ErrorText(joins[i].Exception(), "cancelled");
            return false;
        }
        // A call can succeed and still carry a refusal such as FULL or IN_GAME, which is final
        // here: only lost connections are tried again.
        if (!Joined(joins[i].Result())) {
            failure_ = bots_[firstJoiner + i]->PlayerName() + " could not join room " + roomId_ +
                       ": " + JoinStatusName(joins[i].Result());
            return false;
        }
    }
    roomId_ = bots_.front()->RoomId();
    // Set before any bot starts playing, so that the bookkeeping is in place for the snapshots
    // that follow. The callback holds a bare pointer to this table, which the deleted copy
    // operations keep from moving.
    bots_.front()->SetObserver([this](const model::Room& room) { OnObserved(room); });
    for (auto& bot : bots_) {
        bot->StartPlaying();
    }
    return true;
}

// Keeps at most one start or stop call in flight. A finished call is settled first, so the same
// pass can already issue the next one.
void Table::Control(Clock::time_point now) {
    if (!OwnsRoom()) {
        return;
    }
    if (control_.IsValid() && control_.IsCompleted()) {
        if (!control_.IsSucceeded()) {
            stats_.AddError(std::string(startInFlight_ ? "StartGame" : "StopGame") + ": " +
                            ErrorText(control_.Exception(), "cancelled"));
            // Taking the count back makes the matching condition below true again, which is how a
            // failed call is repeated. The flags tell which call it was, so they are cleared only
            // afterwards.
            if (startInFlight_) {
                --gamesStarted_;  // made again once the lobby allows
            } else {
                --gamesStopped_;
            }
        }
        control_ = {};
        startInFlight_ = false;
        stopInFlight_ = false;
    }
    const auto& room = bots_.front()->LastRoom();
    if (!room || startInFlight_ || stopInFlight_) {
        return;
    }
    // Equal counters mean that no earlier game is still open. With two games asked for, the second
    // start needs both at 1, a lobby snapshot and everyone ready again.
    if (!room->InGame && !gameRunning_ && gamesStarted_ == gamesFinished_ &&
        gamesStarted_ < settings_.Games && LobbyIsReady(*room)) {
        ++gamesStarted_;
        gameStartedAt_ = now;
        startInFlight_ = true;
        control_ = bots_.front()->StartGame();
        WakeWhenDone(control_);
    } else if (room->InGame && gameOverSeen_ && gamesStopped_ < gamesFinished_) {
        // Counted when the call is sent, so in-game snapshots that still arrive after its answer
        // do not lead to a second stop for the same game.
        ++gamesStopped_;
        stopInFlight_ = true;
        control_ = bots_.front()->StopGame();
        WakeWhenDone(control_);
    }
}

bool Table::LobbyIsReady(const model::Room& room) const {
    if (!room.Players || std::ssize(*room.Players) < settings_.Players) {
        return false;
    }
    // Starts at 1 because the first player in the list is not asked to be ready. The rest of the
    // room counts, also players beyond the table's own bots.
    for (std::size_t seat = 1; seat < room.Players->size(); ++seat) {
        if (!(*room.Players)[seat].IsReady) {
            return false;
        }
    }
    return true;
}

// The narrator has its own try block, so a failure in the telling is recorded and the game is
// still counted.
void Table::OnObserved(const model::Room& room) {
    if (narrator_) {
        try {
            narrator_->Observe(room);
        } catch (const std::exception& e) {
            stats_.AddError(std::string("play-by-play: ") + e.what());
        }
    }
    if (!room.InGame) {
        gameRunning_ = false;
        return;
    }
    if (!gameRunning_) {
        gameRunning_ = true;
        // Reset here and not on the return to the lobby, so the flag describes the latest game
        // until the next one begins.
        gameOverSeen_ = false;
        if (!OwnsRoom()) {
            ++gamesStarted_;
            // A joined table learns of the start only from this snapshot. An owning table has set
            // both values in Control, so its time limit runs from the start call.
            gameStartedAt_ = Clock::now();
        }
    }
    if (gameOverSeen_) {
        return;
    }
    try {
        if (IsOver(model::getGameRoundStatus(room))) {
            // Set before the figures are updated: the ended game keeps sending snapshots, and if
            // EndingOf throws, only the tally of endings misses this game and it is not counted
            // twice.
            gameOverSeen_ = true;
            ++gamesFinished_;
            if (settings_.GamesFinished != nullptr) {
                ++*settings_.GamesFinished;
            }
            ++stats_.GamesPlayed;
            ++stats_.Endings[EndingOf(room)];
        }
    } catch (const std::exception& e) {
        stats_.AddError(std::string("reading the room: ") + e.what());
    }
}

// The condition is tested first on each turn, so work that is done counts as success even when the
// deadline has passed or the stop flag is set.
bool Table::PumpUntil(const std::function<bool()>& done, Clock::time_point deadline,
                      const std::atomic<bool>& stop) {
    while (!done()) {
        if (stop || Clock::now() > deadline) {
            return false;
        }
        Idle(PumpAll());
    }
    return true;
}

void Table::Idle(std::size_t ran) {
    // Actions that ran may have queued more, so the caller pumps again at once and the wait begins
    // only after a turn that ran nothing.
    if (ran > 0) {
        return;
    }
    // Nothing to do: sleep until an action is queued for a bot, a task the table waits on
    // completes, or a bot's retry falls due; the cap bounds how late the game's time limit and
    // the stop flag are looked at.
    constexpr auto kLongest = std::chrono::milliseconds(20);
    auto until = Clock::now() + kLongest;
    for (const auto& bot : bots_) {
        if (const auto at = bot->RetryAt()) {
            until = std::min(until, *at);
        }
    }
    wake_->WaitUntil(until);
}

template <class T>
void Table::WakeWhenDone(const Task<T>& task) {
    // The callback holds its own shared pointer to the signal and not the table, so a task that
    // completes after the table is gone still notifies a live object.
    task.ContinueWith([wake = wake_](const Task<T>&) { wake->Notify(); });
}

std::size_t Table::PumpAll() {
    std::size_t ran = 0;
    const auto now = Clock::now();
    for (auto& bot : bots_) {
        ran += bot->Pump(now);
    }
    return ran;
}

}  // namespace valskarn::bot
