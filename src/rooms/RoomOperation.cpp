/*
 * Signs the device in, creates or joins a room document and edits its player list, while keeping a
 * local copy of the room and of the player's identity. Join, ready and kick each read the document
 * and write the changed list inside one store transaction, so the decision rests on the list being
 * replaced. Presence lives apart, in the realtime database, and join and kick touch it only after
 * their transaction. Creating and joining sign in first, because the later steps need the user id.
 * The identity fields share one mutex, held only for short copies and never across a co_await.
 */
#include "rooms/RoomOperation.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "core/ErrorText.hpp"
#include "model/FieldPaths.hpp"
#include "model/RoomJson.hpp"
#include "platform/TransactionBody.hpp"
#include "protocol/Functions.hpp"
#include "protocol/Records.hpp"
#include "protocol/Tree.hpp"
#include "rooms/Keys.hpp"

namespace valskarn::rooms {

using platform::BindTransactionBody;
using platform::DocumentReference;
using platform::FieldUpdates;
using platform::FieldValue;
using platform::Object;
using platform::Transaction;
using platform::Value;

namespace {

// The players are stored as one field, so a change to a single player still writes the whole array
// built here. An empty vector gives an empty array, not null.
Value PlayersJson(const std::vector<model::Player>& players) {
    boost::json::array array;
    for (const auto& player : players) {
        array.push_back(model::ToJson(player));
    }
    return array;
}

// A cancelled sign-in completes with no user; the steps that need the user's id stop here.
const platform::User& RequireUser(const std::optional<platform::User>& user) {
    if (!user) {
        throw std::runtime_error("No user is signed in");
    }
    return *user;
}

// The outcomes after which the player sits in the room's list.
bool AdmitsPlayer(RoomJoinStatus status) {
    return status == RoomJoinStatus::SUCCESS || status == RoomJoinStatus::EXISITING_PLAYER ||
           status == RoomJoinStatus::EXISITING_OWNER;
}

// Ids are compared exactly, and end() means that nobody in the list has this one. The iterator
// points into the caller's vector, so use it before that vector changes size.
auto FindMember(std::vector<model::Player>& players, const std::string& userId) {
    return std::find_if(players.begin(), players.end(),
                        [&](const model::Player& p) { return p.UserId == userId; });
}

}  // namespace

// The cast drops the fraction: 12.9 seconds after the epoch reads as 12.
std::int64_t UnixSecondsNow() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The object has to be owned by a shared_ptr, because its coroutines call shared_from_this, which
// throws on an object without such an owner.
std::shared_ptr<RoomOperation> RoomOperation::Instance(DeviceContext& device) {
    return device.GetOrCreate<RoomOperation>(
        [&device] { return std::make_shared<RoomOperation>(device); });
}

std::shared_ptr<RoomOperation> RoomOperation::Instance() {
    return Instance(DeviceContext::Current());
}

// A coroutine already running on the old object holds its own reference and finishes there; the
// next Instance call builds a new object with fresh identity fields.
void RoomOperation::DestroyLocalRoom(DeviceContext& device) {
    device.Reset<RoomOperation>();
}

void RoomOperation::DestroyLocalRoom() {
    DestroyLocalRoom(DeviceContext::Current());
}

// The service handles all come from one app object, which app_ keeps so that CloseOperations can
// dispose of it at the end. mDatabaseRef_ is the root of the realtime tree; each presence call
// adds its own path below it.
RoomOperation::RoomOperation(DeviceContext& device)
    : device_(&device), app_(platform::CloudApp::DefaultInstance(device)) {
    functions_ = app_->Functions();
    auth_ = app_->Auth();
    mDatabaseRef_ = app_->Realtime()->RootReference();
    documentStore_ = app_->Documents();
    roomCollectionRef_ = documentStore_->Collection(std::string(model::paths::RoomCollection));
}

// ---------------------------------------------------------------------------------------------
// Sign-in, create, join

Task<std::optional<platform::User>> RoomOperation::signInAnonymously() {
    // Keeps the object alive while the coroutine is suspended, even if DestroyLocalRoom drops the
    // device's reference meanwhile. The other coroutines here begin the same way for the same
    // reason.
    auto self = shared_from_this();
    std::optional<platform::User> user;
    std::exception_ptr failure;
    bool canceled = false;
    try {
        user = co_await auth_->SignInAnonymouslyAsync();
    } catch (const TaskCanceledError&) {
        canceled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (canceled) {
        device_->Log().LogError("SignInAnonymouslyAsync was canceled.");
        co_return std::nullopt;
    }
    // The handlers above only record the outcome; logging and rethrowing happen here, and the
    // caller gets the original exception. userId_ is set only after a success, so a cancelled or
    // failed attempt leaves the earlier id in place.
    if (failure) {
        device_->Log().LogError("SignInAnonymouslyAsync encountered an error: " +
                                ErrorText(failure));
        std::rethrow_exception(failure);
    }
    SetUserId(user->UserId);
    co_return user;
}

Task<std::optional<Object>> RoomOperation::getRoomId(std::string userid) {
    auto self = shared_from_this();
    using Function = protocol::fn::GenerateRoomId;
    // Built before the co_await: a temporary inside it is not destroyed safely by GCC 12.
    const Function::Arguments arguments{std::move(userid)};
    auto request = arguments.Encode();
    Value data = co_await functions_->CallAsync(std::string(Function::Name), std::move(request));
    // Null means that the function had nothing to return and is passed on as an empty optional;
    // any other value that is not a map is an error and faults the task.
    if (data.is_null()) {
        co_return std::nullopt;
    }
    if (!data.is_object()) {
        throw std::runtime_error("generateRoomId returned data that is not a map");
    }
    co_return std::optional<Object>(data.as_object());
}

Task<std::optional<Object>> RoomOperation::CreateRoomAndStartAsync(std::string playerName,
                                                                   bool isPublic) {
    auto self = shared_from_this();
    std::optional<platform::User> user;
    try {
        user = co_await signInAnonymously();
    } catch (...) {
        // The failure is logged by the sign-in; creation ends without a result.
        throw TaskCanceledError("Sign-in failed; no room was created.");
    }

    auto data = co_await getRoomId("test");
    if (!data) {
        throw std::runtime_error("generateRoomId returned no data");
    }
    // Decode works on a copy of the map, since the caller is handed the original data at the end.
    auto newRoomId = protocol::fn::GenerateRoomId::Result::Decode(Value(*data)).RoomId;
    {
        // The block ends the lock before the next co_await. A coroutine may resume on another
        // thread, and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(mutex_);
        roomId_ = newRoomId;
    }
    const std::string ownerId = RequireUser(user).UserId;
    SetUserId(ownerId);
    co_await writeRoomOwnerName(newRoomId, playerName, ownerId, isPublic);
    {
        std::lock_guard lock(mutex_);
        playerName_ = playerName;
    }
    co_return data;
}

Task<void> RoomOperation::writeRoomOwnerName(std::string roomId, std::string name,
                                             std::string userId, bool isPublic) {
    auto self = shared_from_this();
    // The owner is stored twice, as RoomOwner and as the first entry of Players. Kick and join
    // tell the owner by RoomOwner, while the seat count and the ready state come from Players.
    const model::Player owner{name, userId, true, true};
    model::Room room;
    room.RoomId = roomId;
    room.RoomOwner = owner;
    room.Players = std::vector<model::Player>{owner};
    room.CreatedAt = UnixSecondsNow();
    room.Version = model::Constants::VERSION;
    room.Options["Public"] = isPublic;
    // SetRoom takes mutex_ itself, so it is called before the block below locks it; calling it
    // inside would lock a non-recursive mutex twice.
    SetRoom(room);
    {
        std::lock_guard lock(mutex_);
        isRoomOwner_ = true;
        playerName_ = name;
    }
    // The three writes run one after another, and a failure skips those that follow. The document
    // comes first, so presence is only recorded for a room that has been written.
    co_await RoomDocument(roomId).SetAsync(model::ToJson(room).as_object());
    co_await setUserOnlineStatus(roomId, userId);
    co_await setRoomOptions(roomId, isPublic);
}

Task<void> RoomOperation::setRoomOptions(std::string roomId, bool isPublic) {
    auto self = shared_from_this();
    auto options =
        protocol::RoomPresenceOptions{isPublic, model::Constants::VERSION, UnixSecondsNow()}
            .Encode();
    // An update merges the named children into the presence record. Setting the record instead
    // would wipe the owner's presence flag, which writeRoomOwnerName has written just before.
    co_await GetOnlineStatusDoc(roomId).UpdateChildrenAsync(std::move(options));
}

Task<bool> RoomOperation::CheckRoom(std::string roomId) {
    auto self = shared_from_this();
    // Only the side effect of signing in is wanted here: a failure faults the task before the
    // read. The stored room and room id are left alone.
    co_await signInAnonymously();
    const auto snapshot = co_await RoomDocument(roomId).GetSnapshotAsync();
    co_return snapshot.Exists;
}

Task<std::optional<model::Room>> RoomOperation::ReadRoomOnce(std::string roomId) {
    auto self = shared_from_this();
    // The sign-in also stores userId_, which the offer to go back to a table reads afterwards to
    // look for the player's seat. roomId_ and room_ stay as they were, so looking at a room does
    // not make it the current one.
    co_await signInAnonymously();
    const auto snapshot = co_await RoomDocument(roomId).GetSnapshotAsync();
    if (!snapshot.Exists) {
        co_return std::nullopt;
    }
    co_return snapshot.ToRoom();
}

Task<RoomJoinStatus> RoomOperation::JoinPlayerToRoom(std::string roomId, std::string playerName) {
    auto self = shared_from_this();
    std::optional<platform::User> user;
    try {
        user = co_await signInAnonymously();
    } catch (...) {
        throw TaskCanceledError("Sign-in failed; the room was not joined.");
    }
    const std::string joiningId = RequireUser(user).UserId;
    const RoomJoinStatus status = co_await addPlayerToRoom(roomId, playerName, joiningId);
    {
        // This runs for whatever status came back, refusals included, so callers judge the join by
        // the returned status and not by roomId().
        std::lock_guard lock(mutex_);
        roomId_ = roomId;
        playerName_ = playerName;
    }
    co_return status;
}

Task<RoomJoinStatus> RoomOperation::addPlayerToRoom(std::string roomId, std::string playerName,
                                                    std::string userId) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        // The returned status is the one from the body's committed run. Refusals come back the
        // same way as admissions, as plain values; only exceptions go to the handler below.
        const RoomJoinStatus status = co_await documentStore_->RunTransactionAsync(
            BindTransactionBody(self, &RoomOperation::JoinBody, roomId, playerName, userId));
        // Only after the commit, and only for a player now in the list: a body that ran and was
        // then refused or rerun leaves no presence behind.
        if (AdmitsPlayer(status)) {
            co_await setUserOnlineStatus(roomId, userId);
        }
        co_return status;
    } catch (...) {
        // A failed presence write lands here too, although the player may already be in the list
        // by then. Joining again is harmless to the list: JoinBody finds the user id and reuses
        // the seat.
        failure = std::current_exception();
    }
    device_->Log().LogError("Joining room " + roomId + " failed: " + ErrorText(failure));
    co_return RoomJoinStatus::FAIL;
}

namespace {

// The home screen sends a join in upper case: a person coming back under the same name keeps it
// as they first typed it. ASCII letters are folded; any other difference reads as a new name.
std::string KeptName(const std::vector<model::Player>& players, const std::string& userId,
                     const std::string& joining) {
    const auto seated = std::find_if(players.begin(), players.end(),
                                     [&](const model::Player& p) { return p.UserId == userId; });
    // A different length in bytes already makes it a new name, and the check keeps the loop below
    // within both strings. Someone without a seat has no earlier name to keep.
    if (seated == players.end() || seated->Name.size() != joining.size()) {
        return joining;
    }
    // Bytes from 0x80 up pass unchanged, so parts of multi-byte characters must match exactly.
    // With "Anna" seated, "ANNA" folds to the same letters and returns "Anna", while "ANNE"
    // differs in the last byte and is returned as typed.
    const auto fold = [](unsigned char c) { return c < 0x80 ? std::toupper(c) : c; };
    for (std::size_t i = 0; i < joining.size(); ++i) {
        if (fold(static_cast<unsigned char>(seated->Name[i])) !=
            fold(static_cast<unsigned char>(joining[i]))) {
            return joining;
        }
    }
    return seated->Name;
}

}  // namespace

Task<RoomJoinStatus> RoomOperation::JoinBody(Transaction& transaction, std::string roomId,
                                             std::string playerName, std::string userId) {
    auto self = shared_from_this();
    const DocumentReference document = RoomDocument(roomId);
    // The store may run this body more than once, so it starts from a fresh read each time, and
    // the local fields set below are simply overwritten by the later run.
    const auto snapshot = co_await transaction.GetSnapshotAsync(document);
    if (!snapshot.Exists) {
        co_return RoomJoinStatus::NOT_EXIST;
    }
    model::Room room = snapshot.ToRoom();
    SetRoom(room);
    // Refusals, here and below, return before any Update, so they leave the document unchanged.
    // room_ already holds the snapshot just read.
    if (!room.Players) {
        co_return RoomJoinStatus::FAIL;
    }
    auto& players = *room.Players;

    if (room.RoomOwner && room.RoomOwner->UserId == userId) {
        // The owner keeps their seat, which need not be the first once the role has passed on,
        // with a fresh entry.
        const model::Player fresh{KeptName(players, userId, playerName), userId, true, true};
        // Replacing in place keeps the order of the seats: an owner at index 2 stays at index 2.
        // Only an owner missing from the list is inserted, at the front.
        if (auto seat = FindMember(players, userId); seat != players.end()) {
            *seat = fresh;
        } else {
            players.insert(players.begin(), fresh);
        }
        room.RoomOwner = fresh;
        SetRoom(room);
        // Both fields go into one update, so the owner's entry in Players and the copy in
        // RoomOwner cannot drift apart in name or flags.
        transaction.Update(
            document,
            FieldUpdates{{std::string(model::paths::Players), PlayersJson(players)},
                         {std::string(model::paths::RoomOwner), FieldValue(model::ToJson(fresh))}});
        {
            std::lock_guard lock(mutex_);
            isRoomOwner_ = true;
        }
        co_return RoomJoinStatus::EXISITING_OWNER;
    }

    // The owner has been handled above, so whoever is found here does not hold the role; that is
    // why isRoomOwner_ is cleared and RoomOwner is not written.
    if (auto member = FindMember(players, userId); member != players.end()) {
        // A member comes back even to a full or running table; only the name changes. An owner
        // whose role passed on while away is one of them.
        member->Name = KeptName(players, userId, playerName);
        SetRoom(room);
        {
            std::lock_guard lock(mutex_);
            isRoomOwner_ = false;
        }
        transaction.Update(document, std::string(model::paths::Players), PlayersJson(players));
        co_return RoomJoinStatus::EXISITING_PLAYER;
    }

    // Only newcomers reach the capacity and game checks. A list with exactly the maximum number of
    // players is already full, and a room that is both full and running answers FULL, because this
    // test comes first.
    if (static_cast<std::int64_t>(players.size()) >= MAX_PLAYER_COUNT_PER_ROOM) {
        co_return RoomJoinStatus::FULL;
    }
    if (room.InGame) {
        co_return RoomJoinStatus::IN_GAME;
    }
    // The new player goes to the end, so existing seats keep their positions. Unlike the owner's
    // entry, the last flag is false.
    players.push_back(model::Player{playerName, userId, true, false});
    SetRoom(room);
    transaction.Update(document, std::string(model::paths::Players), PlayersJson(players));
    co_return RoomJoinStatus::SUCCESS;
}

DocumentReference RoomOperation::GetRoomDocumentRef() const {
    return RoomDocument(roomId());
}

// Document handles for an id are built here, so that the id passes CheckedKey before it becomes
// part of a path.
DocumentReference RoomOperation::RoomDocument(const std::string& roomId) const {
    return roomCollectionRef_.Document(CheckedKey("room id", roomId));
}

// ---------------------------------------------------------------------------------------------
// Presence

Task<void> RoomOperation::setUserOnlineStatus(std::string roomId, std::string userId) {
    auto self = shared_from_this();
    const auto room = CheckedKey("room id", roomId);
    const auto online =
        mDatabaseRef_.Child(protocol::tree::PresenceFlag(room, CheckedKey("user id", userId)));
    // The flag is set to true, and the server is asked to remove it when this device's connection
    // ends, which also covers a crash or a lost network that leaves no chance to clean up.
    co_await online.SetValueAsync(true);
    co_await online.GetOnDisconnect().RemoveValue();
}

Task<void> RoomOperation::LeaveRoomPresence() {
    auto self = shared_from_this();
    // Both ids are read before the co_await, so a later join or sign-in cannot redirect this
    // removal to another room or user.
    const auto room = CheckedKey("room id", roomId());
    const auto entry =
        mDatabaseRef_.Child(protocol::tree::PresenceEntry(room, CheckedKey("user id", userId())));
    co_await entry.RemoveValueAsync();
}

platform::DatabaseReference RoomOperation::GetOnlineStatusDoc(const std::string& roomId) const {
    return mDatabaseRef_.Child(protocol::tree::Presence(CheckedKey("room id", roomId)));
}

platform::DatabaseReference RoomOperation::GetOnlineStatusDocumentMe() const {
    return mDatabaseRef_.Child(protocol::tree::Connected);
}

// ---------------------------------------------------------------------------------------------
// Ready, kick, shutdown

Task<void> RoomOperation::MakeReady(std::string userId, bool ready) {
    auto self = shared_from_this();
    // The room is fixed before the transaction starts; a rerun of the body works on the same
    // document even if the current room changes meanwhile.
    const DocumentReference document = RoomDocument(roomId());
    co_await documentStore_->RunTransactionAsync(
        BindTransactionBody(self, &RoomOperation::ReadyBody, document, userId, ready));
}

Task<void> RoomOperation::ReadyBody(Transaction& transaction, DocumentReference document,
                                    std::string userId, bool ready) {
    auto self = shared_from_this();
    const auto snapshot = co_await transaction.GetSnapshotAsync(document);
    // A missing room, list or member throws, which leaves the document unwritten and faults
    // MakeReady. Kick reports the same cases as a FAIL status instead.
    if (!snapshot.Exists) {
        throw std::runtime_error("Room " + document.Id() + " does not exist");
    }
    model::Room room = snapshot.ToRoom();
    if (!room.Players) {
        throw std::runtime_error("Room " + document.Id() + " has no players");
    }
    auto member = FindMember(*room.Players, userId);
    if (member == room.Players->end()) {
        throw std::runtime_error("User " + userId + " is not a member of room " + document.Id());
    }
    // Sets the given value rather than toggling, so a rerun on a newer snapshot gives the same
    // result. Only the stored list changes here; room_ is not touched.
    member->IsReady = ready;
    transaction.Update(document, std::string(model::paths::Players), PlayersJson(*room.Players));
}

Task<PlayerKickStatus> RoomOperation::KickPlayer(std::string roomId, std::string userId) {
    auto self = shared_from_this();
    const DocumentReference document = RoomDocument(roomId);
    const PlayerKickStatus status = co_await documentStore_->RunTransactionAsync(
        BindTransactionBody(self, &RoomOperation::KickBody, document, userId));
    // Presence is outside the store's transaction, so it is removed only once the kick has
    // committed. A refused kick leaves the player's presence as it was.
    if (status == PlayerKickStatus::SUCCESS) {
        // Out of the online count at once, even while the kicked device stays connected.
        const auto room = CheckedKey("room id", roomId);
        const auto entry =
            mDatabaseRef_.Child(protocol::tree::PresenceEntry(room, CheckedKey("user id", userId)));
        co_await entry.RemoveValueAsync();
    }
    co_return status;
}

Task<PlayerKickStatus> RoomOperation::KickBody(Transaction& transaction, DocumentReference document,
                                               std::string userId) {
    auto self = shared_from_this();
    const auto snapshot = co_await transaction.GetSnapshotAsync(document);
    if (!snapshot.Exists) {
        co_return PlayerKickStatus::FAIL;
    }
    model::Room room = snapshot.ToRoom();
    // The running game is checked before the owner, so trying to kick the owner during a game
    // gives FAIL, and OWNER is only reported between games.
    if (room.InGame) {
        co_return PlayerKickStatus::FAIL;
    }
    if (room.RoomOwner && room.RoomOwner->UserId == userId) {
        co_return PlayerKickStatus::OWNER;
    }
    if (!room.Players) {
        co_return PlayerKickStatus::FAIL;
    }
    auto member = FindMember(*room.Players, userId);
    if (member == room.Players->end()) {
        co_return PlayerKickStatus::FAIL;
    }
    // Erasing shifts the later players forward by one seat; the iterator is not used again.
    room.Players->erase(member);
    transaction.Update(document, std::string(model::paths::Players), PlayersJson(*room.Players));
    co_return PlayerKickStatus::SUCCESS;
}

Task<void> RoomOperation::CloseOperations() {
    auto self = shared_from_this();
    // The order matters: the store is terminated before its persisted data is cleared, and the app
    // that supplied it is disposed of last.
    co_await documentStore_->DisableNetworkAsync();
    co_await documentStore_->TerminateAsync();
    co_await documentStore_->ClearPersistenceAsync();
    co_await app_->DisposeAsync();
}

std::vector<model::Player> RoomOperation::getMockPlayerList(std::int32_t count) const {
    std::vector<model::Player> players;
    // Each mock id is the local id with the index appended: for user "u7" and a count of 2 the ids
    // are "u70" and "u71". A count of zero or less gives an empty list.
    const std::string baseId = userId();
    for (std::int32_t i = 0; i < count; ++i) {
        players.push_back(
            model::Player{"mock " + std::to_string(i), baseId + std::to_string(i), true, false});
    }
    return players;
}

// ---------------------------------------------------------------------------------------------
// Identity

std::string RoomOperation::roomId() const {
    // The getters return copies made under the lock, so a caller never holds a reference into a
    // field that another thread may be replacing. Two separate calls can still see different
    // states.
    std::lock_guard lock(mutex_);
    return roomId_;
}

std::string RoomOperation::userId() const {
    std::lock_guard lock(mutex_);
    return userId_;
}

std::string RoomOperation::playerName() const {
    std::lock_guard lock(mutex_);
    return playerName_;
}

bool RoomOperation::isRoomOwner() const {
    std::lock_guard lock(mutex_);
    return isRoomOwner_;
}

model::Room RoomOperation::room() const {
    std::lock_guard lock(mutex_);
    return room_;
}

bool RoomOperation::FollowRoom(model::Room room) {
    std::lock_guard lock(mutex_);
    // A late snapshot of a room the player has since left must not replace the current room or its
    // owner role.
    if (room.RoomId != roomId_) {
        return false;
    }
    // The role is worked out anew from each snapshot. If isRoomOwner_ is false and RoomOwner now
    // carries the local id, the call returns true; the same snapshot again returns false. Without
    // a known user id nobody counts as the local owner.
    const bool owner = room.RoomOwner && !userId_.empty() && room.RoomOwner->UserId == userId_;
    const bool changed = owner != isRoomOwner_;
    isRoomOwner_ = owner;
    room_ = std::move(room);
    return changed;
}

// Has no room id check, unlike FollowRoom: creating and joining store the room themselves, and a
// join does so before roomId_ is set.
void RoomOperation::SetRoom(model::Room room) {
    std::lock_guard lock(mutex_);
    room_ = std::move(room);
}

void RoomOperation::SetUserId(std::string userId) {
    std::lock_guard lock(mutex_);
    userId_ = std::move(userId);
}

}  // namespace valskarn::rooms
