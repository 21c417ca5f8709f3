#pragma once
// One protocol connection to one node, for the multi-node tests that need every frame: requests
// answered in order, the events that arrive meanwhile kept for NextEvent, nothing lost to a
// wait that timed out. A node that dies or
// does not answer ends the client with NodeLost; a refused request throws NodeRefused.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace valskarn::testing {

struct NodeLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct NodeRefused : std::runtime_error {
    NodeRefused(std::string code, const std::string& message)
        : std::runtime_error(code + ": " + message), Code(std::move(code)) {}
    std::string Code;
};

class NodeClient {
public:
    // Connects and says hello; throws NodeLost when the node does not answer.
    explicit NodeClient(std::uint16_t port,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~NodeClient();
    NodeClient(const NodeClient&) = delete;
    NodeClient& operator=(const NodeClient&) = delete;

    // The request's result.
    boost::json::value Call(const std::string& op, boost::json::object args = {});
    // Signs in with an installation credential; the user id.
    std::string SignIn(const std::string& credential);
    // The next event; none when nothing came within `timeout`. Throws NodeLost once the
    // connection has ended.
    std::optional<boost::json::object> NextEvent(std::chrono::milliseconds timeout);

private:
    // One read is always pending, so that a wait that times out loses nothing.
    void ReadNext();
    // Runs the connection's I/O until `done` holds or `timeout` passes; whether it holds.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    std::chrono::milliseconds timeout_;
    std::string sending_;
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;
    std::int64_t nextId_ = 1;
    bool closed_ = false;
    // Frames read and not yet taken, in the order they came.
    std::deque<boost::json::object> frames_;
};

// A room id issued to the signed-in client by generateRoomId.
std::string IssueRoomId(NodeClient& client);
// The private room document of a new room whose only player is its owner, written by the owner.
void WriteNewRoom(NodeClient& owner, const std::string& roomId, const std::string& ownerId);
// A private room owned by the signed-in `owner`, created as the app does (an issued id, then
// the document); its id.
std::string CreateRoom(NodeClient& owner, const std::string& ownerId);

enum class JoinResult {
    Joined,
    // The user is a player of the room already.
    AlreadyIn,
    // The room moved on between the read and the commit; nothing was written.
    Conflict,
};

// One attempt of the signed-in user to join a room as the app does it: read the room, then
// commit its player list with this user at the end, naming the version read. `committing` is
// set once the commit is sent (a connection lost after it leaves the outcome unknown).
JoinResult TryJoin(NodeClient& client, const std::string& roomId, const std::string& userId,
                   const std::string& name, bool& committing);

// The user ids of a room snapshot's players, in seat order.
std::vector<std::string> PlayerIds(const boost::json::value& snapshot);

}  // namespace valskarn::testing
