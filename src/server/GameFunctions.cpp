#include "server/GameFunctions.hpp"

#include "model/FieldPaths.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"
#include "server/Errors.hpp"
#include "server/SecureRandom.hpp"

namespace valskarn::server {

namespace {

constexpr std::string_view kRoomIdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kRoomIdLength = 6;
constexpr int kRoomIdAttempts = 64;
constexpr std::int32_t kMinPlayers = 5;
constexpr std::int32_t kMaxPlayers = 10;
constexpr int kRounds = 5;

const std::string kRoomCollection(model::paths::RoomCollection);

RequestError Refused(const std::string& message) {
    return {ErrorCode::FailedPrecondition, message};
}

std::string RoomIdArgument(const Object& arguments) {
    const auto* id = arguments.if_contains("roomId");
    if (id == nullptr || !id->is_string() || id->get_string().empty()) {
        throw BadRequest("The argument \"roomId\" must be a non-empty string");
    }
    return std::string(id->get_string());
}

model::Room ReadRoom(const DocumentState& state) {
    if (!state.Exists) {
        throw RequestError(ErrorCode::NotFound, "Room " + state.Id + " does not exist");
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
        throw RequestError(ErrorCode::PermissionDenied,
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
    for (int round = 1; round <= kRounds; ++round) {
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

GameFunctions::GameFunctions(DocumentTable& documents) : documents_(documents) {}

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
    if (registered) {
        if (callerUserId.empty()) {
            throw RequestError(ErrorCode::Unauthenticated, "Sign in before calling " + name);
        }
        return registered(arguments, callerUserId);
    }
    if (name != "generateRoomId" && name != "startGame" && name != "stopGame") {
        throw RequestError(ErrorCode::UnknownFunction,
                           "There is no function named \"" + name + "\"");
    }
    if (callerUserId.empty()) {
        throw RequestError(ErrorCode::Unauthenticated, "Sign in before calling " + name);
    }
    if (name == "generateRoomId") {
        return GenerateRoomId(arguments);
    }
    if (name == "startGame") {
        return StartGame(arguments, callerUserId);
    }
    return StopGame(arguments, callerUserId);
}

Value GameFunctions::GenerateRoomId(const Object& arguments) {
    if (const auto* user = arguments.if_contains("userid"); user && !user->is_string()) {
        throw BadRequest("The argument \"userid\" must be a string");
    }
    for (int attempt = 0; attempt < kRoomIdAttempts; ++attempt) {
        auto id = SecureRandomString(kRoomIdLength, kRoomIdAlphabet);
        std::lock_guard lock(issuedMutex_);
        if (issued_.contains(id) || documents_.Get(kRoomCollection, id).Exists) {
            continue;
        }
        issued_.insert(id);
        return Object{{"room_id", id}};
    }
    throw RequestError(ErrorCode::Internal, "No unused room id could be found");
}

Value GameFunctions::StartGame(const Object& arguments, const std::string& caller) {
    const auto roomId = RoomIdArgument(arguments);
    std::int32_t players = 0;
    documents_.Modify(kRoomCollection, roomId, [&](const DocumentState& state) {
        const auto room = ReadRoom(state);
        RequireOwner(room, caller, "start a game");
        if (room.InGame) {
            throw Refused("Room " + roomId + " is already in a game");
        }
        const auto& seated = room.Players ? *room.Players : std::vector<model::Player>{};
        players = static_cast<std::int32_t>(seated.size());
        if (players < kMinPlayers || players > kMaxPlayers) {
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
    return Object{{"roomId", roomId}, {"started", true}, {"players", players}};
}

Value GameFunctions::StopGame(const Object& arguments, const std::string& caller) {
    const auto roomId = RoomIdArgument(arguments);
    documents_.Modify(kRoomCollection, roomId, [&](const DocumentState& state) {
        const auto room = ReadRoom(state);
        RequireOwner(room, caller, "stop a game");
        if (!room.InGame) {
            // Already in the lobby: nothing to change.
            return std::vector<DocumentWrite>{};
        }
        return std::vector<DocumentWrite>{UpdateOf(roomId, {{model::paths::InGame, false}})};
    });
    return Object{{"roomId", roomId}, {"stopped", true}};
}

}  // namespace valskarn::server
