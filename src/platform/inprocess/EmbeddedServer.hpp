#pragma once
// The hosted services inside this process, reached over in-process connections: the app's
// practice mode and the bots' embedded runs. Their users see only connectors, never the
// server's own types.

#include <memory>
#include <string>

#include "platform/client/Transport.hpp"

namespace valskarn::platform::client {

struct EmbeddedServerOptions {
    // The SQLite database; empty keeps everything in memory.
    std::string DatabaseFile;
    // A voice relay on the loopback, on a free port. When it cannot start the server goes on
    // without voice, and says why.
    bool Voice = false;
};

class EmbeddedServer {
public:
    // Throws when the database cannot be opened.
    explicit EmbeddedServer(EmbeddedServerOptions options);
    ~EmbeddedServer();
    EmbeddedServer(const EmbeddedServer&) = delete;
    EmbeddedServer& operator=(const EmbeddedServer&) = delete;

    // For each client of this server: a device, a practice bot.
    std::shared_ptr<Connector> MakeConnector() const;
    // "127.0.0.1:<port>" of the relay; empty without voice.
    std::string VoiceAddress() const;
    // Why voice is off although it was asked for; empty otherwise.
    std::string VoiceFault() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace valskarn::platform::client
