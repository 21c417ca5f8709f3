#include "NodeClient.hpp"

#include "model/Room.hpp"
#include "model/RoomJson.hpp"
#include "protocol/Messages.hpp"

namespace valskarn::testing {

namespace json = boost::json;

namespace {

RawClient Connect(std::uint16_t port) {
    try {
        return RawClient(port);
    } catch (const std::exception& error) {
        throw NodeLost("cannot connect to the node on port " + std::to_string(port) + ": " +
                       error.what());
    }
}

}  // namespace

NodeClient::NodeClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : raw_(Connect(port)), timeout_(timeout) {
    Call("hello", {{"protocol", 1}});
}

json::value NodeClient::Call(const std::string& op, json::object args) {
    const auto id = nextId_++;
    try {
        raw_.Send(json::serialize(json::object{{"v", 1}, {"id", id}, {"op", op}, {"args", args}}));
    } catch (const std::exception& error) {
        throw NodeLost(op + " not sent: " + error.what());
    }
    for (;;) {
        const auto text = raw_.Read(timeout_);
        if (!text) {
            throw NodeLost(op + ": " + (raw_.Closed() ? "the connection ended" : "no answer"));
        }
        auto frame = json::parse(*text).as_object();
        if (frame.contains("event")) {
            events_.push_back(std::move(frame));
            continue;
        }
        if (const auto* got = frame.if_contains("id"); !got || *got != id) {
            continue;
        }
        if (!frame.at("ok").as_bool()) {
            const auto& error = frame.at("error").as_object();
            throw NodeRefused(std::string(error.at("code").as_string()),
                              op + ": " + json::serialize(error));
        }
        return frame.at("result");
    }
}

std::string NodeClient::SignIn(const std::string& credential) {
    return std::string(Call("auth.signIn", {{"credential", credential}}).at("userId").as_string());
}

std::optional<json::object> NodeClient::NextEvent(std::chrono::milliseconds timeout) {
    if (!events_.empty()) {
        auto event = std::move(events_.front());
        events_.pop_front();
        return event;
    }
    const auto text = raw_.Read(timeout);
    if (!text) {
        if (raw_.Closed()) {
            throw NodeLost("the connection ended");
        }
        return std::nullopt;
    }
    return json::parse(*text).as_object();
}

std::string CreateRoom(NodeClient& owner, const std::string& ownerId) {
    const auto roomId = std::string(
        owner.Call("fn.call", {{"name", "generateRoomId"}, {"arguments", json::object{}}})
            .at("data")
            .at("room_id")
            .as_string());
    const model::Player player{"OWNER", ownerId, true, false};
    model::Room room;
    room.RoomId = roomId;
    room.RoomOwner = player;
    room.Players = std::vector{player};
    room.CreatedAt = 1;
    room.Version = model::Constants::VERSION;
    room.Options["Public"] = false;
    owner.Call("doc.set",
               {{"collection", "room"}, {"id", roomId}, {"data", model::ToJson(room).as_object()}});
    return roomId;
}

JoinResult TryJoin(NodeClient& client, const std::string& roomId, const std::string& userId,
                   const std::string& name, bool& committing) {
    const auto snapshot = client.Call("doc.get", {{"collection", "room"}, {"id", roomId}});
    auto players = snapshot.at("data").at("Players").as_array();
    for (const auto& player : players) {
        if (player.at("UserId").as_string() == userId) {
            return JoinResult::AlreadyIn;
        }
    }
    players.push_back(model::ToJson(model::Player{name, userId, true, false}));
    protocol::Commit commit;
    commit.Reads.push_back({"room", roomId, snapshot.at("version").to_number<std::int64_t>()});
    protocol::DocumentWrite write;
    write.Collection = "room";
    write.Id = roomId;
    write.IsSet = false;
    write.Fields.push_back({"Players", std::move(players), false, 0});
    commit.Writes.push_back(std::move(write));
    committing = true;
    return client.Call("doc.commit", commit.Encode()).at("committed").as_bool()
               ? JoinResult::Joined
               : JoinResult::Conflict;
}

std::vector<std::string> PlayerIds(const json::value& snapshot) {
    std::vector<std::string> ids;
    const auto* data = snapshot.as_object().if_contains("data");
    if (!data || !data->is_object()) {
        return ids;
    }
    if (const auto* players = data->as_object().if_contains("Players");
        players && players->is_array()) {
        for (const auto& player : players->as_array()) {
            ids.emplace_back(player.at("UserId").as_string());
        }
    }
    return ids;
}

}  // namespace valskarn::testing
