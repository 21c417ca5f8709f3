#include "game/GameOperations.hpp"

#include <optional>
#include <stdexcept>

#include "model/FieldPaths.hpp"
#include "model/Moves.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"
#include "platform/CloudApp.hpp"
#include "platform/TransactionBody.hpp"
#include "protocol/Functions.hpp"
#include "rooms/RoomOperation.hpp"

namespace valskarn::game {

using platform::DocumentReference;
using platform::FieldUpdates;
using platform::FieldValue;
using platform::Transaction;
using platform::Value;

namespace paths = model::paths;

namespace {

// What a move writes, as the store's updates.
FieldUpdates UpdatesOf(const model::FieldChanges& changes) {
    FieldUpdates updates;
    updates.reserve(changes.size());
    for (const auto& change : changes) {
        updates.emplace_back(
            change.Path, change.Increment ? FieldValue::Increment(1) : FieldValue(change.Value));
    }
    return updates;
}

// The moves whose writes read nothing of the room.
FieldUpdates UpdatesOf(const model::Move& move) {
    return UpdatesOf(model::ChangesOf(model::Room{}, move));
}

}  // namespace

std::shared_ptr<GameOperations> GameOperations::GetGameOperations(DeviceContext& device,
                                                                  std::string RoomId) {
    // The store is always the current room service's: a new room service brings a new client.
    auto store = rooms::RoomOperation::Instance(device)->documentStore();
    // Set only when the factory runs. A new object is aimed by its constructor; an existing one
    // has to be pointed at the requested room and store, which also re-aims it for anyone holding
    // it from an earlier call.
    bool created = false;
    auto operations = device.GetOrCreate<GameOperations>([&] {
        created = true;
        return std::make_shared<GameOperations>(device, RoomId, store);
    });
    if (!created) {
        operations->AimAt(RoomId, store);
    }
    return operations;
}

std::shared_ptr<GameOperations> GameOperations::GetGameOperations(std::string RoomId) {
    return GetGameOperations(DeviceContext::Current(), std::move(RoomId));
}

// Keeps a plain pointer to the device, which must therefore outlive this object. The functions
// client is fetched once here, while AimAt replaces only the room and its store.
GameOperations::GameOperations(DeviceContext& device, std::string roomId,
                               std::shared_ptr<platform::DocumentStore> documentStore)
    : device_(&device), functions_(platform::CloudApp::DefaultInstance(device)->Functions()) {
    AimAt(std::move(roomId), std::move(documentStore));
}

void GameOperations::AimAt(std::string roomId,
                           std::shared_ptr<platform::DocumentStore> documentStore) {
    // Built before the lock is taken and before the arguments are moved from, since it needs both.
    // The lock then covers just the three assignments, so a reader never gets a reference that is
    // half replaced.
    auto document = documentStore->Collection(std::string(paths::RoomCollection)).Document(roomId);
    std::lock_guard lock(mutex_);
    roomId_ = std::move(roomId);
    documentStore_ = std::move(documentStore);
    roomDocumentRef_ = std::move(document);
}

std::string GameOperations::roomId() const {
    std::lock_guard lock(mutex_);
    return roomId_;
}

// Returns a copy, so an operation that has taken its reference keeps writing to the same room even
// if AimAt runs meanwhile.
DocumentReference GameOperations::roomDocumentRef() const {
    std::lock_guard lock(mutex_);
    return roomDocumentRef_;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

Task<Value> GameOperations::StartGame() {
    return CallWithRoom(protocol::fn::StartGame::Name);
}

Task<Value> GameOperations::StopGame() {
    return CallWithRoom(protocol::fn::StopGame::Name);
}

Task<Value> GameOperations::CallWithRoom(std::string_view function) {
    auto self = shared_from_this();
    auto arguments = protocol::fn::RoomArguments{roomId()}.Encode();
    co_return co_await functions_->CallAsync(std::string(function), std::move(arguments));
}

// ---------------------------------------------------------------------------------------------
// Team and votes

Task<void> GameOperations::SelectPlayers(std::vector<std::string> userIds, std::int32_t round) {
    auto self = shared_from_this();
    const auto document = roomDocumentRef();
    co_await document.Store()->RunTransactionAsync(platform::BindTransactionBody(
        self, &GameOperations::SelectPlayersBody, document, userIds, round));
}

Task<void> GameOperations::SelectPlayersBody(Transaction& transaction, DocumentReference document,
                                             std::vector<std::string> userIds, std::int32_t round) {
    auto self = shared_from_this();
    // Read only to join the transaction; a missing document is refused by the update itself.
    co_await transaction.GetSnapshotAsync(document);
    // Who picks is the server's to judge: the service does not know whose call this is.
    const model::Move pick = model::moves::PickTeam{{}, round, std::move(userIds)};
    transaction.Update(document, UpdatesOf(pick));
}

Task<void> GameOperations::SelectPlayersFinished(bool finished, std::int32_t round,
                                                 std::string userId) {
    auto self = shared_from_this();
    const auto document = roomDocumentRef();
    co_await document.Store()->RunTransactionAsync(platform::BindTransactionBody(
        self, &GameOperations::SelectFinishedBody, document, finished, round, userId));
}

Task<void> GameOperations::SelectFinishedBody(Transaction& transaction, DocumentReference document,
                                              bool finished, std::int32_t round,
                                              std::string userId) {
    auto self = shared_from_this();
    const auto snapshot = co_await transaction.GetSnapshotAsync(document);
    if (!snapshot.Exists) {
        co_return;
    }
    if (finished) {
        const model::Move confirm = model::moves::ConfirmTeam{userId, round};
        transaction.Update(document, UpdatesOf(confirm));
    } else {
        // Not a move: the rules take it only where it changes nothing.
        transaction.Update(document, paths::SelectFinished(round), false);
    }
    const model::Room room = snapshot.ToRoom();
    // Confirming the team counts as the confirming player's accept, unless they have voted.
    const model::Move accept = model::moves::TeamVote{userId, round, true};
    const auto refusal = model::Check(room, accept);
    if (refusal && refusal->Why == model::Refusal::Kind::AlreadyMade) {
        co_return;
    }
    transaction.Update(document, UpdatesOf(model::ChangesOf(room, accept)));
}

Task<void> GameOperations::AcceptOrReject(std::int32_t round, std::string userId, bool accept) {
    return Vote(VoteKind::TeamVote, round, std::move(userId), accept);
}

Task<void> GameOperations::PassOrFail(std::int32_t round, std::string userId, bool pass) {
    return Vote(VoteKind::QuestVote, round, std::move(userId), pass);
}

// Shared path of team and quest votes; `kind` selects the list that is read and the path that is
// written. It must be a transaction because the whole list is written back: if B and C both
// appended to [A] without one, the later write would drop the other's vote.
Task<void> GameOperations::Vote(VoteKind kind, std::int32_t round, std::string userId, bool value) {
    auto self = shared_from_this();
    const auto document = roomDocumentRef();
    co_await document.Store()->RunTransactionAsync(platform::BindTransactionBody(
        self, &GameOperations::VoteBody, document, kind, round, userId, value));
}

Task<void> GameOperations::VoteBody(Transaction& transaction, DocumentReference document,
                                    VoteKind kind, std::int32_t round, std::string userId,
                                    bool value) {
    auto self = shared_from_this();
    const auto snapshot = co_await transaction.GetSnapshotAsync(document);
    if (!snapshot.Exists) {
        co_return;
    }
    const model::Room room = snapshot.ToRoom();
    const model::Move vote = kind == VoteKind::TeamVote
                                 ? model::Move(model::moves::TeamVote{userId, round, value})
                                 : model::Move(model::moves::QuestVote{userId, round, value});
    // The room is the fresh one of this run, so a vote committed by anyone in between counts.
    // A vote that lands after the table moved on would be counted for the next team picked,
    // or overfill a decided quest; who votes stays the server's to judge.
    if (const auto refusal = model::Check(room, vote)) {
        if (refusal->Why == model::Refusal::Kind::AlreadyMade) {
            device_->Log().Log("Already voted");
            co_return;
        }
        if (refusal->Why == model::Refusal::Kind::NotNow) {
            device_->Log().Log("Vote not written: room " + document.Id() +
                               " no longer takes it for round " + std::to_string(round));
            co_return;
        }
    }
    transaction.Update(document, UpdatesOf(model::ChangesOf(room, vote)));
}

// ---------------------------------------------------------------------------------------------
// Round advance and the skip cycle

Task<void> GameOperations::SetCurrentRound(std::int32_t round) {
    // Sets the given number outright and leaves the crown where it is, unlike the NextRound crown
    // move, which adds one and passes the crown.
    auto self = shared_from_this();
    co_await roomDocumentRef().UpdateAsync(std::string(paths::CurrentRound), round);
}

// ---------------------------------------------------------------------------------------------
// The Merlin endgame

Task<void> GameOperations::MerlinSelect(std::string merlinId) {
    auto self = shared_from_this();
    // Built before the co_await: temporaries inside one outlive their frame on some compilers.
    auto updates = UpdatesOf(model::moves::NameMerlin{{}, std::move(merlinId), std::nullopt});
    co_await roomDocumentRef().UpdateAsync(std::move(updates));
}

Task<void> GameOperations::MerlinSelectConfirm(bool confirm) {
    auto self = shared_from_this();
    auto updates = UpdatesOf(model::moves::NameMerlin{{}, std::nullopt, confirm});
    co_await roomDocumentRef().UpdateAsync(std::move(updates));
}

}  // namespace valskarn::game
