#pragma once
// One headless player: a device of its own (installation credential, platform client, room and
// game services) that listens to its room and makes the moves that fall to it. Everything it
// does runs on its device's main thread, which whoever owns the bot drains with Pump.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "bots/Policy.hpp"
#include "bots/Stats.hpp"
#include "bots/WritePace.hpp"
#include "core/DeviceContext.hpp"
#include "core/Task.hpp"
#include "game/DueMove.hpp"
#include "game/GameOperations.hpp"
#include "model/Phase.hpp"
#include "model/Room.hpp"
#include "platform/CloudApp.hpp"
#include "platform/client/IoPool.hpp"
#include "platform/client/Transport.hpp"
#include "rooms/RoomOperation.hpp"

namespace valskarn::bot {

using Clock = std::chrono::steady_clock;

struct BotSettings {
    std::string DeviceName;
    std::string PlayerName;
    std::uint64_t Seed = 0;
    // The installation credential the bot signs in with; empty makes a fresh one. The same
    // credential gives the same user on every sign-in.
    std::string Credential;
    // Log lines of the device's services go to stderr when set; otherwise they are dropped.
    bool Verbose = false;
    // Many bots in one process share a pool's threads for their clients' I/O: the lane of
    // this bot (its table's); none gives the bot an I/O thread of its own.
    platform::client::IoLane Io;
    // Game writes per second this bot makes at most (0: as fast as the game goes), with up to
    // WriteBurst at once: a server refuses writes beyond its per-user budget, and a refused move
    // is only made again.
    double WritesPerSecond = 0;
    double WriteBurst = 100;
    // How long the bot thinks before each move, drawn anew every time between the two, so that
    // a person at the table can follow it. Zero (the load runs' setting): it moves at once.
    std::chrono::milliseconds ThinkMin{0};
    std::chrono::milliseconds ThinkMax{0};
};

// A pace a person can follow: a second or two, now and then a little more.
inline constexpr std::chrono::milliseconds HumanThinkMin{1200};
inline constexpr std::chrono::milliseconds HumanThinkMax{3500};

class BotPlayer : public std::enable_shared_from_this<BotPlayer> {
public:
    using RoomObserver = std::function<void(const model::Room&)>;

    // `stats` and `policy` must outlive the bot; both are used on the bot's main thread only.
    BotPlayer(BotSettings settings, std::shared_ptr<platform::client::Connector> connector,
              Policy& policy, Stats& stats);
    ~BotPlayer();
    BotPlayer(const BotPlayer&) = delete;
    BotPlayer& operator=(const BotPlayer&) = delete;

    DeviceContext& Device() { return *device_; }
    const std::string& PlayerName() const { return settings_.PlayerName; }
    const std::string& Credential() const { return settings_.Credential; }

    // Seating: create a room (completes with its id) or join one by id.
    Task<std::optional<platform::Object>> CreateRoom();
    Task<model::RoomJoinStatus> JoinRoom(std::string roomId);
    // After seating: listen to the room and play.
    void StartPlaying();
    // Signs in without a seat of its own; completes with the bot's user id.
    Task<std::string> SignIn();
    // After SignIn: plays `seat` of `roomId` for its absent player, as that player, while the
    // seat names this bot as its sit-in.
    void SitIn(std::string roomId, std::string seat);
    // The seat this bot sits in for; empty for a bot in a seat of its own.
    const std::string& SatInSeat() const { return seat_; }
    // Once playing: the room is gone, or no longer seats this bot; or the bot was shut down.
    bool Unseated() const { return unseated_ || shutDown_; }
    // Stops listening and closes the platform client; no callback runs afterwards.
    void Shutdown();

    // On the bot's main thread: runs queued work and any retry that has fallen due. Returns how
    // many actions ran.
    std::size_t Pump(Clock::time_point now);
    // When Pump next has work that no queued action announces: a failed move's retry.
    std::optional<Clock::time_point> RetryAt() const { return retryAt_; }

    std::string RoomId() const;
    std::string UserId() const;
    const std::optional<model::Room>& LastRoom() const { return room_; }
    // Called on the main thread with every snapshot, after the bot has acted on it.
    void SetObserver(RoomObserver observer) { observer_ = std::move(observer); }

    // The owner's start and stop of a game.
    Task<platform::Value> StartGame();
    Task<platform::Value> StopGame();

private:
    // One due move: the game it belongs to, the kind, the round and the team attempt.
    using MoveKey = std::tuple<std::int64_t, model::MoveKind, std::int32_t, std::int32_t>;
    struct MoveInFlight {
        Clock::time_point Issued;
        bool Completed = false;
        bool Seen = false;
    };

    void OnSnapshot(const platform::DocumentSnapshot& snapshot);
    void Act();
    void ActInLobby(const model::Room& room);
    void ActInGame(const model::Room& room);
    void Issue(model::MoveKind move, const MoveKey& key, const model::Room& room);
    game::MoveChoice Decide(model::MoveKind move, const model::Room& room);
    void OnMoveDone(const MoveKey& key, const Task<void>& done);
    void RetrySoon();
    // Takes `writes` from the bot's pace, or sets the retry for when they will be there.
    bool TakeWrites(double writes, Clock::time_point now);
    // True once the bot has thought long enough about the due move `key`; otherwise the retry
    // is set for when it will have.
    bool Thought(const MoveKey& key, Clock::time_point now);
    // Whose moves the bot makes: its own, or the seat's it sits in for.
    std::string PlaysAs() const { return seat_.empty() ? UserId() : seat_; }
    void RecordError(const std::string& what, std::exception_ptr error);

    BotSettings settings_;
    Policy& policy_;
    Stats& stats_;
    std::unique_ptr<DeviceContext> device_;
    std::shared_ptr<platform::CloudApp> app_;
    std::shared_ptr<rooms::RoomOperation> rooms_;
    std::shared_ptr<game::GameOperations> game_;
    platform::ListenerRegistration listener_;
    Mind mind_;
    RoomObserver observer_;

    std::optional<model::Room> room_;
    bool inGame_ = false;
    std::int64_t gameIndex_ = 0;
    bool readyInFlight_ = false;
    std::map<MoveKey, MoveInFlight> moves_;
    std::optional<Clock::time_point> retryAt_;
    WritePace pace_;
    std::map<MoveKey, Clock::time_point> thinking_;
    std::string seat_;
    std::string sitInRoom_;
    bool shutDown_ = false;
    bool unseated_ = false;
};

}  // namespace valskarn::bot
