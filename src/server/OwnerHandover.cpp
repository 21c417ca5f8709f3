/*
 * Moves a room's owner role to the next present player once the owner has left or been away too
 * long. A background thread sweeps the rooms periodically, and a removal observer on the tree
 * wakes it early when players remove their own presence. Sweep picks the rooms that are due, using
 * the absence times kept from the sweep before, and HandOver decides again inside the document's
 * Modify before writing. The mutex guards only the notes and flags, and is not held while the
 * stores are read or written.
 */
#include "server/OwnerHandover.hpp"

#include <algorithm>

#include "model/FieldPaths.hpp"
#include "model/RoomJson.hpp"
#include "model/RoomOptions.hpp"
#include "model/Rules.hpp"
#include "protocol/Records.hpp"
#include "protocol/ServiceError.hpp"
#include "protocol/Tree.hpp"
#include "server/Backend.hpp"
#include "server/Paths.hpp"

namespace valskarn::server {

namespace tree = protocol::tree;

namespace {

const std::string kRoomCollection(model::paths::RoomCollection);
// Longer than any sync of the removal the note is about.
constexpr auto kLeaveNoteLife = std::chrono::seconds(10);

std::optional<model::Room> ReadRoom(const Object& data) {
    try {
        return model::RoomFromJson(Value(data));
    } catch (const model::DocumentFormatError&) {
        return std::nullopt;  // the rules never let such a room in; nothing to hand over
    }
}

bool IsSeated(const model::Room& room, const std::string& userId) {
    return room.Players && std::any_of(room.Players->begin(), room.Players->end(),
                                       [&](const auto& p) { return p.UserId == userId; });
}

}  // namespace

std::optional<model::Player> NextOwner(const model::Room& room, const Value& presence) {
    if (!room.RoomOwner || !room.Players || room.Players->empty()) {
        return std::nullopt;
    }
    const auto& players = *room.Players;
    const auto& ownerId = room.RoomOwner->UserId;
    // Both are needed: an owner who is online but no longer has a seat counts as absent.
    if (IsSeated(room, ownerId) && protocol::ListsOnline(presence, ownerId)) {
        return std::nullopt;
    }
    // The search starts one seat after the owner's and wraps round. With seats A, B, C, D and
    // owner C, from is 3 and the order is D, A, B. An owner without a seat leaves from at 0, so
    // the first seat is tried first.
    std::size_t from = 0;
    for (std::size_t i = 0; i < players.size(); ++i) {
        if (players[i].UserId == ownerId) {
            from = i + 1;
        }
    }
    for (std::size_t step = 0; step < players.size(); ++step) {
        const auto& candidate = players[(from + step) % players.size()];
        if (candidate.UserId != ownerId && !model::HasBotMark(candidate.Name) &&
            protocol::ListsOnline(presence, candidate.UserId)) {
            return candidate;
        }
    }
    return std::nullopt;
}

OwnerHandover::OwnerHandover(Backend& backend, HandoverOptions options)
    : backend_(backend), options_(options) {
    backend_.Tree().SetRemovalObserver(
        [this](const Writer& writer, const std::string& path) { NoteLeave(path, writer.UserId); });
}

OwnerHandover::~OwnerHandover() {
    // Detached first, because the observer captures this; then the thread is told to stop, and the
    // join waits for a sweep under way.
    backend_.Tree().SetRemovalObserver(nullptr);
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (sweeper_.joinable()) {
        sweeper_.join();
    }
}

void OwnerHandover::NoteLeave(const std::string& path, const std::string& userId) {
    // room/ROOM/players/USER, or its online flag: the player's own presence in a room.
    const auto segments = ParseTreePath(path);
    // The writer must be the player named in the path: a presence removed by someone else is no
    // leave, and that owner still gets the grace period if seated.
    if (segments.size() < 4 || segments[0] != tree::key::Rooms ||
        segments[2] != tree::key::Players || segments[3] != userId) {
        return;
    }
    const auto now = backend_.Options().Now();
    {
        MutexLock lock(mutex_);
        // Leaving again renews the time, so the note's life counts from the latest removal.
        left_.insert_or_assign({segments[1], userId}, now);
        woken_ = true;
    }
    wake_.notify_all();
}

void OwnerHandover::Start() {
    sweeper_ = std::thread([this] {
        MutexLock lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock.Native(), options_.SweepEvery,
                           [this]() REQUIRES(mutex_) { return stopping_ || woken_; });
            if (stopping_) {
                break;
            }
            // Cleared before the sweep, not after, so that a leave noted while it runs sets the
            // flag again and brings another sweep at once.
            woken_ = false;
            lock.Unlock();
            try {
                Sweep();
            } catch (const std::exception&) {
                // A store that failed now may not on the next sweep; a handover is one commit.
            }
            lock.Lock();
        }
    });
}

std::vector<std::string> OwnerHandover::Sweep() {
    const auto now = backend_.Options().Now();
    std::map<std::pair<std::string, std::string>, std::chrono::system_clock::time_point> left;
    {
        MutexLock lock(mutex_);
        // A note that led to no handover must not linger, or it would cut short the grace of a
        // later, unrelated absence.
        std::erase_if(left_, [&](const auto& note) { return now - note.second > kLeaveNoteLife; });
        left = left_;
    }
    std::vector<std::string> changed;
    std::map<std::string, Absence> absent;
    std::map<std::string, Absence> seen;
    {
        MutexLock lock(mutex_);
        seen = absent_;
    }
    for (const auto& state : backend_.Documents().Query({kRoomCollection, {}, {}, {}})) {
        const auto room = ReadRoom(state.Data);
        if (!room || !room->RoomOwner) {
            continue;
        }
        const auto& ownerId = room->RoomOwner->UserId;
        const auto presence = backend_.Tree().Get(tree::Presence(state.Id));
        if (!NextOwner(*room, presence)) {
            continue;  // present, or nobody to take over
        }
        // An absence counts from the first sweep that saw it, and starts over when the role has
        // since passed to another owner.
        auto since = now;
        if (const auto found = seen.find(state.Id);
            found != seen.end() && found->second.OwnerId == ownerId) {
            since = found->second.Since;
        }
        std::optional<std::int32_t> grace;
        try {
            grace = model::GraceSeconds(*room);
        } catch (const model::DocumentFormatError&) {
            grace = model::DefaultGraceSeconds;  // written before the option was checked
        }
        // An owner without a seat, or with a fresh leave note, is replaced without waiting for the
        // grace period.
        const bool gone = !IsSeated(*room, ownerId) || left.contains({state.Id, ownerId});
        // With a grace of 30 seconds, an owner first seen absent at 12:00:00 is overdue from the
        // sweep at 12:00:30; a grace of 0 is overdue at once. Without a grace value, time alone
        // never moves the role.
        const bool overdue = grace && now - since >= std::chrono::seconds(*grace);
        if ((gone || overdue) && HandOver(state.Id, ownerId)) {
            changed.push_back(state.Id);
            MutexLock lock(mutex_);
            // The note has done its work; left in place, it would count against the same player on
            // becoming owner again within its life.
            left_.erase({state.Id, ownerId});
            continue;
        }
        // Also reached when HandOver changed nothing, so the absence keeps its start time and is
        // tried again next sweep.
        absent.emplace(state.Id, Absence{ownerId, since});
    }
    MutexLock lock(mutex_);
    // Replaced whole, not merged: rooms that vanished, whose owner is back or where nobody can
    // take over drop out, and a later absence there starts counting from zero.
    absent_ = std::move(absent);
    return changed;
}

bool OwnerHandover::HandOver(const std::string& roomId, const std::string& ownerId) {
    bool handed = false;
    std::string to;
    try {
        backend_.Documents().Modify(kRoomCollection, roomId, [&](const DocumentState& state) {
            // Reset on each run, since Modify may call this again with a newer version after an
            // earlier attempt had set it.
            handed = false;
            const auto room = state.Exists ? ReadRoom(state.Data) : std::nullopt;
            // Decided against this very version: another node's handover, or the owner's
            // return, since the sweep read the room leaves nothing to do.
            if (!room || !room->RoomOwner || room->RoomOwner->UserId != ownerId) {
                return std::vector<DocumentWrite>{};
            }
            const auto next = NextOwner(*room, backend_.Tree().Get(tree::Presence(roomId)));
            if (!next) {
                return std::vector<DocumentWrite>{};
            }
            DocumentWrite write;
            write.Action = DocumentWrite::Kind::Update;
            write.Collection = kRoomCollection;
            write.Id = roomId;
            // Only the owner field is written; seats and game state stay as they are.
            write.Fields.push_back({ParseFieldPath(model::paths::RoomOwner), model::ToJson(*next)});
            handed = true;
            to = next->UserId;
            return std::vector<DocumentWrite>{std::move(write)};
        });
    } catch (const protocol::ServiceError&) {
        return false;  // the room went, or kept changing: looked at again next sweep
    }
    // Told after Modify has returned, so a decision that failed to commit is not reported.
    if (handed && options_.OnHandover) {
        options_.OnHandover(roomId, ownerId, to);
    }
    return handed;
}

}  // namespace valskarn::server
