#include "RawClient.hpp"

#include <stdexcept>

namespace valskarn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

RawClient::RawClient(std::uint16_t port, const char* from) : ws_(ioc_) {
    if (from != nullptr) {
        // The source address has to be bound before connecting; port 0 lets the system pick a free
        // one.
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    }
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Large requests are not to wait for the server's delayed acknowledgement.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws_.text(true);
}

template <class Start>
bool RawClient::RunFor(std::chrono::milliseconds timeout, Start start) {
    // The operation's handler sets this local through a reference, so RunFor must not return while
    // that handler is still pending.
    bool done = false;
    start(done);
    // A context that ran out of work stays stopped, and without the restart the next run would
    // return at once.
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
        // Cancelling completes the pending handler with an error, and the second run lets it
        // finish while the locals it refers to still exist.
        beast::get_lowest_layer(ws_).cancel();
        ioc_.restart();
        ioc_.run();
    }
    return done;
}

void RawClient::Send(const std::string& text) {
    ws_.write(asio::buffer(text));
}

void RawClient::Ping() {
    ws_.ping({});
}

std::optional<std::string> RawClient::Read(std::chrono::milliseconds timeout) {
    if (closed_) {
        return std::nullopt;
    }
    beast::error_code error;
    const bool done = RunFor(timeout, [&](bool& flag) {
        ws_.async_read(buffer_, [&](const beast::error_code& e, std::size_t) {
            error = e;
            flag = true;
        });
    });
    if (!done) {
        return std::nullopt;
    }
    if (error) {
        closed_ = true;
        // The code stays 0 when the stream ended without a close frame.
        closeCode_ = ws_.reason().code;
        closeReason_ = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        return std::nullopt;
    }
    auto text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return text;
}

boost::json::object RawClient::ReadObject() {
    const auto frame = Read();
    if (!frame) {
        throw std::runtime_error("no frame came (closed: " + std::to_string(closed_) + ")");
    }
    return boost::json::parse(*frame).as_object();
}

boost::json::object RawClient::Request(const std::string& op, const boost::json::object& args) {
    // Ids count up from 1000, apart from the small ones that tests write into their own frames.
    const auto id = nextId_++;
    Send(boost::json::serialize(
        boost::json::object{{"v", 1}, {"id", id}, {"op", op}, {"args", args}}));
    // Frames with another id are dropped too, so read the answers to hand-sent frames before
    // calling this.
    for (;;) {
        auto frame = ReadObject();
        if (const auto* got = frame.if_contains("id"); got && *got == id) {
            return frame;
        }
    }
}

std::pair<int, std::string> HttpGet(std::uint16_t port, const std::string& target,
                                    const std::string& authorization) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (!authorization.empty()) {
        request.set(http::field::authorization, authorization);
    }
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return {static_cast<int>(response.result_int()), response.body()};
}

}  // namespace valskarn::testing
