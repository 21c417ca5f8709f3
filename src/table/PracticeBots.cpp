/*
 * Seats practice bots at the owner's table, first by asking the server and, when it hosts none, by
 * running them inside this app. New and restored bots both pass through Seat, which starts an
 * asynchronous join; a refused join goes to Forget. Pump drives the bots and afterwards shuts down
 * those that left. The preferences record follows the list of bots, except in Suspend, which
 * empties the list and leaves the record for Restore. Late continuations check a generation token
 * before they touch this object.
 */
#include "table/PracticeBots.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <random>

#include "bots/BotHost.hpp"
#include "core/ErrorText.hpp"
#include "model/Rules.hpp"
#include "platform/CloudApp.hpp"
#include "platform/CloudFunctions.hpp"
#include "protocol/Functions.hpp"
#include "protocol/ServiceError.hpp"
#include "table/TableFlow.hpp"

namespace valskarn::table {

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
    // Suspend leaves the record alone, so destroying the object does not lose bots that Restore
    // could bring back. After Leave the list is already empty and the record already deleted.
    Suspend();
}

std::string PracticeBots::NextBotName(const model::Room& room, std::size_t offset) {
    std::vector<std::string> taken;
    for (const auto& player : room.Players.value_or(std::vector<model::Player>{})) {
        taken.push_back(player.Name);
    }
    return bot::BotHost::PracticeBotName(taken, offset);
}

std::vector<PracticeBots::Kept> PracticeBots::ReadKept() const {
    std::vector<Kept> kept;
    try {
        const auto text = prefs_->GetString(PracticeBotsKey, "");
        if (text.empty()) {
            return kept;
        }
        const auto record = boost::json::parse(text).as_object();
        // A missing field or a wrong type throws here and ends in the catch below, which also
        // drops entries read so far: the result is the whole record or nothing.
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
        // An empty list deletes the key instead of storing an empty record, so the next ReadKept
        // returns early.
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
    // With 5 seated, a table size of 7 and a room limit of at least 7, wanted is 7 and the server
    // is asked for 7 - 5 = 2 bots.
    if (wanted <= seated) {
        return;
    }
    const auto cloud = platform::CloudApp::DefaultInstance(owner_);
    if (!serverHosts_ || !cloud) {
        FillHere(room, wanted);
        return;
    }
    namespace fn = protocol::fn;
    // The token is held weakly: Suspend replaces generation_, the old token expires, and the
    // continuation returns before it reads a member. The log pointer is taken now, so that logging
    // does not go through `this`.
    std::weak_ptr<int> generation = generation_;
    LogManager* log = &owner_.Log();
    cloud->Functions()
        ->CallAsync(std::string(fn::HostPracticeBots::Name),
                    fn::HostPracticeBots::Arguments{roomId_, wanted - seated}.Encode())
        .ContinueWith(
            [this, generation, log, room, wanted](Task<platform::Value> asked) {
                if (!generation.lock()) {
                    return;
                }
                if (asked.IsSucceeded()) {
                    log->Log("The server seats " + std::to_string(wanted - room.Players->size()) +
                             " practice bots");
                    return;
                }
                try {
                    // Rethrown to sort the failure by type. Only Unavailable and UnknownFunction
                    // fall through to local bots; another failure is logged and seats nobody.
                    std::rethrow_exception(asked.Exception());
                } catch (const protocol::ServiceError& error) {
                    if (error.Code() != protocol::ErrorCode::Unavailable &&
                        error.Code() != protocol::ErrorCode::UnknownFunction) {
                        log->LogError(std::string("The server seats no bots: ") + error.what());
                        return;
                    }
                } catch (...) {
                    log->LogError("The server seats no bots: " + ErrorText(asked.Exception()));
                    return;
                }
                // A server without a bot host: the bots are this app's, as before.
                serverHosts_ = false;
                FillHere(room, wanted);
            },
            &owner_.MainThread());
}

void PracticeBots::FillHere(const model::Room& room, std::int32_t wanted) {
    const auto seated = static_cast<std::int32_t>(room.Players->size());
    // The joins finish later, so `room` does not list the new bots yet. Each chosen name is added
    // to this copy, which makes NextBotName treat it as taken for the next bot. Fill has already
    // checked that Players is present.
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
    // Counts up from a random start, so each bot of this table gets a seed of its own, while the
    // policy and the stats are shared by them all.
    settings.Seed = nextSeed_++;
    auto player = std::make_shared<bot::BotPlayer>(settings, connector_, *policy_, stats_);
    bots_.push_back(player);
    // Weak, so that a pending join does not keep a bot alive after it has been dropped.
    std::weak_ptr<bot::BotPlayer> weak = player;
    std::weak_ptr<int> generation = generation_;
    LogManager* log = &owner_.Log();
    player->JoinRoom(roomId_).ContinueWith(
        [this, weak, generation, log](Task<model::RoomJoinStatus> joined) {
            auto bot = weak.lock();
            // The bot may have been released, or it may still exist while the table has been
            // suspended; either way the join has nothing left to do.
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
            // Also rewrites the record, so that Restore does not try to seat this bot again.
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
        // An empty id matches no bot, even one whose own id is empty.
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
    // Runs after the loop, when no bot's work started by Pump is still on the call stack, so a bot
    // forgotten during its own work can now be shut down.
    ShutDownLeavers();
}

void PracticeBots::Leave() {
    // Suspend comes first because it empties bots_; WriteKept then sees an empty list and deletes
    // the record. In the other order the bots would be stored and come back.
    Suspend();
    WriteKept();
}

void PracticeBots::Suspend() {
    // Replaced before the shutdowns, so that a join ending because of them finds its token expired
    // and neither starts a bot nor forgets one.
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
