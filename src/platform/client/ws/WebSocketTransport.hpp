#pragma once
// The network transport of the platform client: each connection is one WebSocket to
// valskarn-server, ws:// or wss://. A wss:// server's certificate is verified against the
// system's certificate authorities, or against the CA file given, and must name the host.

#include <chrono>
#include <memory>
#include <string>

#include "platform/client/IoPool.hpp"
#include "platform/client/Transport.hpp"

namespace valskarn::platform::client {

struct WebSocketUrl {
    bool Secure = false;
    std::string Host;
    std::string Port;
    std::string Target = "/";
};

// Throws std::invalid_argument naming what is wrong with the address.
WebSocketUrl ParseWebSocketUrl(const std::string& url);

struct WebSocketOptions {
    // PEM file of the certificate authorities to trust for wss://; empty: the system's.
    std::string CaFile;
    std::chrono::seconds ConnectTimeout{10};
    // A server that sends nothing, not even a pong, for this long is taken as gone.
    std::chrono::seconds IdleTimeout{30};
    std::size_t MaxFrameBytes = 64 << 20;
    // How long a close waits for the server to answer it before the socket is dropped.
    std::chrono::milliseconds CloseTimeout{3000};
};

// Makes WebSocket transports to one server address. The connector runs one I/O thread shared by
// the transports it makes, or runs them on a lane of a pool when given (many connectors' sockets
// on a few threads, with the clients whose queues share the lane); it and every transport must
// be released off those threads.
class WebSocketConnector : public Connector {
public:
    explicit WebSocketConnector(const std::string& url, WebSocketOptions options = {},
                                IoLane lane = {});
    ~WebSocketConnector() override;
    std::unique_ptr<Transport> Connect() override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// The connector to hand to Connect(connector, device, options) in ClientApp.hpp.
std::shared_ptr<Connector> MakeWebSocketConnector(const std::string& url,
                                                  WebSocketOptions options = {});

// The same for a comma-separated list of server addresses (one address is a list of one):
// connections spread over them from address `first` on and move off one that fails
// (SpreadConnector.hpp). Throws std::invalid_argument naming a bad address.
std::shared_ptr<Connector> MakeServerListConnector(const std::string& addresses,
                                                   WebSocketOptions options = {}, IoLane lane = {},
                                                   std::size_t first = 0);

}  // namespace valskarn::platform::client
