#pragma once
// The operator's settings of valskarn-server. Each setting has one name used three ways: the
// flag "--name", the environment variable "VALSKARN_NAME" (dashes as underscores) and the key
// "name" of the config file. Flags win over the environment, the environment over the file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace valskarn::server::net {

enum class LogLevel { Debug, Info, Warn, Error };

// At most Count at once, and Count more every Seconds.
struct BudgetRate {
    double Count = 1;
    double Seconds = 1;
};

struct ServerSettings {
    std::string ListenAddress = "127.0.0.1";
    std::uint16_t Port = 7350;
    // A document commit is answered from its sync's completion, so no serving thread waits
    // for it; more threads cost memory per connection (docs/performance.md).
    int Threads = 8;
    // Threads where synced commits carry on: delivering to listeners (making each player's view
    // of the version), answering, deciding the commits queued behind them. Delivery is most of
    // the server's work under a full load of tables, so fewer than the serving threads starve it.
    int CommitThreads = 8;
    // Holds the database file "valskarn.db" and its key; ":memory:" keeps nothing on disk.
    std::string DataDir = "valskarn-data";
    std::string TlsCertificateFile;
    std::string TlsKeyFile;
    LogLevel Level = LogLevel::Info;
    std::size_t MaxFrameBytes = 2 << 20;
    std::size_t MaxListenersPerConnection = 256;
    double RateLimitPerSecond = 200;
    double RateBurst = 400;
    std::chrono::seconds Heartbeat{15};
    std::chrono::seconds IdleTimeout{45};
    std::size_t MaxConnections = 10000;
    // One address must not take every slot. A home or a school behind one address holds a few
    // tables' worth; a carrier's shared address more, which this leaves room for.
    std::size_t MaxConnectionsPerAddress = 256;
    // Consecutive frames that are not a request before the connection is closed.
    int MaxBadFrames = 20;
    // Frames waiting for a slow client before it is dropped.
    std::size_t MaxSendQueueBytes = 16 << 20;
    // The newest public chat messages kept (twice the chat panel's window).
    std::size_t PublicChatKeep = 200;
    std::string OperatorsFile;
    // How long an id from generateRoomId waits for its room to be created.
    std::chrono::seconds RoomIdLifetime{300};
    // Writes one signed-in user may make at once, and on average per second, over all their
    // connections.
    double WriteBudgetBurst = 300;
    double WriteBudgetPerSecond = 30;
    // The voice relay (docs/voice.md): TCP and UDP port, none when switched off.
    std::optional<std::uint16_t> VoicePort = 7351;
    // Six keep 1,000 speakers' forwarding p99 under 5 ms on a busy 15-core machine; four did not.
    int VoiceThreads = 6;
    std::chrono::seconds VoiceTokenLifetime{90};
    // "host:port" at which clients reach this node's relay (with several nodes, each its own);
    // empty: the listen address (the loopback when it is every address) and voice-port.
    std::string VoiceAddress;
    // How long a voice control connection may take over its TLS handshake.
    std::chrono::seconds VoiceTlsHandshakeTimeout{10};
    // Addresses and networks that may read GET /metrics.
    std::string MetricsAllow = "127.0.0.0/8,::1";
    // The application id apps register for push with; empty accepts any.
    std::string PushApplicationId;
    // How long a push notification waits for an installation that is away.
    std::chrono::seconds PushKeepFor{7 * 24 * 3600};
    // Memory arenas the allocator may make; 0 leaves its default. Without a cap it makes one
    // per serving thread, each keeping the memory it freed, and the server's memory per
    // connection grows with its threads.
    int MallocArenas = 8;

    // Where the shared state lives: "sqlite" (one node, the default) or "etcd" (any number of
    // nodes on one etcd cluster).
    std::string Store = "sqlite";
    // "host:port" of each etcd member.
    std::vector<std::string> EtcdEndpoints;
    // Every key of this deployment starts with it: several deployments can share one cluster.
    std::string EtcdPrefix = "valskarn/";
    // How long a connection's presence outlives its node once the node stops renewing it.
    std::chrono::seconds EtcdLeaseTtl{10};
    std::chrono::milliseconds EtcdTimeout{5000};
    // The shared write budget's grants: most writes in one, and how long a node may spend it.
    int EtcdBudgetGrant = 16;
    std::chrono::milliseconds EtcdBudgetGrantLifetime{5000};
    // How long a room stays unchanged before it goes with its chat and presence: once its game
    // is over, and while nobody is connected to it; 0 keeps such rooms.
    std::chrono::seconds FinishedRoomRetention{3600};
    std::chrono::seconds AbandonedRoomRetention{86400};
    // The hosted bots think a person's while before each move; off for load runs and tests.
    bool BotsAtHumanPace = true;

    // Budgets per connection and per network address, "N every S seconds" as {N, N / S}: the
    // write budget per user is multiplied by signing in afresh, for accounts cost nothing.
    BudgetRate SignUpsPerConnection{3, 30};
    BudgetRate SignUpsPerAddress{30, 60};
    BudgetRate RoomIdsPerConnection{200, 200};
    BudgetRate RoomIdsPerAddress{60, 30};
    BudgetRate RoomsPerConnection{10, 50};
    BudgetRate RoomsPerAddress{40, 40};
    BudgetRate OperatorGuessesPerConnection{3, 15};
    BudgetRate OperatorGuessesPerAddress{10, 50};
    // Peers that stand for many people (a proxy in front of the server) are not budgeted per
    // address; their connections still are, one by one.
    std::string AddressBudgetExempt = "127.0.0.0/8,::1";
    // How far ahead of the server's clock a chat message's push key may lie: clients set their
    // clock by the server's at hello, so this is only the skew left over.
    std::chrono::seconds PushKeyAhead{5};
    // Set: GET /metrics also needs "Authorization: Bearer <token>", for behind a proxy every
    // request comes from the proxy's address.
    std::string MetricsToken;
    // Open public rooms one player may own at once.
    int MaxOpenPublicRooms = 2;
    // Listening where other machines reach the server without TLS sends tokens and voice keys
    // in the clear: refused at start unless this is set.
    bool PlainPublic = false;
    // Voice control connections at once, kept apart from max-connections and well below the
    // descriptor limit (valskarn-server warns when the two together do not fit under it).
    std::size_t VoiceMaxConnections = 2000;
    // Voice control connections from one address (address-budget-exempt ones are not limited).
    std::size_t VoiceMaxConnectionsPerAddress = 64;
    // How long a voice control connection may stay open without logging in.
    std::chrono::seconds VoiceLoginTimeout{15};

    bool UsesEtcd() const { return Store == "etcd"; }
    bool UsesTls() const { return !TlsCertificateFile.empty(); }
    bool InMemory() const { return DataDir == ":memory:"; }
    std::string DatabaseFile() const;
};

class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the command line asked for: settings to run with, or a text to print and exit with.
struct SettingsOutcome {
    std::optional<ServerSettings> Settings;
    std::string Message;
    int ExitCode = 0;
};

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads flags, then the environment, then the config file named by "--config" (or
// VALSKARN_CONFIG). Throws SettingsError naming the setting at fault.
SettingsOutcome LoadSettings(int argc, const char* const* argv, const EnvironmentLookup& env);
EnvironmentLookup ProcessEnvironment();

std::string_view LogLevelName(LogLevel level);

}  // namespace valskarn::server::net
