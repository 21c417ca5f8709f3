/*
 * Serves calls by name: it looks the name up, requires a signed-in caller, runs the admission
 * check and then a registered function or one of the three built in. Starting and stopping a game
 * each work inside one Modify callback, which reads the room, checks the move and returns the
 * writes together, so a throw on the way returns none. Issued room ids are kept apart from the
 * documents, either in the shared store or in a map paired with an expiry queue. Neither mutex is
 * held while a registered function or the admission check runs.
 */
#include "server/GameFunctions.hpp"

#include "model/FieldPaths.hpp"
#include "model/GameRecordUpdate.hpp"
#include "model/Moves.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"
#include "protocol/Functions.hpp"
#include "protocol/ServiceError.hpp"
#include "server/SecureRandom.hpp"

namespace valskarn::server {

namespace fn = protocol::fn;
using protocol::ErrorCode;
using protocol::ServiceError;

namespace {

// Ids are read aloud and typed from another screen: no O beside 0, no I beside 1. Ids issued
// before still join, since a join only checks the id's shape.
constexpr std::string_view kRoomIdAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Bounds the search in GenerateRoomId: after this many ids already taken the call ends with
// Internal instead of looping on.
constexpr int kRoomIdAttempts = 64;

const std::string kRoomCollection(model::paths::RoomCollection);

// Builds the error without throwing it, so callers write the throw themselves and the compiler
// sees that the path ends there.
ServiceError Refused(const std::string& message) {
    return {ErrorCode::FailedPrecondition, message};
}

// Turns both ways a room can be unusable into errors the caller can be told: an absent document
// gives NotFound, one that does not parse gives FailedPrecondition. Other exceptions pass through
// unchanged.
model::Room ReadRoom(const DocumentState& state) {
    if (!state.Exists) {
        throw ServiceError(ErrorCode::NotFound, "Room " + state.Id + " does not exist");
    }
    try {
        return model::RoomFromJson(Value(state.Data));
    } catch (const model::DocumentFormatError& error) {
        throw Refused("Room " + state.Id + " is malformed: " + error.what());
    }
}

// Refuses a move the room does not allow; false for one made already, which changes nothing.
bool RequireAllowed(const model::Room& room, const model::Move& move) {
    // An empty result means the move is allowed; otherwise it carries the kind of refusal and the
    // reason shown to the caller.
    const auto refusal = model::Check(room, move);
    if (!refusal) {
        return true;
    }
    switch (refusal->Why) {
        case model::Refusal::Kind::NotYours:
            throw ServiceError(ErrorCode::PermissionDenied, refusal->Reason);
        case model::Refusal::Kind::AlreadyMade:
            return false;
        // These two kinds leave the switch and share the FailedPrecondition throw below it.
        case model::Refusal::Kind::NotNow:
        case model::Refusal::Kind::Malformed:
            break;
    }
    throw Refused(refusal->Reason);
}

// Takes the set of roles for this number of players and shuffles it, so the position in the result
// decides who gets which. A size mismatch is a fault in the table and not in the request, hence
// logic_error and no ServiceError.
std::vector<model::GameCharacter> DealRoles(std::int32_t count) {
    auto roles = model::RolesInPlay(count);
    if (static_cast<std::int32_t>(roles.size()) != count) {
        throw std::logic_error("The role table has no row for " + std::to_string(count) +
                               " players");
    }
    SecureShuffle(roles);
    return roles;
}

// Packs all changes into a single update of one room, keeping their order. Each textual path is
// parsed into a field path on the way.
DocumentWrite UpdateOf(const std::string& roomId, const model::FieldChanges& changes) {
    DocumentWrite write;
    write.Action = DocumentWrite::Kind::Update;
    write.Collection = kRoomCollection;
    write.Id = roomId;
    for (const auto& change : changes) {
        write.Fields.push_back({ParseFieldPath(change.Path), change.Value});
    }
    return write;
}

}  // namespace

GameFunctions::GameFunctions(DocumentTable& documents, std::chrono::seconds issuedIdLifetime,
                             WallClock now, SharedRoomIds* shared)
    : documents_(documents),
      issuedIdLifetime_(issuedIdLifetime),
      shared_(shared),
      now_(std::move(now)) {}

// Shares issuedMutex_ with the id state; Call copies the admission under the same lock, so a
// replacement takes effect from the next copy.
void GameFunctions::SetCallAdmission(WriteAdmission admission) {
    MutexLock lock(issuedMutex_);
    admission_ = std::move(admission);
}

// Assigning replaces an earlier function of the same name. An empty function keeps its entry in
// the map, but Call treats it as not registered, which is how a name is withdrawn.
void GameFunctions::Register(std::string name, Function function) {
    MutexLock lock(registeredMutex_);
    registered_[std::move(name)] = std::move(function);
}

Value GameFunctions::Call(const std::string& name, const Object& arguments,
                          const std::string& callerUserId) {
    // Copied out so that the function runs without the lock: a slow one does not hold up other
    // calls, and one that calls Register does not deadlock.
    Function registered;
    {
        MutexLock lock(registeredMutex_);
        if (const auto found = registered_.find(name); found != registered_.end()) {
            registered = found->second;
        }
    }
    // The name is judged before the caller, so an unknown name gives UnknownFunction even when
    // nobody is signed in. A function registered under a built-in name takes its place.
    if (!registered && name != fn::GenerateRoomId::Name && name != fn::StartGame::Name &&
        name != fn::StopGame::Name) {
        throw ServiceError(ErrorCode::UnknownFunction,
                           "There is no function named \"" + name + "\"");
    }
    if (callerUserId.empty()) {
        throw ServiceError(ErrorCode::Unauthenticated, "Sign in before calling " + name);
    }
    WriteAdmission admission;
    {
        MutexLock lock(issuedMutex_);
        admission = admission_;
    }
    // No result is looked at, so the admission can stop a call only by throwing. It runs before
    // the arguments are decoded, and so malformed calls pass through it too.
    if (admission) {
        admission(callerUserId);
    }
    if (registered) {
        return registered(arguments, callerUserId);
    }
    if (name == fn::GenerateRoomId::Name) {
        return GenerateRoomId(callerUserId, arguments);
    }
    if (name == fn::StartGame::Name) {
        return StartGame(arguments, callerUserId);
    }
    // Only stopGame can be left here, since the check above turned away every other name.
    return StopGame(arguments, callerUserId);
}

Value GameFunctions::GenerateRoomId(const std::string& caller, const Object& arguments) {
    // Only checked: the id goes to the signed-in caller, whoever the arguments name.
    fn::GenerateRoomId::Arguments::Decode(arguments);
    for (int attempt = 0; attempt < kRoomIdAttempts; ++attempt) {
        // The alphabet has 32 characters, so each one drawn multiplies the number of possible ids
        // by 32.
        auto id = SecureRandomString(model::RoomIdLength, kRoomIdAlphabet);
        // The store is read outside the lock: its write checks claim ids under its own lock.
        if (documents_.Get(kRoomCollection, id).Exists) {
            continue;
        }
        if (shared_ != nullptr) {
            // A false result counts as a taken id and costs one attempt, like a document that
            // already exists.
            if (shared_->Issue(id, caller, issuedIdLifetime_)) {
                return fn::GenerateRoomId::Result{id}.Encode();
            }
            continue;
        }
        const auto now = now_();
        MutexLock lock(issuedMutex_);
        // Expired ids go first, so that one of them drawn again is not mistaken for an id still in
        // use.
        ForgetExpiredLocked(now);
        if (issued_.contains(id)) {
            continue;
        }
        // The same time point is stored in the map and in the queue; ForgetExpiredLocked compares
        // the two for equality to tell which issue an entry belongs to.
        const auto expires = now + issuedIdLifetime_;
        issued_.emplace(id, Issued{caller, expires});
        expiries_.emplace_back(expires, id);
        return fn::GenerateRoomId::Result{id}.Encode();
    }
    throw ServiceError(ErrorCode::Internal, "No unused room id could be found");
}

bool GameFunctions::ClaimIssuedRoomId(const std::string& roomId, const std::string& userId) {
    if (shared_ != nullptr) {
        return shared_->Claim(roomId, userId);
    }
    const auto now = now_();
    MutexLock lock(issuedMutex_);
    ForgetExpiredLocked(now);
    const auto found = issued_.find(roomId);
    // A claim by another user fails and leaves the id in place for the one it was issued to.
    if (found == issued_.end() || found->second.UserId != userId) {
        return false;
    }
    // The queue entry stays behind and is dropped when its time comes, which avoids searching the
    // deque.
    issued_.erase(found);
    return true;
}

// Counts the ids held in memory, after dropping expired ones; ids issued through shared_ are not
// among them.
std::size_t GameFunctions::IssuedRoomIdCount() {
    const auto now = now_();
    MutexLock lock(issuedMutex_);
    ForgetExpiredLocked(now);
    return issued_.size();
}

void GameFunctions::ForgetExpiredLocked(std::chrono::system_clock::time_point now) {
    // An id whose expiry equals the current time is already gone. Example with a lifetime of 60:
    // issued at 0, claimed at 10 and issued again at 20, an id has queue entries for 60 and 80. At
    // 60 the first entry is popped, but the map says 80, so the id stays.
    while (!expiries_.empty() && expiries_.front().first <= now) {
        const auto found = issued_.find(expiries_.front().second);
        // A claimed id, or one issued again since, is not this entry's to remove.
        if (found != issued_.end() && found->second.Expires == expiries_.front().first) {
            issued_.erase(found);
        }
        expiries_.pop_front();
    }
}

Value GameFunctions::StartGame(const Object& arguments, const std::string& caller) {
    const auto roomId = fn::StartGame::Arguments::Decode(arguments).RoomId;
    std::int32_t players = 0;
    documents_.Modify(kRoomCollection, roomId, [&](const DocumentState& state) {
        const auto room = ReadRoom(state);
        // Checked with no roles and crown 0, as the deal depends on the player count of a room
        // that has passed the check.
        model::moves::StartGame start{caller, {}, 0};
        RequireAllowed(room, start);
        players = static_cast<std::int32_t>(room.Players->size());
        // Dealt only once the start is allowed.
        start.Roles = DealRoles(players);
        // The crown is a position among the players: with 5 of them it is drawn from 0 to 4.
        start.Crown =
            static_cast<std::int32_t>(SecureRandomBelow(static_cast<std::uint32_t>(players)));
        // Has to follow the deal, because the changes are derived from the roles and the crown now
        // in the move.
        auto changes = model::ChangesOf(room, start);
        // Every game starts its record afresh, empty, with its deal.
        changes.push_back({std::string(model::paths::Record), model::ToJson(model::GameRecord{})});
        return std::vector<DocumentWrite>{UpdateOf(roomId, changes)};
    });
    return fn::StartGame::Result{roomId, players}.Encode();
}

Value GameFunctions::StopGame(const Object& arguments, const std::string& caller) {
    const auto roomId = fn::StopGame::Arguments::Decode(arguments).RoomId;
    documents_.Modify(kRoomCollection, roomId, [&](const DocumentState& state) {
        const auto room = ReadRoom(state);
        const model::moves::StopGame stop{caller};
        // An empty list of writes leaves the document alone, and the caller still gets the normal
        // result, so stopping twice is no error.
        if (!RequireAllowed(room, stop)) {
            // Already in the lobby: nothing to change.
            return std::vector<DocumentWrite>{};
        }
        auto changes = model::ChangesOf(room, stop);
        // A game stopped before its end says so; one that had ended keeps its ending.
        if (room.GamePlay && room.GamePlay->Record && !room.GamePlay->Record->Ending) {
            changes.push_back({std::string(model::paths::Record),
                               model::ToJson(model::StoppedRecord(*room.GamePlay->Record))});
        }
        return std::vector<DocumentWrite>{UpdateOf(roomId, changes)};
    });
    return fn::StopGame::Result{roomId}.Encode();
}

}  // namespace valskarn::server
