#include "server/GameFunctions.hpp"

#include "model/FieldPaths.hpp"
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

constexpr std::string_view kRoomIdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kRoomIdAttempts = 64;

const std::string kRoomCollection(model::paths::RoomCollection);

ServiceError Refused(const std::string& message) {
    return {ErrorCode::FailedPrecondition, message};
}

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

void RequireOwner(const model::Room& room, const std::string& caller, const std::string& what) {
    const bool owner = room.RoomOwner && room.RoomOwner->UserId == caller;
    if (!owner) {
        throw ServiceError(ErrorCode::PermissionDenied,
                           "Only the owner of room " + room.RoomId + " can " + what);
    }
}

model::GamePlay DealNewGame(const std::vector<model::Player>& players) {
    const auto count = static_cast<std::int32_t>(players.size());
    auto roles = model::RolesInPlay(count);
    if (static_cast<std::int32_t>(roles.size()) != count) {
        throw std::logic_error("The role table has no row for " + std::to_string(count) +
                               " players");
    }
    SecureShuffle(roles);
    const auto crown = SecureRandomBelow(static_cast<std::uint32_t>(count));
    model::GamePlay game;
    game.GameStarted = true;
    for (std::int32_t i = 0; i < count; ++i) {
        game.Characters.push_back({players[static_cast<std::size_t>(i)].UserId,
                                   static_cast<std::int32_t>(roles[static_cast<std::size_t>(i)]),
                                   static_cast<std::uint32_t>(i) == crown});
    }
    for (int round = 1; round <= model::RoundsPerGame; ++round) {
        game.GameRounds.emplace(model::paths::RoundKey(round), model::GameRound{});
    }
    game.CurrentRound = 1;
    return game;
}

DocumentWrite UpdateOf(const std::string& roomId,
                       std::vector<std::pair<std::string_view, Value>> fields) {
    DocumentWrite write;
    write.Action = DocumentWrite::Kind::Update;
    write.Collection = kRoomCollection;
    write.Id = roomId;
    for (auto& [path, value] : fields) {
        write.Fields.push_back({ParseFieldPath(path), std::move(value)});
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

void GameFunctions::SetCallAdmission(WriteAdmission admission) {
    std::lock_guard lock(issuedMutex_);
    admission_ = std::move(admission);
}

void GameFunctions::Register(std::string name, Function function) {
    std::lock_guard lock(registeredMutex_);
    registered_[std::move(name)] = std::move(function);
}

Value GameFunctions::Call(const std::string& name, const Object& arguments,
                          const std::string& callerUserId) {
    Function registered;
    {
        std::lock_guard lock(registeredMutex_);
        if (const auto found = registered_.find(name); found != registered_.end()) {
            registered = found->second;
        }
    }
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
        std::lock_guard lock(issuedMutex_);
        admission = admission_;
    }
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
    return StopGame(arguments, callerUserId);
}

Value GameFunctions::GenerateRoomId(const std::string& caller, const Object& arguments) {
    // Only checked: the id goes to the signed-in caller, whoever the arguments name.
    fn::GenerateRoomId::Arguments::Decode(arguments);
    for (int attempt = 0; attempt < kRoomIdAttempts; ++attempt) {
        auto id = SecureRandomString(model::RoomIdLength, kRoomIdAlphabet);
        // The store is read outside the lock: its write checks claim ids under its own lock.
        if (documents_.Get(kRoomCollection, id).Exists) {
            continue;
        }
        if (shared_ != nullptr) {
            if (shared_->Issue(id, caller, issuedIdLifetime_)) {
                return fn::GenerateRoomId::Result{id}.Encode();
            }
            continue;
        }
        const auto now = now_();
        std::lock_guard lock(issuedMutex_);
        ForgetExpiredLocked(now);
        if (issued_.contains(id)) {
            continue;
        }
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
    std::lock_guard lock(issuedMutex_);
    ForgetExpiredLocked(now);
    const auto found = issued_.find(roomId);
    if (found == issued_.end() || found->second.UserId != userId) {
        return false;
    }
    issued_.erase(found);
    return true;
}

std::size_t GameFunctions::IssuedRoomIdCount() {
    const auto now = now_();
    std::lock_guard lock(issuedMutex_);
    ForgetExpiredLocked(now);
    return issued_.size();
}

void GameFunctions::ForgetExpiredLocked(std::chrono::system_clock::time_point now) {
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
        RequireOwner(room, caller, "start a game");
        if (room.InGame) {
            throw Refused("Room " + roomId + " is already in a game");
        }
        const auto& seated = room.Players ? *room.Players : std::vector<model::Player>{};
        players = static_cast<std::int32_t>(seated.size());
        if (players < model::MinPlayersPerGame || players > model::MaxPlayersPerGame) {
            throw Refused("A game needs 5 to 10 players; room " + roomId + " has " +
                          std::to_string(players));
        }
        for (const auto& player : seated) {
            if (player.UserId != caller && !player.IsReady) {
                throw Refused("Player " + player.Name + " in room " + roomId + " is not ready");
            }
        }
        return std::vector<DocumentWrite>{UpdateOf(
            roomId,
            {{model::paths::InGame, true}, {"GamePlay", model::ToJson(DealNewGame(seated))}})};
    });
    return fn::StartGame::Result{roomId, players}.Encode();
}

Value GameFunctions::StopGame(const Object& arguments, const std::string& caller) {
    const auto roomId = fn::StopGame::Arguments::Decode(arguments).RoomId;
    documents_.Modify(kRoomCollection, roomId, [&](const DocumentState& state) {
        const auto room = ReadRoom(state);
        RequireOwner(room, caller, "stop a game");
        if (!room.InGame) {
            // Already in the lobby: nothing to change.
            return std::vector<DocumentWrite>{};
        }
        return std::vector<DocumentWrite>{UpdateOf(roomId, {{model::paths::InGame, false}})};
    });
    return fn::StopGame::Result{roomId}.Encode();
}

}  // namespace valskarn::server
