#pragma once
// Making a device's CloudApp: the platform client over a transport. Install the result with
// CloudApp::InstallDefault(device, app).
//
// Threads: the app owns its I/O thread (or its queue on a shared IoPool), where responses and
// events arrive, and alone stops it, when disposed. Disposing from the I/O thread itself (a
// continuation running there) leaves the join to a short-lived closer thread, and the dispose task
// completes once the I/O thread has ended; the last reference to the app may therefore go on any
// thread. Each transport owns the threads it runs (see InProcessTransport.hpp and
// ws/WebSocketTransport.hpp).

#include <memory>
#include <string>

#include "core/DeviceContext.hpp"
#include "platform/CloudApp.hpp"
#include "platform/client/IoPool.hpp"
#include "platform/client/Transport.hpp"

namespace valskarn::platform::client {

struct ClientOptions {
    // The installation's credential. Empty: read from (or made in) CredentialFile, or, without
    // a file, made fresh for this app instance.
    std::string InstallationCredential;
    std::string CredentialFile;
    // Runs of a transaction body before the transaction gives up.
    int MaxTransactionAttempts = 25;
    // Many clients in one process (the bots) share the threads of a pool instead of one I/O
    // thread each: this client's queue goes on this lane; the pool must outlive the app. None:
    // a thread of the app's own.
    IoLane Io;
};

// The documents, the functions with sign-in, and the realtime tree each get a connection of
// their own through `connector`, so that going offline in one leaves the others be.
std::shared_ptr<CloudApp> Connect(std::shared_ptr<Connector> connector, DeviceContext& device,
                                  ClientOptions options = {});

}  // namespace valskarn::platform::client
