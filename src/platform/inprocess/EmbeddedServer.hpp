#pragma once
// The hosted services inside this process, reached over in-process connections: the app's
// practice mode and the bots' embedded runs. Their users see only connectors, never the
// server's own types.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/client/Transport.hpp"

namespace valskarn::platform::client {

struct EmbeddedServerOptions {
    // The SQLite database; empty keeps everything in memory.
    std::string DatabaseFile;
    // A voice relay on the loopback, on a free port. When it cannot start the server goes on
    // without voice, and says why.
    bool Voice = false;
};

// Where the server's bots come from: a bot host over this server's connectors, as the app sets
// it up. Both run on the server's own thread; see server::SeatBotHost.
struct EmbeddedBotHost {
    std::function<void(const std::string& roomId, const std::string& seat,
                       std::function<void(std::string botUserId)> ready)>
        SitIn;
    std::function<void(const std::string& roomId, const std::string& seat)> StandUp;
    std::function<void(const std::string& roomId, std::int32_t count,
                       std::vector<std::string> taken)>
        Practice;
    std::function<void(const std::string& roomId)> Dismiss;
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
    // The bots that sit in for players gone from a table; an empty host: nobody sits in. The
    // server holds the host's functions until it is given another or goes.
    void SetBotHost(EmbeddedBotHost host);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace valskarn::platform::client
