#pragma once
// The seam between the protocol client and the wire. A Transport carries the text frames of one
// connection; a Connector makes a new one each time the client goes online. The in-process
// transport and the WebSocket transport implement exactly this.

#include <functional>
#include <memory>
#include <string>

namespace valskarn::platform::client {

class Transport {
public:
    using FrameHandler = std::function<void(std::string frame)>;
    using ClosedHandler = std::function<void(std::string reason)>;

    virtual ~Transport() = default;
    // Starts connecting. Received frames arrive through `onFrame` in order, and the end of the
    // connection (refused, dropped, or closed by the server) once through `onClosed`; both may
    // be called on any thread.
    virtual void Open(FrameHandler onFrame, ClosedHandler onClosed) = 0;
    // Queues a frame; never blocks on the network. Frames sent before the connection is up are
    // sent once it is.
    virtual void Send(std::string frame) = 0;
    // Ends the connection from this side: returns once the peer has been told (for the
    // in-process transport: once the server has closed the session), or once the transport
    // gave up waiting for it. No handler call starts after it returns; `onClosed` is not
    // called for it.
    virtual void Close() = 0;
    // Like Close, for a client that is going away: returns without waiting on the network,
    // the peer is told in the background where the transport can.
    virtual void CloseWithoutWaiting() { Close(); }
};

class Connector {
public:
    virtual ~Connector() = default;
    virtual std::unique_ptr<Transport> Connect() = 0;
};

}  // namespace valskarn::platform::client
