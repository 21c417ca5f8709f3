#include "game/GameOperations.hpp"

#include <optional>
#include <stdexcept>

#include "game/Crown.hpp"
#include "model/FieldPaths.hpp"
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

constexpr const char* NotInGameMessage = "Call only if InGame==true";

Value CharactersJson(const std::vector<model::CharacterPlayerMap>& characters) {
    boost::json::array array;
    for (const auto& entry : characters) {
        array.push_back(model::ToJson(entry));
    }
    return array;
}

std::optional<std::string> CrownHolderId(const model::Room& room) {
    if (!room.GamePlay) {
        return std::nullopt;
    }
    for (const auto& entry : room.GamePlay->Characters) {
        if (entry.IsTurn) {
            return entry.UserId;
        }
    }
    return std::nullopt;
}

std::optional<std::int32_t> SkipCountOf(const model::Room& room, std::int32_t round) {
    if (!room.GamePlay) {
        return std::nullopt;
    }
    const auto found = room.GamePlay->GameRounds.find(paths::RoundKey(round));
    if (found == room.GamePlay->GameRounds.end()) {
        return std::nullopt;
    }
    return found->second.SkipCount;
}

// Whether the stored room still shows the state the caller decided on: the same game, round,
// crown holder and skip count. A crown move made for a state that has passed would pass the
// crown and count a second time.
bool StillShows(const model::Room& fresh, const model::Room& seen) {
    if (!fresh.InGame || !fresh.GamePlay || !seen.GamePlay) {
        return false;
    }
    const std::int32_t round = seen.GamePlay->CurrentRound;
    const auto holder = CrownHolderId(fresh);
    return fresh.GamePlay->CurrentRound == round && holder.has_value() &&
           holder == CrownHolderId(seen) && SkipCountOf(fresh, round) == SkipCountOf(seen, round);
}

// Whether the stored room still takes a team vote (or, with `teamVote` false, a quest vote) for
// `round`: the round is the one in play and its phase is that vote's. A vote that lands after the
// table moved on would be counted for the next team picked, or overfill a decided quest so that
// its round no longer reads as finished. Who votes stays the table screen's business.
bool TakesVote(const model::Room& room, bool teamVote, std::int32_t round) {
    if (!room.InGame || !room.GamePlay || room.GamePlay->CurrentRound != round) {
        return false;
    }
    const auto status = model::getGameRoundStatus(room);
    if (teamVote) {
        return status == model::GameRoundStatus::TEAM_SELECT_FINISHED;
    }
    return status == model::GameRoundStatus::TEAM_SELECT_VOTE_FINISHED &&
           !model::IsTeamRejected(room);
}

}  // namespace

std::shared_ptr<GameOperations> GameOperations::GetGameOperations(DeviceContext& device,
                                                                  std::string RoomId) {
    // The store is always the current room service's: a new room service brings a new client.
    auto store = rooms::RoomOperation::Instance(device)->documentStore();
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

GameOperations::GameOperations(DeviceContext& device, std::string roomId,
                               std::shared_ptr<platform::DocumentStore> documentStore)
    : device_(&device), functions_(platform::CloudApp::DefaultInstance(device)->Functions()) {
    AimAt(std::move(roomId), std::move(documentStore));
}

void GameOperations::AimAt(std::string roomId,
                           std::shared_ptr<platform::DocumentStore> documentStore) {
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
    boost::json::array team;
    for (const auto& userId : userIds) {
        team.emplace_back(userId);
    }
    transaction.Update(document, paths::SelectedPlayers(round), Value(std::move(team)));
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
    transaction.Update(document, paths::SelectFinished(round), finished);
    const model::Room room = snapshot.ToRoom();
    auto votes = model::GetRound(room, round).AcceptOrReject.value_or(model::VoteList{});
    if (model::FindVote(votes, userId).has_value()) {
        co_return;
    }
    // Confirming the team counts as the confirming player's accept.
    votes.push_back(model::MakeVote(userId, true));
    transaction.Update(document, paths::AcceptOrReject(round), model::ToJson(votes));
}

Task<void> GameOperations::AcceptOrReject(std::int32_t round, std::string userId, bool accept) {
    return Vote(VoteKind::TeamVote, round, std::move(userId), accept);
}

Task<void> GameOperations::PassOrFail(std::int32_t round, std::string userId, bool pass) {
    return Vote(VoteKind::QuestVote, round, std::move(userId), pass);
}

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
    const auto& stored = model::GetRound(room, round);
    const auto& list = kind == VoteKind::TeamVote ? stored.AcceptOrReject : stored.PassFail;
    // The list is the fresh one of this run, so a vote committed by anyone in between counts.
    if (model::FindVote(list, userId).has_value()) {
        device_->Log().Log("Already voted");
        co_return;
    }
    if (!TakesVote(room, kind == VoteKind::TeamVote, round)) {
        device_->Log().Log("Vote not written: room " + document.Id() +
                           " no longer takes it for round " + std::to_string(round));
        co_return;
    }
    auto votes = list.value_or(model::VoteList{});
    votes.push_back(model::MakeVote(userId, value));
    const auto path =
        kind == VoteKind::TeamVote ? paths::AcceptOrReject(round) : paths::PassFail(round);
    transaction.Update(document, FieldUpdates{{path, FieldValue(model::ToJson(votes))}});
}

// ---------------------------------------------------------------------------------------------
// Round advance and the skip cycle

Task<void> GameOperations::SetCurrentRound(std::int32_t round) {
    auto self = shared_from_this();
    co_await roomDocumentRef().UpdateAsync(std::string(paths::CurrentRound), round);
}

Task<void> GameOperations::IncrementSkipCount(std::int32_t round) {
    auto self = shared_from_this();
    const auto document = roomDocumentRef();
    co_await document.Store()->RunTransactionAsync(
        platform::BindTransactionBody(self, &GameOperations::SkipCountBody, document, round));
}

Task<void> GameOperations::SkipCountBody(Transaction& transaction, DocumentReference document,
                                         std::int32_t round) {
    auto self = shared_from_this();
    const auto snapshot = co_await transaction.GetSnapshotAsync(document);
    if (!snapshot.Exists) {
        co_return;
    }
    transaction.Update(document, FieldUpdates{
                                     {paths::AcceptOrReject(round), nullptr},
                                     {paths::PassFail(round), nullptr},
                                     {paths::SelectedPlayers(round), nullptr},
                                     {paths::SkipCount(round), FieldValue::Increment(1)},
                                 });
}

Task<void> GameOperations::IncrementSkipCountAndChangeIsTurn(model::Room room) {
    return MoveCrown(CrownMove::SkipTeam, std::move(room));
}

Task<void> GameOperations::IncrementCurrentRoundAndChangeIsTurn(model::Room room) {
    return MoveCrown(CrownMove::NextRound, std::move(room));
}

Task<void> GameOperations::MoveCrown(CrownMove move, model::Room room) {
    auto self = shared_from_this();
    if (!room.InGame) {
        throw std::logic_error(NotInGameMessage);
    }
    if (!room.GamePlay) {
        throw LookupError("Room " + room.RoomId + " is in a game without GamePlay");
    }
    // Fails now when the crown cannot pass; the body passes it on the fresh document, whose
    // roles are the ones this client was shown.
    static_cast<void>(PassCrown(room));
    const auto document = roomDocumentRef();
    co_await document.Store()->RunTransactionAsync(
        platform::BindTransactionBody(self, &GameOperations::CrownBody, document, move, room));
}

Task<void> GameOperations::CrownBody(Transaction& transaction, DocumentReference document,
                                     CrownMove move, model::Room seen) {
    auto self = shared_from_this();
    const auto snapshot = co_await transaction.GetSnapshotAsync(document);
    if (!snapshot.Exists) {
        co_return;
    }
    const auto fresh = snapshot.ToRoom();
    if (!StillShows(fresh, seen)) {
        device_->Log().Log("Crown not moved: room " + document.Id() +
                           " no longer shows the state the move was made for");
        co_return;
    }
    const std::int32_t round = seen.GamePlay->CurrentRound;
    FieldUpdates updates{{std::string(paths::Characters), CharactersJson(PassCrown(fresh))}};
    if (move == CrownMove::SkipTeam) {
        updates.emplace_back(paths::AcceptOrReject(round), nullptr);
        updates.emplace_back(paths::PassFail(round), nullptr);
        updates.emplace_back(paths::SelectedPlayers(round), nullptr);
        updates.emplace_back(paths::SelectFinished(round), false);
        updates.emplace_back(paths::SkipCount(round), FieldValue::Increment(1));
    } else {
        updates.emplace_back(std::string(paths::CurrentRound), FieldValue::Increment(1));
    }
    transaction.Update(document, std::move(updates));
}

// ---------------------------------------------------------------------------------------------
// The Merlin endgame

Task<void> GameOperations::ChangeMerlinSelectCrown() {
    auto self = shared_from_this();
    const auto document = roomDocumentRef();
    co_await document.Store()->RunTransactionAsync(
        platform::BindTransactionBody(self, &GameOperations::AssassinCrownBody, document));
}

Task<void> GameOperations::AssassinCrownBody(Transaction& transaction, DocumentReference document) {
    auto self = shared_from_this();
    const auto snapshot = co_await transaction.GetSnapshotAsync(document);
    if (!snapshot.Exists) {
        co_return;
    }
    // Works on the fresh document, so a repeated call leaves the same single crown.
    const auto characters = CrownToAssassin(snapshot.ToRoom());
    transaction.Update(document, std::string(paths::Characters), CharactersJson(characters));
}

Task<void> GameOperations::MerlinSelect(std::string merlinId) {
    auto self = shared_from_this();
    co_await roomDocumentRef().UpdateAsync(std::string(paths::MerlinId), Value(merlinId));
}

Task<void> GameOperations::MerlinSelectConfirm(bool confirm) {
    auto self = shared_from_this();
    co_await roomDocumentRef().UpdateAsync(std::string(paths::MerlinSelected), confirm);
}

}  // namespace valskarn::game
