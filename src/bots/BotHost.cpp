#include "bots/BotHost.hpp"

#include <random>

namespace valskarn::bot {

namespace {

// How often the bots' work is looked at when nothing is asked of the host.
constexpr auto kPumpEvery = std::chrono::milliseconds(10);

}  // namespace

BotHost::BotHost(std::shared_ptr<platform::client::Connector> connector, BotHostSettings settings)
    : connector_(std::move(connector)),
      settings_(settings),
      policy_(MakeSensiblePolicy()),
      nextSeed_(settings.Seed != 0 ? settings.Seed : std::random_device{}()) {
    thread_ = std::thread([this] { Run(); });
}

BotHost::~BotHost() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void BotHost::SitIn(std::string roomId, std::string seat, std::function<void(std::string)> ready) {
    MutexLock lock(mutex_);
    requests_.push_back([this, roomId = std::move(roomId), seat = std::move(seat),
                         ready = std::move(ready)]() mutable {
        const SeatKey key{roomId, seat};
        if (auto old = bots_.find(key); old != bots_.end()) {
            old->second->Shutdown();  // a bot of an earlier sit-in not yet sent away
            bots_.erase(old);
        }
        BotSettings bot;
        bot.DeviceName = "sit-in-" + roomId + "-" + std::to_string(nextSeed_);
        bot.PlayerName = "sit-in";
        bot.Seed = nextSeed_++;
        bot.Verbose = settings_.Verbose;
        bot.ThinkMin = settings_.ThinkMin;
        bot.ThinkMax = settings_.ThinkMax;
        auto player = std::make_shared<BotPlayer>(bot, connector_, *policy_, stats_);
        bots_[key] = player;
        {
            MutexLock count(mutex_);
            sitting_ = bots_.size();
        }
        std::weak_ptr<BotPlayer> weak = player;
        player->SignIn().ContinueWith(
            [this, weak, key, ready = std::move(ready)](Task<std::string> signedIn) {
                auto bot = weak.lock();
                if (!bot || !signedIn.IsSucceeded()) {
                    ready({});
                    return;
                }
                bot->SitIn(key.first, key.second);
                ready(signedIn.Result());
            },
            &player->Device().MainThread());
    });
    wake_.notify_all();
}

void BotHost::StandUp(std::string roomId, std::string seat) {
    MutexLock lock(mutex_);
    requests_.push_back([this, key = SeatKey{std::move(roomId), std::move(seat)}] {
        if (auto found = bots_.find(key); found != bots_.end()) {
            found->second->Shutdown();
            bots_.erase(found);
            MutexLock count(mutex_);
            sitting_ = bots_.size();
        }
    });
    wake_.notify_all();
}

std::size_t BotHost::Sitting() const {
    MutexLock lock(mutex_);
    return sitting_;
}

void BotHost::Run() {
    for (;;) {
        std::vector<std::function<void()>> requests;
        {
            MutexLock lock(mutex_);
            wake_.wait_for(lock.Native(), kPumpEvery,
                           [this]() REQUIRES(mutex_) { return stopping_ || !requests_.empty(); });
            if (stopping_) {
                break;
            }
            requests.swap(requests_);
        }
        for (auto& request : requests) {
            request();
        }
        const auto now = Clock::now();
        // A bot may be sent away while its own work runs: the map is copied.
        const auto bots = bots_;
        for (const auto& [key, bot] : bots) {
            bot->Pump(now);
        }
    }
    for (auto& [key, bot] : bots_) {
        bot->Shutdown();
    }
    bots_.clear();
}

}  // namespace valskarn::bot
