/*
 * Requests and reads run on the calling thread: a Read starts one asynchronous read and pumps the
 * private io_context until a frame arrives or time runs out. Call and NextEvent both draw from
 * Read and share the event queue, which Call fills while it waits and NextEvent empties first.
 * CreateBenchRoom chains three calls, since the document it stores needs the user id and the room
 * id the first two return.
 */
#pragma once
// What the benches that drive a valskarn-server over loopback share: one blocking WebSocket
// that answers requests in order and keeps the events between them, and a room of one owner.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/Room.hpp"
#include "model/RoomJson.hpp"
#include "protocol/Frames.hpp"
#include "protocol/Names.hpp"

namespace valskarn::bench {

class Socket {
public:
    explicit Socket(std::uint16_t port) : ws_(ioc_) {
        using boost::asio::ip::tcp;
        auto& stream = boost::beast::get_lowest_layer(ws_);
        stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        // With Nagle's algorithm on, small requests could be held back and distort measured
        // latency.
        stream.socket().set_option(tcp::no_delay(true));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
        ws_.text(true);
        // Takes id 1. A refusal or missing answer throws out of the constructor, so a constructed
        // Socket has completed this exchange.
        Call(protocol::op::Hello, {{"protocol", protocol::Version}});
    }

    // Returns the `result` of the first frame that has no `event` key. The id is sent but not
    // compared with the answer, so pairing relies on one request being outstanding at a time.
    boost::json::value Call(std::string_view op, boost::json::object args) {
        const auto id = ++nextId_;
        ws_.write(
            boost::asio::buffer(protocol::EncodeRequest({id, std::string(op), std::move(args)})));
        for (;;) {
            // The limit applies per frame: an event arriving after 9 seconds starts a fresh 10
            // second wait.
            auto frame = Read(std::chrono::seconds(10));
            if (!frame) {
                throw std::runtime_error(std::string(op) + ": no answer");
            }
            if (frame->contains("event")) {
                events_.push_back(std::move(*frame));
                continue;
            }
            if (!frame->at("ok").as_bool()) {
                throw std::runtime_error(std::string(op) +
                                         " refused: " + boost::json::serialize(frame->at("error")));
            }
            return frame->at("result");
        }
    }

    // The next event, none when nothing came within `timeout`.
    std::optional<boost::json::object> NextEvent(std::chrono::milliseconds timeout) {
        // Queued events come out in arrival order, without waiting.
        if (!events_.empty()) {
            auto event = std::move(events_.front());
            events_.erase(events_.begin());
            return event;
        }
        return Read(timeout);
    }

private:
    std::optional<boost::json::object> Read(std::chrono::milliseconds timeout) {
        // async_read appends, so leftovers from the previous message would corrupt the JSON parsed
        // below.
        buffer_.clear();
        boost::beast::error_code error;
        bool done = false;
        ws_.async_read(buffer_, [&](const boost::beast::error_code& e, std::size_t) {
            error = e;
            done = true;
        });
        // A context that ran out of work stays stopped, and run_for would return at once without
        // this.
        ioc_.restart();
        ioc_.run_for(timeout);
        if (!done) {
            boost::beast::get_lowest_layer(ws_).cancel();
            ioc_.restart();
            // The handler refers to locals of this function, so it must finish before they go out
            // of scope.
            ioc_.run();
            return std::nullopt;
        }
        if (error) {
            throw std::runtime_error("connection lost: " + error.message());
        }
        return boost::json::parse(boost::beast::buffers_to_string(buffer_.data())).as_object();
    }

    // Declared before ws_, which is built on it and must be destroyed first.
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;
    std::int64_t nextId_ = 0;
    std::vector<boost::json::object> events_;
};

// Signs in as `credential` and creates a private room of that one player; returns its id.
inline std::string CreateBenchRoom(Socket& socket, const std::string& credential) {
    const auto userId = std::string(
        socket.Call(protocol::op::SignIn, {{"credential", credential}}).at("userId").as_string());
    const auto roomId =
        std::string(socket
                        .Call(protocol::op::CallFunction,
                              {{"name", "generateRoomId"}, {"arguments", boost::json::object{}}})
                        .at("data")
                        .at("room_id")
                        .as_string());
    const model::Player player{"BENCH", userId, true, false};
    model::Room room;
    room.RoomId = roomId;
    room.RoomOwner = player;
    room.Players = std::vector{player};
    room.CreatedAt = 1;
    room.Version = model::Constants::VERSION;
    room.Options["Public"] = false;
    // A refusal throws, so the id is returned only once the server has accepted the document.
    socket.Call(
        protocol::op::DocSet,
        {{"collection", "room"}, {"id", roomId}, {"data", model::ToJson(room).as_object()}});
    return roomId;
}

}  // namespace valskarn::bench
