// valskarn-server: the hosted services over WebSocket. See docs/server.md.

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <iostream>

#include "server/Backend.hpp"
#include "server/net/Log.hpp"
#include "server/net/Settings.hpp"
#include "server/net/WebSocketServer.hpp"
#include "server/voice/VoiceRelay.hpp"
#ifdef VALSKARN_WITH_ETCD
#include "server/etcd/EtcdVoiceChannels.hpp"
#endif

namespace net = valskarn::server::net;

namespace {

void PrepareDataDir(const net::ServerSettings& settings) {
    if (settings.InMemory()) {
        return;
    }
    std::filesystem::create_directories(settings.DataDir);
}

// The backend reads the file; here we only warn when everyone may read it.
void CheckOperatorsFile(const net::ServerSettings& settings, net::Log& log) {
    if (settings.OperatorsFile.empty()) {
        return;
    }
    namespace fs = std::filesystem;
    const auto status = fs::status(settings.OperatorsFile);
    if (!fs::is_regular_file(status)) {
        throw std::runtime_error("The operators file \"" + settings.OperatorsFile +
                                 "\" does not exist");
    }
    if ((status.permissions() & fs::perms::others_read) != fs::perms::none) {
        log.Warn("operators-file-readable",
                 {{"path", settings.OperatorsFile}, {"advice", "chmod 600 the file"}});
    }
}

// Every connection holds a descriptor: allow as many as the system lets this process have.
void RaiseDescriptorLimit(const net::ServerSettings& settings, net::Log& log) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < settings.MaxConnections + 64) {
        log.Warn("descriptor-limit", {{"limit", std::to_string(limit.rlim_cur)},
                                      {"maxConnections", std::to_string(settings.MaxConnections)}});
    }
}

// With the etcd store every node's relay shares one directory of channels, so that a room has
// one channel over the whole cluster; on one node every channel is the local relay's.
std::shared_ptr<valskarn::server::voice::VoiceChannelDirectory> VoiceChannels(
    const net::ServerSettings& settings, net::Log& log) {
    if (!settings.UsesEtcd()) {
        return valskarn::server::voice::MakeLocalVoiceChannels();
    }
#ifdef VALSKARN_WITH_ETCD
    valskarn::server::etcd::EtcdVoiceOptions options;
    options.Endpoints = settings.EtcdEndpoints;
    options.Prefix = settings.EtcdPrefix;
    options.LeaseTtl = settings.EtcdLeaseTtl;
    options.Timeout = settings.EtcdTimeout;
    // A claim outlives its channel by a token's lifetime: whoever got a token can still join.
    options.IdleClaimLifetime = settings.VoiceTokenLifetime;
    options.OnFault = [&log](const std::string& what) {
        log.Warn("voice-channels-failed", {{"reason", what}});
    };
    return valskarn::server::etcd::MakeEtcdVoiceChannels(std::move(options));
#else
    (void)log;
    throw std::runtime_error(
        "This valskarn-server was built without the etcd store (VALSKARN_WITH_ETCD)");
#endif
}

// Tokens are signed with a key derived from the server key, so that every node's relay takes
// what any node minted.
std::unique_ptr<valskarn::server::voice::VoiceRelay> StartVoiceRelay(
    const net::ServerSettings& settings, const std::shared_ptr<valskarn::server::Backend>& backend,
    net::Log& log) {
    namespace voice = valskarn::server::voice;
    voice::VoiceRelayOptions options;
    options.ListenAddress = settings.ListenAddress;
    options.Port = *settings.VoicePort;
    options.Threads = settings.VoiceThreads;
    options.AdvertisedAddress = settings.VoiceAddress;
    options.TlsHandshakeTimeout = settings.VoiceTlsHandshakeTimeout;
    // Tokens cross the control connections: TLS there whenever the game connections have it.
    options.TlsCertificateFile = settings.TlsCertificateFile;
    options.TlsKeyFile = settings.TlsKeyFile;
    auto tokens = voice::VoiceTokens::FromServerKey(*backend, settings.VoiceTokenLifetime);
    auto relay = std::make_unique<voice::VoiceRelay>(backend, std::move(tokens), options,
                                                     VoiceChannels(settings, log));
    try {
        relay->Start();
    } catch (const std::exception& error) {
        throw std::runtime_error("The voice relay cannot listen on port " +
                                 std::to_string(options.Port) + " (" + error.what() +
                                 "); choose another voice-port, or \"off\"");
    }
    backend->Functions().Register(std::string(valskarn::protocol::fn::VoiceToken::Name),
                                  [relay = relay.get()](const auto& args, const auto& caller) {
                                      return relay->MintToken(args, caller);
                                  });
    log.Info("voice-listening", {{"address", settings.ListenAddress},
                                 {"port", std::to_string(relay->Port())},
                                 {"advertised", relay->Address()},
                                 {"tls", options.UsesTls() ? "on" : "off"}});
    return relay;
}

// Before any serving thread exists, so that every thread shares the capped arenas.
void CapMallocArenas(const net::ServerSettings& settings, net::Log& log) {
    if (settings.MallocArenas > 0 && mallopt(M_ARENA_MAX, settings.MallocArenas) != 1) {
        log.Warn("malloc-arenas-ignored", {{"arenas", std::to_string(settings.MallocArenas)}});
    }
}

int Serve(const net::ServerSettings& settings) {
    net::Log log(settings.Level, std::cerr);
    try {
        CapMallocArenas(settings, log);
        RaiseDescriptorLimit(settings, log);
        PrepareDataDir(settings);
        CheckOperatorsFile(settings, log);
        valskarn::server::BackendOptions options;
        options.DatabaseFile = settings.DatabaseFile();
        if (settings.UsesEtcd()) {
            options.Etcd = valskarn::server::etcd::EtcdStoreOptions{
                settings.EtcdEndpoints,
                settings.EtcdPrefix,
                settings.EtcdLeaseTtl,
                settings.EtcdTimeout,
                [&log](bool following, const std::string& detail) {
                    if (following) {
                        log.Info("etcd-following", {{"endpoint", detail}});
                    } else {
                        log.Warn("etcd-lost", {{"reason", detail}});
                    }
                },
                [&log](const std::string& what) {
                    log.Error("etcd-change-failed", {{"reason", what}});
                },
                settings.EtcdBudgetGrant,
                settings.EtcdBudgetGrantLifetime};
        }
        options.MaxFrameBytes = settings.MaxFrameBytes;
        options.OperatorsFile = settings.OperatorsFile;
        options.IssuedRoomIdLifetime = settings.RoomIdLifetime;
        options.WriteBudget = {settings.WriteBudgetBurst, settings.WriteBudgetPerSecond};
        options.Push.ApplicationId = settings.PushApplicationId;
        options.Push.KeepFor = settings.PushKeepFor;
        auto backend = std::make_shared<valskarn::server::Backend>(options);
        if (settings.UsesEtcd()) {
            std::string endpoints;
            for (const auto& endpoint : settings.EtcdEndpoints) {
                endpoints += (endpoints.empty() ? "" : ",") + endpoint;
            }
            log.Info(
                "storage-opened",
                {{"store", "etcd"}, {"endpoints", endpoints}, {"prefix", settings.EtcdPrefix}});
        } else {
            log.Info("storage-opened",
                     {{"database", settings.InMemory() ? ":memory:" : options.DatabaseFile}});
        }
        std::unique_ptr<valskarn::server::voice::VoiceRelay> voice;
        if (settings.VoicePort) {
            voice = StartVoiceRelay(settings, backend, log);
        }
        {
            net::WebSocketServer server(settings, backend, log);
            server.Start();
            server.StopOnSignals();
            server.Run();
        }
        // The relay holds the backend too: it goes first.
        voice.reset();
        // The last reference: the database closes here, after every session has ended.
        backend.reset();
        log.Info("stopped");
        return 0;
    } catch (const std::exception& error) {
        log.Error("fatal", {{"reason", error.what()}});
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const auto outcome = net::LoadSettings(argc, argv, net::ProcessEnvironment());
        if (!outcome.Settings) {
            (outcome.ExitCode == 0 ? std::cout : std::cerr) << outcome.Message;
            return outcome.ExitCode;
        }
        return Serve(*outcome.Settings);
    } catch (const net::SettingsError& error) {
        std::cerr << "valskarn-server: " << error.what() << "\nRun with --help for the settings.\n";
        return 2;
    }
}
