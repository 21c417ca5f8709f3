/*
 * Runs a whole table of players against an in-process backend. Each seat is a session that talks
 * in JSON frames and records the snapshots it receives, while a separate observer on the backend
 * logs the stored document by version. Tests compare the two. The constructor signs everyone in,
 * creates the room, seats the players and then starts the listeners, so Start can follow directly.
 * Later changes go through Transact, which checks the version it read, or Update, which does not.
 */
#include "ViewTable.hpp"

#include "model/FieldPaths.hpp"
#include "model/RoomJson.hpp"

namespace valskarn::testing {

namespace json = boost::json;

// The session's callback captures this object, so a seat must stay at one address for as long as
// its session lives; the table keeps its seats behind unique_ptr.
SeatSession::SeatSession(std::shared_ptr<server::Backend> backend, std::string credential)
    : credential_(std::move(credential)),
      session_(std::make_unique<server::Session>(
          std::move(backend), [this](std::string frame) { Receive(std::move(frame)); })) {
    Request("hello", {{"protocol", 1}});
}

// Sorts incoming frames: events carry no answer and are kept as snapshots if they are
// doc.snapshot, while everything else is filed under its request id. The frame is parsed before
// its text is moved into the log.
void SeatSession::Receive(std::string frame) {
    auto parsed = json::parse(frame).as_object();
    frames_.push_back(std::move(frame));
    if (const auto* event = parsed.if_contains("event")) {
        if (*event == "doc.snapshot") {
            const auto& snapshot = parsed.at("snapshot").as_object();
            snapshots_.push_back(
                {snapshot.at("version").as_int64(), snapshot.at("data").as_object()});
        }
        return;
    }
    answers_[parsed.at("id").as_int64()] = std::move(parsed);
}

// Works without waiting because the answer must have arrived through Receive by the time
// HandleFrame returns; if it has not, the lookup by id throws. A refusal becomes a RequestRefused
// with the server's code and message.
json::value SeatSession::Request(const std::string& op, const json::object& args) {
    const auto id = nextId_++;
    session_->HandleFrame(
        json::serialize(json::object{{"v", 1}, {"id", id}, {"op", op}, {"args", args}}));
    const auto answer = answers_.at(id);
    if (!answer.at("ok").as_bool()) {
        const auto& error = answer.at("error").as_object();
        throw RequestRefused(std::string(error.at("code").as_string()),
                             std::string(error.at("message").as_string()));
    }
    const auto& result = answer.at("result");
    // What doc.get returns counts as a received snapshot too, so the visibility checks cover it
    // and each transaction adds at least one entry.
    if (op == "doc.get") {
        snapshots_.push_back({result.at("version").as_int64(), result.at("data").as_object()});
    }
    return result;
}

const std::string& SeatSession::SignIn() {
    userId_ =
        std::string(Request("auth.signIn", {{"credential", credential_}}).at("userId").as_string());
    return userId_;
}

// Needs at least one snapshot, from a listener or a doc.get.
model::Room SeatSession::LastRoom() const {
    return model::RoomFromJson(json::value(snapshots_.back().Data));
}

namespace {

json::array PlayersJson(const std::vector<model::Player>& players) {
    json::array list;
    for (const auto& player : players) {
        list.push_back(model::ToJson(player));
    }
    return list;
}

}  // namespace

json::object SetField(const std::string& path, json::value value) {
    return {{"path", path}, {"value", std::move(value)}};
}

json::object IncrementField(const std::string& path) {
    return {{"path", path}, {"increment", 1}};
}

ViewTable::ViewTable(int players, std::uint64_t seed, bool isPublic)
    : backend_(std::make_shared<server::Backend>()) {
    for (int i = 0; i < players; ++i) {
        // The seed and the seat number make the credentials distinct within a table, such as
        // "view-table-105-seat-0" for seed 105.
        seats_.push_back(std::make_unique<SeatSession>(
            backend_, "view-table-" + std::to_string(seed) + "-seat-" + std::to_string(i)));
        seats_.back()->SignIn();
    }
    stranger_ =
        std::make_unique<SeatSession>(backend_, "view-table-" + std::to_string(seed) + "-stranger");
    stranger_->SignIn();

    auto& owner = Owner();
    roomId_ = std::string(owner
                              .Request("fn.call", {{"name", "generateRoomId"},
                                                   {"arguments", {{"userid", owner.UserId()}}}})
                              .at("data")
                              .at("room_id")
                              .as_string());
    model::Room room;
    room.RoomId = roomId_;
    room.Players.emplace();
    room.Players->push_back({"seat0", owner.UserId(), true, true});
    room.RoomOwner = room.Players->front();
    room.Version = model::Constants::VERSION;
    room.Options["Public"] = isPublic;
    owner.Request("doc.set",
                  {{"collection", "room"}, {"id", roomId_}, {"data", model::ToJson(room)}});
    // Subscribes at the backend and not through a session, so it logs the documents as stored. It
    // is in place before anyone joins, because the joining transactions already record views that
    // are later looked up by version.
    observer_ = backend_->Documents().Subscribe(
        "room", roomId_,
        [this](const server::DocumentState& state) { versions_[state.Version] = state.Data; });
    // The owner is seated already, so this starts at 1. Each player joins as not ready and becomes
    // ready in a second transaction, where their entry is still the last one because seats join
    // one at a time.
    for (std::size_t i = 1; i < seats_.size(); ++i) {
        auto& seat = *seats_[i];
        const std::string name = "seat" + std::to_string(i);
        Transact(seat, [&](const model::Room& view) {
            auto list = *view.Players;
            list.push_back({name, seat.UserId(), true, false});
            return json::array{SetField(std::string(model::paths::Players), PlayersJson(list))};
        });
        Transact(seat, [&](const model::Room& view) {
            auto list = *view.Players;
            list.back().IsReady = true;
            return json::array{SetField(std::string(model::paths::Players), PlayersJson(list))};
        });
    }
    // Listening starts once the table is full, so pushed snapshots do not show a partly filled
    // room.
    for (auto& seat : seats_) {
        seat->Request("doc.listen", {{"sub", 1}, {"collection", "room"}, {"id", roomId_}});
    }
    stranger_->Request("doc.listen", {{"sub", 1}, {"collection", "room"}, {"id", roomId_}});
}

void ViewTable::Start() {
    Owner().Request("fn.call", {{"name", "startGame"}, {"arguments", {{"roomId", roomId_}}}});
}

// Throws if that version was not logged, so a snapshot with an unknown version fails the test.
const json::object& ViewTable::StoredVersion(std::int64_t version) const {
    return versions_.at(version);
}

model::Room ViewTable::StoredRoom() const {
    // The log is ordered by version, so its last entry is the newest document. It must not be
    // empty.
    return model::RoomFromJson(json::value(versions_.rbegin()->second));
}

// Reads the room as this seat sees it, lets the caller derive the updates from that view, and
// commits them on condition that the version is still the one read. For instance, updates built
// from version 8 are tied to version 8.
void ViewTable::Transact(SeatSession& seat,
                         const std::function<json::array(const model::Room& view)>& change) {
    const auto snapshot = seat.Request("doc.get", {{"collection", "room"}, {"id", roomId_}});
    const auto view = model::RoomFromJson(snapshot.at("data"));
    const auto updates = change(view);
    const auto committed = seat.Request(
        "doc.commit",
        {{"reads",
          json::array{json::object{
              {"collection", "room"}, {"id", roomId_}, {"version", snapshot.at("version")}}}},
         {"writes", json::array{json::object{
                        {"collection", "room"}, {"id", roomId_}, {"update", updates}}}}});
    // Nothing else writes between the read and the commit here, so a conflict means a broken test
    // and is thrown, not retried.
    if (!committed.at("committed").as_bool()) {
        throw std::runtime_error("the room moved on during a single-threaded transaction");
    }
}

// Writes one field without naming a version, so it suits values that do not depend on what was
// read before.
void ViewTable::Update(SeatSession& seat, const std::string& path, json::value value) {
    seat.Request("doc.update", {{"collection", "room"},
                                {"id", roomId_},
                                {"update", json::array{SetField(path, std::move(value))}}});
}

}  // namespace valskarn::testing
