#pragma once
// Bots that live where the table lives: a host beside a server, whose bots connect to it as
// clients of their own (their own sign-in, the same rules as any player's) and play on a
// thread of the host's, so that no phone has to stay up for them. The server asks it for a bot
// to sit in for a player who is gone, and sends that bot away when the player is back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bots/BotPlayer.hpp"
#include "bots/Policy.hpp"
#include "bots/Stats.hpp"
#include "core/Mutex.hpp"
#include "platform/client/Transport.hpp"
#include "platform/inprocess/EmbeddedServer.hpp"

namespace valskarn::bot {

struct BotHostSettings {
    // Their pace: a person's by default; zero for load runs.
    std::chrono::milliseconds ThinkMin = HumanThinkMin;
    std::chrono::milliseconds ThinkMax = HumanThinkMax;
    // The bots' log lines go to stderr.
    bool Verbose = false;
    std::uint64_t Seed = 0;  // 0: drawn
};

class BotHost {
public:
    // The bots connect through `connector`, to the server this host sits beside.
    explicit BotHost(std::shared_ptr<platform::client::Connector> connector,
                     BotHostSettings settings = {});
    // Sends every bot away and stops the host's thread.
    ~BotHost();
    BotHost(const BotHost&) = delete;
    BotHost& operator=(const BotHost&) = delete;

    // From any thread. Signs a new bot in to play `seat` of `roomId`; `ready` hears its user id
    // once it listens to the room, or an empty id when it could not sign in (on the host's
    // thread).
    void SitIn(std::string roomId, std::string seat, std::function<void(std::string)> ready);
    // The bot playing `seat` of `roomId`, if any, leaves.
    void StandUp(std::string roomId, std::string seat);
    // The bots now sitting in.
    std::size_t Sitting() const;
    // From any thread. Seats `count` practice bots in the lobby of `roomId`, named apart from
    // `taken`; each plays there until it is no longer seated (kicked, or the room gone).
    void Practice(std::string roomId, std::int32_t count, std::vector<std::string> taken);
    // From any thread. The practice bots of `roomId` leave (their seats stay as they are).
    void Dismiss(std::string roomId);
    // The practice bots now seated or sitting down.
    std::size_t Practising() const;

    // What a server calls on `host`, holding it for as long as it keeps the functions.
    static platform::client::EmbeddedBotHost FunctionsOf(std::shared_ptr<BotHost> host);

    // A name for the next practice bot that none of `taken` has, compared as the table tells
    // names apart (without case or the bot mark).
    static std::string PracticeBotName(const std::vector<std::string>& taken, std::size_t offset);

private:
    using SeatKey = std::pair<std::string, std::string>;
    void Run();

    std::shared_ptr<platform::client::Connector> connector_;
    BotHostSettings settings_;
    std::unique_ptr<Policy> policy_;
    Stats stats_;  // the host's thread only
    std::uint64_t nextSeed_ = 1;

    mutable Mutex mutex_;
    std::vector<std::function<void()>> requests_ GUARDED_BY(mutex_);
    std::size_t sitting_ GUARDED_BY(mutex_) = 0;
    std::size_t practising_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::condition_variable wake_;
    // The host's thread only.
    std::map<SeatKey, std::shared_ptr<BotPlayer>> bots_;
    std::vector<std::shared_ptr<BotPlayer>> practice_;
    std::thread thread_;
};

}  // namespace valskarn::bot
