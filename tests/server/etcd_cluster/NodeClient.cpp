/*
 * Drives one WebSocket connection to a node on loopback from the calling thread; after the
 * handshake, I/O advances only while a wait or a shutdown runs the io_context. A chain of reads
 * stores each JSON frame in frames_, from which Call takes the one with its id and NextEvent the
 * first that carries an event, leaving the rest in place. A failed read or write, or a call that
 * timed out, sets closed_, and from then on Call throws NodeLost. The free functions at the end
 * build their room requests on Call.
 */
#include "NodeClient.hpp"

#include <algorithm>

#include "model/Room.hpp"
#include "model/RoomJson.hpp"
#include "protocol/Messages.hpp"

namespace valskarn::testing {

namespace json = boost::json;

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

NodeClient::NodeClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : timeout_(timeout), ws_(ioc_) {
    try {
        beast::get_lowest_layer(ws_).connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    } catch (const std::exception& error) {
        throw NodeLost("cannot connect to the node on port " + std::to_string(port) + ": " +
                       error.what());
    }
    ws_.text(true);
    // The read has to be pending before hello, as Call finds its answer among the frames the read
    // stores.
    ReadNext();
    Call("hello", {{"protocol", 1}});
}

// The pending read's handler holds `this`, so it has to finish before the members go. Closing the
// socket fails the read, its handler then starts no new one, and run returns when nothing is left.
NodeClient::~NodeClient() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    ioc_.restart();
    ioc_.run();
}

void NodeClient::ReadNext() {
    ws_.async_read(buffer_, [this](const beast::error_code& error, std::size_t) {
        if (error) {
            closed_ = true;
            return;
        }
        frames_.push_back(json::parse(beast::buffers_to_string(buffer_.data())).as_object());
        // async_read appends to the buffer, so an unconsumed frame would be parsed again together
        // with the next.
        buffer_.consume(buffer_.size());
        ReadNext();
    });
}

bool NodeClient::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // `done` is asked before closed_ and the clock, so a frame already stored is found even with a
    // zero timeout or after the connection has ended. At most one handler runs per round, so
    // `done` is asked again after each.
    while (!done() && !closed_) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            break;
        }
        ioc_.restart();
        ioc_.run_one_for(left);
    }
    return done();
}

json::value NodeClient::Call(const std::string& op, json::object args) {
    if (closed_) {
        throw NodeLost(op + ": the connection had ended");
    }
    const auto id = nextId_++;
    // async_write does not copy the text, so it has to live in a member until the handler has run.
    // Call does not return before that, so no second write overlaps.
    sending_ = json::serialize(json::object{{"v", 1}, {"id", id}, {"op", op}, {"args", args}});
    bool sent = false;
    ws_.async_write(asio::buffer(sending_),
                    [&sent, this](const beast::error_code& error, std::size_t) {
                        sent = true;
                        closed_ = closed_ || static_cast<bool>(error);
                    });
    auto answer = frames_.end();
    const bool answered = RunUntil(
        [&] {
            // Searched anew each time because push_back on a deque invalidates its iterators.
            // RunUntil ends by asking `done` once more, so the iterator is current when it is used
            // below.
            answer = std::find_if(frames_.begin(), frames_.end(), [&](const json::object& frame) {
                const auto* got = frame.if_contains("id");
                return got && *got == id;
            });
            return sent && answer != frames_.end();
        },
        timeout_);
    if (!answered) {
        // A write still pending holds `sent`: end the connection before leaving.
        closed_ = true;
        beast::get_lowest_layer(ws_).close();
        ioc_.restart();
        ioc_.run();
        throw NodeLost(op + ": " + (sent ? "no answer" : "not sent"));
    }
    auto frame = std::move(*answer);
    frames_.erase(answer);
    if (!frame.at("ok").as_bool()) {
        const auto& error = frame.at("error").as_object();
        throw NodeRefused(std::string(error.at("code").as_string()),
                          op + ": " + json::serialize(error));
    }
    return frame.at("result");
}

std::string NodeClient::SignIn(const std::string& credential) {
    return std::string(Call("auth.signIn", {{"credential", credential}}).at("userId").as_string());
}

std::optional<json::object> NodeClient::NextEvent(std::chrono::milliseconds timeout) {
    auto event = frames_.end();
    RunUntil(
        [&] {
            event = std::find_if(frames_.begin(), frames_.end(),
                                 [](const json::object& frame) { return frame.contains("event"); });
            return event != frames_.end();
        },
        timeout);
    // Events already stored are handed out before the end of the connection is reported.
    if (event == frames_.end()) {
        if (closed_) {
            throw NodeLost("the connection ended");
        }
        return std::nullopt;
    }
    auto found = std::move(*event);
    frames_.erase(event);
    return found;
}

std::string IssueRoomId(NodeClient& client) {
    return std::string(
        client.Call("fn.call", {{"name", "generateRoomId"}, {"arguments", json::object{}}})
            .at("data")
            .at("room_id")
            .as_string());
}

void WriteNewRoom(NodeClient& owner, const std::string& roomId, const std::string& ownerId) {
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
}

std::string CreateRoom(NodeClient& owner, const std::string& ownerId) {
    const auto roomId = IssueRoomId(owner);
    WriteNewRoom(owner, roomId, ownerId);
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
    // The player list was built from this version, so if the read gave 4 and the room has since
    // moved to 5, the commit must not overwrite the newer list.
    commit.Reads.push_back({"room", roomId, snapshot.at("version").to_number<std::int64_t>()});
    protocol::DocumentWrite write;
    write.Collection = "room";
    write.Id = roomId;
    write.IsSet = false;
    write.Fields.push_back({"Players", std::move(players), false, 0});
    commit.Writes.push_back(std::move(write));
    // Set before the call, which may throw after the commit has gone out. It is not cleared here,
    // so the caller has to start it as false.
    committing = true;
    return client.Call("doc.commit", commit.Encode()).at("committed").as_bool()
               ? JoinResult::Joined
               : JoinResult::Conflict;
}

std::vector<std::string> PlayerIds(const json::value& snapshot) {
    std::vector<std::string> ids;
    const auto* data = snapshot.as_object().if_contains("data");
    // A snapshot without a data object, or data without a player array, gives an empty list rather
    // than an exception.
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
