#pragma once
// Room documents for the rules tests, built from the model records the way the services and the
// game functions write them: players "u0".."u<n-1>" with u0 the owner; a started game deals the
// roles in table order (u0 Merlin, the last player the Assassin) with the crown on u1. Updates
// are applied by dotted path the way the store applies a client's queued updates.

#include <boost/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/FieldPaths.hpp"
#include "model/Room.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"

namespace valskarn::server::rules::testing {

namespace json = boost::json;

inline std::string User(int position) {
    return "u" + std::to_string(position);
}

inline model::Room LobbyRoom(int players) {
    model::Room room;
    room.RoomId = "ROOM01";
    room.Players.emplace();
    for (int i = 0; i < players; ++i) {
        room.Players->push_back({"name" + std::to_string(i), User(i), true, i == 0});
    }
    room.RoomOwner = room.Players->front();
    room.CreatedAt = 1'700'000'000;
    room.Version = model::Constants::VERSION;
    room.Options["Public"] = true;
    return room;
}

// What startGame leaves in the document.
inline model::Room StartedRoom(int players) {
    auto room = LobbyRoom(players);
    for (auto& player : *room.Players) {
        player.IsReady = true;
    }
    room.RoomOwner = room.Players->front();
    room.InGame = true;
    auto& game = room.GamePlay.emplace();
    game.GameStarted = true;
    const auto roles = model::RolesInPlay(players);
    for (int i = 0; i < players; ++i) {
        game.Characters.push_back({User(i), static_cast<std::int32_t>(roles[i]), i == 1});
    }
    for (int round = 1; round <= 5; ++round) {
        game.GameRounds.emplace(model::paths::RoundKey(round), model::GameRound{});
    }
    game.CurrentRound = 1;
    return room;
}

inline json::object Doc(const model::Room& room) {
    return model::ToJson(room).as_object();
}

inline model::Room RoomOf(const json::object& doc) {
    return model::RoomFromJson(json::value(doc));
}

struct Increment {};
using UpdateValue = std::variant<json::value, Increment>;
using Updates = std::vector<std::pair<std::string, UpdateValue>>;

// The document after the store applies `updates` in order.
inline json::object Apply(json::object doc, const Updates& updates) {
    for (const auto& [path, value] : updates) {
        json::object* target = &doc;
        std::string::size_type start = 0;
        for (auto dot = path.find('.'); dot != std::string::npos; dot = path.find('.', start)) {
            auto& next = (*target)[path.substr(start, dot - start)];
            if (!next.is_object()) {
                next = json::object();
            }
            target = &next.get_object();
            start = dot + 1;
        }
        auto& field = (*target)[path.substr(start)];
        if (std::holds_alternative<Increment>(value)) {
            field = (field.is_int64() ? field.get_int64() : 0) + 1;
        } else {
            field = std::get<json::value>(value);
        }
    }
    return doc;
}

inline json::value Votes(const model::VoteList& votes) {
    return model::ToJson(votes);
}

inline json::value Ids(const std::vector<std::string>& ids) {
    return json::value_from(ids);
}

inline json::value Characters(const std::vector<model::CharacterPlayerMap>& characters) {
    json::array array;
    for (const auto& entry : characters) {
        array.push_back(model::ToJson(entry));
    }
    return array;
}

inline json::value PlayersJson(const std::vector<model::Player>& players) {
    json::array array;
    for (const auto& player : players) {
        array.push_back(model::ToJson(player));
    }
    return array;
}

}  // namespace valskarn::server::rules::testing
