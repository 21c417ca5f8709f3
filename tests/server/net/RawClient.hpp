#pragma once
// A bare WebSocket client for server tests: sends any text, reads frames one at a time with a
// timeout, and reports how the server closed.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace valskarn::testing {

class RawClient {
public:
    // Throws boost::system::system_error when the handshake fails (e.g. a 503).
    // `from`: the loopback address to connect from (127.0.0.2, ...), to stand for another peer.
    explicit RawClient(std::uint16_t port, const char* from = nullptr);

    void Send(const std::string& text);
    // A WebSocket ping; its pong is skipped by the reads.
    void Ping();
    // The next frame; none when the connection ended (see CloseCode) or nothing came in time.
    std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    boost::json::object ReadObject();
    // Sends a request and reads its response, skipping events.
    boost::json::object Request(const std::string& op, const boost::json::object& args = {});

    bool Closed() const { return closed_; }
    int CloseCode() const { return closeCode_; }
    std::string CloseReason() const { return closeReason_; }

private:
    template <class Start>
    bool RunFor(std::chrono::milliseconds timeout, Start start);

    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;
    std::int64_t nextId_ = 1000;
    bool closed_ = false;
    int closeCode_ = 0;
    std::string closeReason_;
};

// One plain HTTP GET; the status and the body.
std::pair<int, std::string> HttpGet(std::uint16_t port, const std::string& target,
                                    const std::string& authorization = {});

}  // namespace valskarn::testing
