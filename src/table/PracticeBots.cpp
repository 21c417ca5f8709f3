#include "table/PracticeBots.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <random>

#include "core/ErrorText.hpp"
#include "model/Rules.hpp"
#include "table/TableFlow.hpp"

namespace valskarn::table {

namespace {

constexpr const char* BotNames[] = {"Astrid", "Bjorn", "Eira",   "Gunnar", "Hilda",
                                    "Ivar",   "Runa",  "Sigurd", "Toke",   "Ulfhild"};

// A name as the table tells names apart: without the bot mark and without case. The bots' names
// are ASCII, so folding ASCII alone is enough to keep a bot off a person's name.
std::string Comparable(std::string_view name) {
    if (name.starts_with(model::BotNameMark)) {
        name.remove_prefix(model::BotNameMark.size());
    }
    std::string folded(name);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return c < 0x80 ? std::toupper(c) : c; });
    return folded;
}

bool NameTaken(const model::Room& room, const std::string& name) {
    const auto wanted = Comparable(name);
    return room.Players && std::any_of(room.Players->begin(), room.Players->end(),
                                       [&](const auto& p) { return Comparable(p.Name) == wanted; });
}

}  // namespace

PracticeBots::PracticeBots(DeviceContext& owner,
                           std::shared_ptr<platform::client::Connector> connector,
                           std::shared_ptr<app::PrefsStore> prefs, std::string roomId)
    : owner_(owner),
      connector_(std::move(connector)),
      prefs_(std::move(prefs)),
      roomId_(std::move(roomId)),
      policy_(bot::MakeSensiblePolicy()),
      nextSeed_(std::random_device{}()) {}

PracticeBots::~PracticeBots() {
    Suspend();
}

std::string PracticeBots::NextBotName(const model::Room& room, std::size_t offset) {
    const std::size_t count = std::size(BotNames);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = std::string(model::BotNameMark) + BotNames[(offset + i) % count];
        // A bot's name is in upper case, beside the mark that tells it from a person.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return c < 0x80 ? std::toupper(c) : c; });
        if (!NameTaken(room, name)) {
            return name;
        }
    }
    return std::string(model::BotNameMark) + "BOT";
}

std::vector<PracticeBots::Kept> PracticeBots::ReadKept() const {
    std::vector<Kept> kept;
    try {
        const auto text = prefs_->GetString(PracticeBotsKey, "");
        if (text.empty()) {
            return kept;
        }
        const auto record = boost::json::parse(text).as_object();
        if (record.at("room").as_string() != roomId_) {
            return kept;  // bots of an earlier room
        }
        for (const auto& entry : record.at("bots").as_array()) {
            const auto& bot = entry.as_object();
            kept.push_back({std::string(bot.at("credential").as_string()),
                            std::string(bot.at("name").as_string())});
        }
    } catch (const std::exception& e) {
        owner_.Log().LogError(std::string("The kept practice bots cannot be read: ") + e.what());
        kept.clear();
    }
    return kept;
}

void PracticeBots::WriteKept() {
    boost::json::array list;
    for (const auto& bot : bots_) {
        list.push_back({{"credential", bot->Credential()}, {"name", bot->PlayerName()}});
    }
    try {
        if (list.empty()) {
            prefs_->DeleteKey(PracticeBotsKey);
        } else {
            prefs_->SetString(PracticeBotsKey, boost::json::serialize(boost::json::object{
                                                   {"room", roomId_}, {"bots", std::move(list)}}));
        }
        prefs_->Save();
    } catch (const std::exception& e) {
        owner_.Log().LogError(std::string("The practice bots cannot be kept: ") + e.what());
    }
}

void PracticeBots::Restore() {
    for (auto& kept : ReadKept()) {
        Seat(std::move(kept));
    }
}

void PracticeBots::Fill(const model::Room& room, std::int32_t tableSize) {
    if (room.InGame || !room.Players) {
        return;
    }
    const auto seated = static_cast<std::int32_t>(room.Players->size());
    const auto wanted = std::min(tableSize, model::MAX_PLAYER_COUNT_PER_ROOM);
    model::Room naming = room;
    for (std::int32_t i = seated; i < wanted; ++i) {
        Kept kept{"", NextBotName(naming, bots_.size() + static_cast<std::size_t>(i))};
        naming.Players->push_back(model::Player{kept.Name, "", false, false});
        Seat(std::move(kept));
    }
    WriteKept();
}

void PracticeBots::Seat(Kept kept) {
    bot::BotSettings settings;
    settings.DeviceName = owner_.Name() + "-bot" + std::to_string(bots_.size() + 1);
    settings.PlayerName = kept.Name;
    settings.Credential = kept.Credential;
    settings.Seed = nextSeed_++;
    auto player = std::make_shared<bot::BotPlayer>(settings, connector_, *policy_, stats_);
    bots_.push_back(player);
    std::weak_ptr<bot::BotPlayer> weak = player;
    std::weak_ptr<int> generation = generation_;
    LogManager* log = &owner_.Log();
    player->JoinRoom(roomId_).ContinueWith(
        [this, weak, generation, log](Task<model::RoomJoinStatus> joined) {
            auto bot = weak.lock();
            if (!bot || !generation.lock()) {
                return;
            }
            if (joined.IsSucceeded() && SeatsThePlayer(joined.Result())) {
                bot->StartPlaying();
                log->Log("Practice bot seated: " + bot->PlayerName());
                return;
            }
            log->LogError("Practice bot " + bot->PlayerName() + " could not sit down: " +
                          (joined.IsSucceeded() ? "the room refused the seat"
                                                : ErrorText(joined.Exception(), "cancelled")));
            Forget(bot);
        },
        &player->Device().MainThread());
}

void PracticeBots::Forget(const std::shared_ptr<bot::BotPlayer>& bot) {
    // Shut down after its own work has run: this may be running inside it.
    leaving_.push_back(bot);
    std::erase(bots_, bot);
    WriteKept();
}

bool PracticeBots::Remove(const std::string& userId) {
    const auto found = std::find_if(bots_.begin(), bots_.end(), [&](const auto& bot) {
        return !userId.empty() && bot->UserId() == userId;
    });
    if (found == bots_.end()) {
        return false;
    }
    Forget(*found);
    return true;
}

void PracticeBots::Pump() {
    const auto now = bot::Clock::now();
    // A bot may be forgotten while its work runs.
    const auto bots = bots_;
    for (const auto& bot : bots) {
        bot->Pump(now);
    }
    ShutDownLeavers();
}

void PracticeBots::Leave() {
    Suspend();
    WriteKept();
}

void PracticeBots::Suspend() {
    generation_ = std::make_shared<int>(0);
    for (const auto& bot : bots_) {
        bot->Shutdown();
    }
    bots_.clear();
    ShutDownLeavers();
}

void PracticeBots::ShutDownLeavers() {
    for (const auto& bot : leaving_) {
        bot->Shutdown();
    }
    leaving_.clear();
}

}  // namespace valskarn::table
