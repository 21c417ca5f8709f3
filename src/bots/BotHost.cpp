#include "bots/BotHost.hpp"

#include <algorithm>
#include <cctype>
#include <random>

#include "model/Rules.hpp"

namespace valskarn::bot {

namespace {

// How often the bots' work is looked at when nothing is asked of the host.
constexpr auto kPumpEvery = std::chrono::milliseconds(10);

}  // namespace

// A configured seed of 0 draws a random first seed. Any other value gives a repeatable series: 7
// leads to 7, 8, 9 for the first three bots.
BotHost::BotHost(std::shared_ptr<platform::client::Connector> connector, BotHostSettings settings)
    : connector_(std::move(connector)),
      settings_(settings),
      policy_(MakeSensiblePolicy()),
      nextSeed_(settings.Seed != 0 ? settings.Seed : std::random_device{}()) {
    // The thread starts in the body, when all members are constructed, because Run uses them at
    // once.
    thread_ = std::thread([this] { Run(); });
}

BotHost::~BotHost() {
    {
        // Setting the flag under the lock keeps the change from slipping between Run's test of it
        // and its wait.
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Run shuts the bots down before it returns, so joining here ends all use of the members
    // before they are destroyed.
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
        // The seed keeps device names apart when the same room asks again: room "R7" with seed 41
        // gives "sit-in-R7-41", and the next bot uses 42.
        bot.DeviceName = "sit-in-" + roomId + "-" + std::to_string(nextSeed_);
        bot.PlayerName = "sit-in";
        bot.Seed = nextSeed_++;
        bot.Verbose = settings_.Verbose;
        bot.ThinkMin = settings_.ThinkMin;
        bot.ThinkMax = settings_.ThinkMax;
        auto player = std::make_shared<BotPlayer>(bot, connector_, *policy_, stats_);
        bots_[key] = player;
        {
            // Run calls requests with mutex_ released, so locking here cannot deadlock. The count
            // is a copy for other threads, which must not read bots_ itself.
            MutexLock count(mutex_);
            sitting_ = bots_.size();
        }
        // The bot may be sent away before its sign-in ends. A weak pointer lets the continuation
        // notice that without keeping the bot alive.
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

// Tries the names in turn from offset, wrapping at the end of the list, and returns the first that
// is free. With ten names, offset 12 starts at index 2 and gives the mark plus "EIRA"; if taken
// holds "Eira" in any case, with or without the mark, the next candidate is "GUNNAR".
std::string BotHost::PracticeBotName(const std::vector<std::string>& taken, std::size_t offset) {
    static constexpr const char* kNames[] = {"Astrid", "Bjorn", "Eira",   "Gunnar", "Hilda",
                                             "Ivar",   "Runa",  "Sigurd", "Toke",   "Ulfhild"};
    // The bots' names are ASCII, so folding ASCII alone keeps a bot off a person's name.
    const auto comparable = [](std::string_view name) {
        if (name.starts_with(model::BotNameMark)) {
            name.remove_prefix(model::BotNameMark.size());
        }
        std::string folded(name);
        // Bytes from 0x80 up are parts of non-ASCII characters and pass unchanged. The unsigned
        // type keeps them from reaching toupper as negative values.
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char c) { return c < 0x80 ? std::toupper(c) : c; });
        return folded;
    };
    const std::size_t count = std::size(kNames);
    for (std::size_t i = 0; i < count; ++i) {
        // A bot's name is in upper case, beside the mark that tells it from a person.
        const auto name =
            std::string(model::BotNameMark) + comparable(kNames[(offset + i) % count]);
        const auto wanted = comparable(name);
        if (std::none_of(taken.begin(), taken.end(),
                         [&](const std::string& other) { return comparable(other) == wanted; })) {
            return name;
        }
    }
    // Reached when taken covers all the listed names.
    return std::string(model::BotNameMark) + "BOT";
}

void BotHost::Practice(std::string roomId, std::int32_t count, std::vector<std::string> taken) {
    MutexLock lock(mutex_);
    requests_.push_back(
        [this, roomId = std::move(roomId), count, taken = std::move(taken)]() mutable {
            for (std::int32_t i = 0; i < count; ++i) {
                BotSettings bot;
                bot.DeviceName = "practice-" + roomId + "-" + std::to_string(nextSeed_);
                // nextSeed_ also grows in this loop, so the offset moves by two per bot: starting
                // at 20, the offsets are 20, 22 and 24, which give Astrid, Eira and Hilda when
                // those are free.
                bot.PlayerName = PracticeBotName(taken, static_cast<std::size_t>(nextSeed_ + i));
                // Adding the name to the list makes the next bot of this batch avoid it too.
                taken.push_back(bot.PlayerName);
                bot.Seed = nextSeed_++;
                bot.Verbose = settings_.Verbose;
                bot.ThinkMin = settings_.ThinkMin;
                bot.ThinkMax = settings_.ThinkMax;
                auto player = std::make_shared<BotPlayer>(bot, connector_, *policy_, stats_);
                practice_.push_back(player);
                std::weak_ptr<BotPlayer> weak = player;
                player->JoinRoom(roomId).ContinueWith(
                    [weak](Task<model::RoomJoinStatus> joined) {
                        auto bot = weak.lock();
                        if (!bot) {
                            return;
                        }
                        // A player already in the room counts as joined, so that answer also
                        // starts play.
                        if (joined.IsSucceeded() &&
                            (joined.Result() == model::RoomJoinStatus::SUCCESS ||
                             joined.Result() == model::RoomJoinStatus::EXISITING_PLAYER)) {
                            bot->StartPlaying();
                        } else {
                            bot->Shutdown();  // dropped by the next pump
                        }
                    },
                    &player->Device().MainThread());
            }
            MutexLock counted(mutex_);
            practising_ = practice_.size();
        });
    wake_.notify_all();
}

void BotHost::Dismiss(std::string roomId) {
    MutexLock lock(mutex_);
    requests_.push_back([this, roomId = std::move(roomId)] {
        // The bot is shut down inside the predicate, just before its entry is erased; bots of
        // other rooms stay.
        std::erase_if(practice_, [&](const auto& bot) {
            if (bot->RoomId() != roomId) {
                return false;
            }
            bot->Shutdown();
            return true;
        });
        MutexLock counted(mutex_);
        practising_ = practice_.size();
    });
    wake_.notify_all();
}

// Each function holds a shared pointer to the host, so the host and its thread live at least as
// long as any copy of the result.
platform::client::EmbeddedBotHost BotHost::FunctionsOf(std::shared_ptr<BotHost> host) {
    return {
        [host](const std::string& roomId, const std::string& seat,
               std::function<void(std::string)> ready) {
            host->SitIn(roomId, seat, std::move(ready));
        },
        [host](const std::string& roomId, const std::string& seat) { host->StandUp(roomId, seat); },
        [host](const std::string& roomId, std::int32_t count, std::vector<std::string> taken) {
            host->Practice(roomId, count, std::move(taken));
        },
        [host](const std::string& roomId) { host->Dismiss(roomId); }};
}

// Reads the published count, which lags behind a call to Practice or Dismiss until the bots'
// thread has run that request.
std::size_t BotHost::Practising() const {
    MutexLock lock(mutex_);
    return practising_;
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
            // The wait ends on a request, on stopping, or after 10 ms. The timeout matters because
            // the bots need pumping even when nothing is asked.
            wake_.wait_for(lock.Native(), kPumpEvery,
                           [this]() REQUIRES(mutex_) { return stopping_ || !requests_.empty(); });
            if (stopping_) {
                break;
            }
            // Swapping empties the queue in one short step. Requests take mutex_ themselves, so
            // they have to run after this lock is released.
            requests.swap(requests_);
        }
        for (auto& request : requests) {
            request();
        }
        // One time is taken for the whole round, so the bots are pumped against the same instant.
        const auto now = Clock::now();
        // A bot may be sent away while its own work runs: the map is copied.
        const auto bots = bots_;
        for (const auto& [key, bot] : bots) {
            bot->Pump(now);
        }
        // The copy keeps the loop valid and the bots alive if practice_ changes during a pump.
        const auto practice = practice_;
        for (const auto& bot : practice) {
            bot->Pump(now);
        }
        // A practice bot goes once it is no longer seated: kicked, or its room removed.
        const auto before = practice_.size();
        std::erase_if(practice_, [](const auto& bot) {
            if (bot->Unseated()) {
                bot->Shutdown();
                return true;
            }
            return false;
        });
        // The lock is taken only when the size changed, which spares most idle rounds a second
        // locking.
        if (practice_.size() != before) {
            MutexLock counted(mutex_);
            practising_ = practice_.size();
        }
    }
    // Bots are shut down here, on the thread that pumped them, and not by the destructor's caller.
    for (auto& [key, bot] : bots_) {
        bot->Shutdown();
    }
    bots_.clear();
    for (auto& bot : practice_) {
        bot->Shutdown();
    }
    practice_.clear();
}

}  // namespace valskarn::bot
