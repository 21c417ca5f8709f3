#include "server/RoomRetention.hpp"

#include <algorithm>
#include <set>

#include "model/FieldPaths.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"
#include "protocol/ServiceError.hpp"
#include "protocol/Tree.hpp"
#include "server/Backend.hpp"

namespace valskarn::server {

namespace tree = protocol::tree;

namespace {

const std::string& RoomCollection() {
    static const std::string name(model::paths::RoomCollection);
    return name;
}

bool GameIsOver(const Object& document) {
    try {
        const auto status = model::getGameRoundStatus(model::RoomFromJson(document));
        return status == model::GameRoundStatus::GOOD_TEAM_WINS ||
               status == model::GameRoundStatus::BAD_TEAM_WINS;
    } catch (const std::exception&) {
        // A document the model cannot read has no game to be over; the idle rule still holds.
        return false;
    }
}

bool AnyoneOnline(const Value& presence) {
    const auto* record = presence.if_object();
    const auto* players = record ? record->if_contains(tree::key::Players) : nullptr;
    return players != nullptr && players->is_object() && !players->get_object().empty();
}

void AddKeys(const Value& map, std::set<std::string>& ids) {
    if (const auto* object = map.if_object()) {
        for (const auto& [key, value] : *object) {
            ids.emplace(key);
        }
    }
}

}  // namespace

bool RemoveRoom(Backend& backend, const std::string& roomId) {
    // Also keeps the tree paths below to the room's own: an id holds no '/'.
    CheckDocumentId(roomId);
    bool removed = backend.Documents().Remove(RoomCollection(), roomId);
    auto& realtime = backend.Tree();
    for (const auto& path : {tree::Presence(roomId), tree::chat::Room(roomId)}) {
        if (!realtime.Get(path).is_null()) {
            realtime.Remove(path);
            removed = true;
        }
    }
    return removed;
}

RoomRetention::RoomRetention(Backend& backend, RetentionOptions options)
    : backend_(backend), options_(options) {}

RoomRetention::~RoomRetention() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (sweeper_.joinable()) {
        sweeper_.join();
    }
}

void RoomRetention::Start() {
    if (options_.Finished.count() == 0 && options_.Abandoned.count() == 0) {
        return;
    }
    sweeper_ = std::thread([this] {
        MutexLock lock(mutex_);
        while (!wake_.wait_for(lock.Native(), options_.SweepEvery,
                               [this]() REQUIRES(mutex_) { return stopping_; })) {
            lock.Unlock();
            try {
                Sweep();
            } catch (const std::exception&) {
                // A store that failed now may not on the next sweep; nothing was half removed
                // that the next one would not finish.
            }
            lock.Lock();
        }
    });
}

RetentionSweep RoomRetention::Sweep() {
    const auto now = backend_.Options().Now();
    std::map<std::string, DocumentState> rooms;
    for (auto& state : backend_.Documents().Query({RoomCollection(), {}, {}, {}})) {
        rooms.emplace(state.Id, std::move(state));
    }
    const auto presence = backend_.Tree().Get(tree::AllPresence());
    std::set<std::string> ids;
    for (const auto& [id, state] : rooms) {
        ids.insert(id);
    }
    AddKeys(presence, ids);
    AddKeys(backend_.Tree().Get(tree::chat::AllRooms()), ids);

    RetentionSweep swept;
    MutexLock lock(mutex_);
    std::map<std::string, Seen> kept;
    for (const auto& id : ids) {
        const auto room = rooms.find(id);
        const auto version = room == rooms.end() ? 0 : room->second.Version;
        const auto* record = presence.is_object() ? presence.get_object().if_contains(id) : nullptr;
        const bool online = record != nullptr && AnyoneOnline(*record);
        auto seen = seen_.find(id);
        Seen current{version, now, now};
        if (seen != seen_.end() && seen->second.Version == version) {
            current.Changed = seen->second.Changed;
            current.Occupied = online ? now : seen->second.Occupied;
        }
        // A finished game counts from its last move, even while its players look at the end;
        // an abandoned room from its last move or its last player, whichever came later.
        const auto unchanged = now - current.Changed;
        const auto idle = now - std::max(current.Changed, current.Occupied);
        const bool over = room != rooms.end() && GameIsOver(room->second.Data);
        std::vector<std::string>* into = nullptr;
        auto why = net::ServerMetrics::RoomRemoval::Finished;
        if (options_.Finished.count() > 0 && over && unchanged >= options_.Finished) {
            into = &swept.Finished;
        } else if (options_.Abandoned.count() > 0 && !online && idle >= options_.Abandoned) {
            into = &swept.Abandoned;
            why = net::ServerMetrics::RoomRemoval::Abandoned;
        }
        try {
            if (into != nullptr && RemoveRoom(backend_, id)) {
                into->push_back(id);
                backend_.Metrics().RoomRemoved(why);
                continue;
            }
        } catch (const protocol::ServiceError&) {
            // Another node moved the room on (or removed it) first: looked at again next time.
        }
        kept.emplace(id, current);
    }
    seen_ = std::move(kept);
    return swept;
}

}  // namespace valskarn::server
