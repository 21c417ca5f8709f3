/*
 * Every request gets a fresh id and is followed by reads, one frame at a time, until a response
 * arrives; events met on the way are queued and later handed out before anything new is read. All
 * reads go through one helper that runs the private io_context for a bounded time, so nothing is
 * received between calls. The Socket constructor connects, shakes hands and sends Hello, so a
 * constructed Socket is ready for CreateBenchRoom, which signs in before it writes the room.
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
#include <variant>
#include <vector>

#include "model/FieldPaths.hpp"
#include "model/Room.hpp"
#include "model/RoomJson.hpp"
#include "protocol/Frames.hpp"
#include "protocol/Functions.hpp"
#include "protocol/Messages.hpp"

namespace valskarn::bench {

// One thread at a time may use a Socket, since its methods share the context, read buffer, id
// counter and event queue without a lock.
class Socket {
public:
    // `from`: the loopback address to connect from, so that a bench can stand for two peers.
    explicit Socket(std::uint16_t port, const char* from = nullptr) : ws_(ioc_) {
        using boost::asio::ip::tcp;
        auto& stream = boost::beast::get_lowest_layer(ws_);
        // The socket must be opened and bound before it connects, or the system would choose the
        // source address; port 0 leaves the local port to the system.
        if (from != nullptr) {
            stream.socket().open(tcp::v4());
            stream.socket().bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
        }
        stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        // Turns off Nagle's algorithm, which could hold back small requests and so distort the
        // times measured.
        stream.socket().set_option(tcp::no_delay(true));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
        ws_.text(true);
        // The constructor returns only once Hello is answered, and throws if it is refused.
        Call(protocol::Hello{});
    }

    // Sends one protocol message and waits for its result.
    template <class Message>
    boost::json::value Call(const Message& message) {
        return Call(Message::Op, message.Encode());
    }
    // Listens to a document; its snapshots come through NextSnapshot.
    void Listen(const protocol::ListenDocument& listen) {
        // A snapshot that arrives before the response to this call is queued, not lost.
        Call(protocol::ListenDocument::Op, protocol::WithSub(listen.Encode(), listen.Sub));
    }

    // The next document snapshot pushed, none when nothing came within `timeout`.
    std::optional<protocol::Snapshot> NextSnapshot(std::chrono::milliseconds timeout) {
        // The timeout starts anew with each frame: at 100 ms, with unrelated events coming every
        // 60 ms, the loop runs on until a snapshot comes.
        for (;;) {
            auto event = NextEvent(timeout);
            if (!event) {
                return std::nullopt;
            }
            if (event->Name == protocol::SnapshotEvent::Name) {
                return protocol::SnapshotEvent::Decode(event->Body).Document;
            }
        }
    }

private:
    boost::json::value Call(std::string_view op, boost::json::object args) {
        const auto id = ++nextId_;
        // The buffer only points at the encoded text, a temporary that lives until this blocking
        // write returns.
        ws_.write(
            boost::asio::buffer(protocol::EncodeRequest({id, std::string(op), std::move(args)})));
        // Ten seconds are allowed per frame, not per request, so each event that comes first
        // restarts the wait.
        for (;;) {
            auto text = Read(std::chrono::seconds(10));
            if (!text) {
                throw std::runtime_error(std::string(op) + ": no answer");
            }
            auto frame = protocol::DecodeServerFrame(*text);
            if (auto* event = std::get_if<protocol::Event>(&frame)) {
                events_.push_back(std::move(*event));
                continue;
            }
            auto* response = std::get_if<protocol::Response>(&frame);
            if (response == nullptr) {
                throw std::runtime_error(std::string(op) + ": the answer is no frame");
            }
            if (response->Error) {
                throw std::runtime_error(std::string(op) +
                                         " refused: " + std::string(response->Error->CodeName()) +
                                         ": " + response->Error->what());
            }
            return std::move(response->Result);
        }
    }

    // Queued events come out oldest first and without any wait, whatever the timeout; only an
    // empty queue leads to a read.
    std::optional<protocol::Event> NextEvent(std::chrono::milliseconds timeout) {
        if (!events_.empty()) {
            auto event = std::move(events_.front());
            events_.erase(events_.begin());
            return event;
        }
        for (;;) {
            auto text = Read(timeout);
            if (!text) {
                return std::nullopt;
            }
            auto frame = protocol::DecodeServerFrame(*text);
            if (auto* event = std::get_if<protocol::Event>(&frame)) {
                return std::move(*event);
            }
        }
    }

    // Turns an asynchronous read into a blocking one with a deadline: gives one whole message,
    // none on timeout, and throws when the read fails.
    std::optional<std::string> Read(std::chrono::milliseconds timeout) {
        // async_read appends to the buffer, so the previous message would otherwise stay in front
        // of the new one.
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
            // The handler writes to locals of this call, so the cancelled read must finish before
            // they go out of scope.
            boost::beast::get_lowest_layer(ws_).cancel();
            ioc_.restart();
            ioc_.run();
            return std::nullopt;
        }
        if (error) {
            throw std::runtime_error("connection lost: " + error.message());
        }
        return boost::beast::buffers_to_string(buffer_.data());
    }

    // Declared before ws_, which is built on it and must be destroyed first.
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;
    std::int64_t nextId_ = 0;
    std::vector<protocol::Event> events_;
};

// Signs in as `credential` and creates a private room of that one player; returns its id.
inline std::string CreateBenchRoom(Socket& socket, const std::string& credential) {
    using protocol::AsMap;
    const auto userId =
        protocol::SignInResult::Decode(AsMap(socket.Call(protocol::SignIn{credential}), "sign-in"))
            .UserId;
    using Function = protocol::fn::GenerateRoomId;
    // The server issues the room id, which then both names the document and fills RoomId, so the
    // two agree.
    const auto issued = protocol::FunctionResult::Decode(
        AsMap(socket.Call(protocol::CallFunction{std::string(Function::Name),
                                                 Function::Arguments{}.Encode()}),
              "call"));
    const auto roomId = Function::Result::Decode(issued.Data).RoomId;
    const model::Player player{"BENCH", userId, true, false};
    model::Room room;
    room.RoomId = roomId;
    room.RoomOwner = player;
    room.Players = std::vector{player};
    room.CreatedAt = 1;
    room.Version = model::Constants::VERSION;
    room.Options["Public"] = false;
    // The result is ignored, but a refusal throws, so an id is returned only for a room the server
    // accepted.
    socket.Call(protocol::SetDocument{std::string(model::paths::RoomCollection), roomId,
                                      model::ToJson(room).as_object()});
    return roomId;
}

}  // namespace valskarn::bench
