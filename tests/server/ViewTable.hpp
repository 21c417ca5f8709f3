#pragma once
// A table of players, each on their own server session of one product backend (rules and views
// on), talking in frames exactly as a client connection does. Every frame a session receives is
// kept, decoded, for the checks; the stored versions of the room are kept beside them, so each
// snapshot a player received can be set against the whole document of the same version.

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/Room.hpp"
#include "server/Backend.hpp"
#include "server/Session.hpp"

namespace valskarn::testing {

// A request the server answered with an error.
class RequestRefused : public std::runtime_error {
public:
    RequestRefused(std::string code, const std::string& message)
        : std::runtime_error(code + ": " + message), Code(std::move(code)) {}
    std::string Code;
};

// One room snapshot as a connection received it.
struct ReceivedSnapshot {
    std::int64_t Version = 0;
    boost::json::object Data;
};

class SeatSession {
public:
    SeatSession(std::shared_ptr<server::Backend> backend, std::string credential);

    // The result of a request; throws RequestRefused for an error answer.
    boost::json::value Request(const std::string& op, const boost::json::object& args = {});
    // Signs in with the seat's credential; the user id.
    const std::string& SignIn();
    const std::string& UserId() const { return userId_; }

    // Every room snapshot received so far: listener events and doc.get answers, in order.
    const std::vector<ReceivedSnapshot>& Snapshots() const { return snapshots_; }
    // The room as this connection last received it.
    model::Room LastRoom() const;
    // Every frame received, as text.
    const std::vector<std::string>& Frames() const { return frames_; }

private:
    void Receive(std::string frame);

    std::string credential_;
    std::string userId_;
    std::vector<std::string> frames_;
    std::vector<ReceivedSnapshot> snapshots_;
    std::map<std::int64_t, boost::json::object> answers_;
    std::int64_t nextId_ = 1;
    std::unique_ptr<server::Session> session_;
};

class ViewTable {
public:
    // `players` seated and ready in a new room, not yet started; one more signed-in connection
    // that never joins (a stranger) listens to the room too.
    ViewTable(int players, std::uint64_t seed, bool isPublic = false);

    server::Backend& Backend() { return *backend_; }
    std::shared_ptr<server::Backend> SharedBackend() { return backend_; }
    std::vector<std::unique_ptr<SeatSession>>& Seats() { return seats_; }
    SeatSession& Owner() { return *seats_.front(); }
    SeatSession& Stranger() { return *stranger_; }
    const std::string& RoomId() const { return roomId_; }

    void Start();
    // The whole stored document of each version, as committed.
    const boost::json::object& StoredVersion(std::int64_t version) const;
    model::Room StoredRoom() const;

    // A read-modify-write of the room as a client transaction: reads through doc.get, lets
    // `change` turn the view into field updates, and commits them at the version read.
    void Transact(SeatSession& seat,
                  const std::function<boost::json::array(const model::Room& view)>& change);
    // One field update without a read.
    void Update(SeatSession& seat, const std::string& path, boost::json::value value);

private:
    std::shared_ptr<server::Backend> backend_;
    std::vector<std::unique_ptr<SeatSession>> seats_;
    std::unique_ptr<SeatSession> stranger_;
    std::string roomId_;
    std::map<std::int64_t, boost::json::object> versions_;
    std::uint64_t observer_ = 0;
};

// Field update forms of the protocol.
boost::json::object SetField(const std::string& path, boost::json::value value);
boost::json::object IncrementField(const std::string& path);

}  // namespace valskarn::testing
