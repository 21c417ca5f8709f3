/*
 * Turns the server's settings into options for the backend and the services around it, then starts
 * and stops those services in order. The backend comes first because retention, handover, sit-ins
 * and voice all work on it, and voice comes last. Sit-ins and the relay are reached through
 * functions registered with the backend that hold plain pointers, so the destructor withdraws
 * those functions before it frees the objects. Several callbacks keep a reference to the log,
 * which therefore has to outlive them.
 */
#include "server/HostedServices.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "protocol/Functions.hpp"

#ifdef VALSKARN_WITH_ETCD
#include "server/etcd/EtcdVoiceChannels.hpp"
#endif

namespace valskarn::server {

namespace {

// The relay's counts as the figures show them; read only, so the relay keeps its own.
net::VoiceFigures FiguresOf(const voice::VoiceRelayStats& stats) {
    // Filled by position, so the order here must match the fields of VoiceFigures. Each reason for
    // dropping a frame keeps its own label beside its count.
    return {stats.Sessions,
            stats.Channels,
            stats.FramesReceived,
            stats.FramesForwarded,
            {{"malformed", stats.DroppedMalformed},
             {"unknown-session", stats.DroppedUnknown},
             {"forged", stats.DroppedForged},
             {"replayed", stats.DroppedReplayed},
             {"not-in-channel", stats.DroppedNotInChannel},
             {"muted", stats.DroppedMuted},
             {"flood", stats.DroppedFlood},
             {"send-busy", stats.DroppedSendBusy}},
            stats.EventsSkipped};
}

// The etcd store's events in the log, unless the caller listens itself.
void LogEtcdEvents(etcd::EtcdStoreOptions& etcd, net::Log& log) {
    // Each handler is filled in only where it is empty, and the two are independent: a caller may
    // supply one and leave the other to the log. This has to run before the backend is built from
    // these options.
    if (!etcd.OnWatch) {
        etcd.OnWatch = [&log](bool following, const std::string& detail) {
            if (following) {
                log.Info("etcd-following", {{"endpoint", detail}});
            } else {
                log.Warn("etcd-lost", {{"reason", detail}});
            }
        };
    }
    if (!etcd.OnFault) {
        etcd.OnFault = [&log](const std::string& what) {
            log.Error("etcd-change-failed", {{"reason", what}});
        };
    }
}

// Called once the backend has been constructed, so the line is not written when that throws.
// Endpoints are joined with commas, \"a\" and \"b\" giving \"a,b\", and an empty database file is
// shown as \":memory:\".
void LogStorage(const BackendOptions& options, net::Log& log) {
    if (options.Etcd) {
        std::string endpoints;
        for (const auto& endpoint : options.Etcd->Endpoints) {
            endpoints += (endpoints.empty() ? "" : ",") + endpoint;
        }
        log.Info("storage-opened",
                 {{"store", "etcd"}, {"endpoints", endpoints}, {"prefix", options.Etcd->Prefix}});
    } else {
        log.Info("storage-opened",
                 {{"database", options.DatabaseFile.empty() ? ":memory:" : options.DatabaseFile}});
    }
}

// With the etcd store every node's relay shares one directory of channels, so that a room has
// one channel over the whole cluster; on one node every channel is the local relay's.
std::shared_ptr<voice::VoiceChannelDirectory> VoiceChannels(const HostedSettings& settings,
                                                            net::Log& log) {
    if (!settings.Backend.Etcd) {
        return voice::MakeLocalVoiceChannels();
    }
#ifdef VALSKARN_WITH_ETCD
    const auto& store = *settings.Backend.Etcd;
    // Endpoints, prefix, lease and timeout are taken from the document store's options, so the
    // channel directory needs no settings of its own and uses the same cluster.
    etcd::EtcdVoiceOptions options;
    options.Endpoints = store.Endpoints;
    options.Prefix = store.Prefix;
    options.LeaseTtl = store.LeaseTtl;
    options.Timeout = store.Timeout;
    options.Reach = store.Reach;
    // A claim outlives its channel by a token's lifetime: whoever got a token can still join.
    options.IdleClaimLifetime = settings.VoiceTokenLifetime;
    options.OnFault = [&log](const std::string& what) {
        log.Warn("voice-channels-failed", {{"reason", what}});
    };
    return etcd::MakeEtcdVoiceChannels(std::move(options));
#else
    (void)log;
    // StartVoice calls this function outside its try block, so this error ends the start even when
    // voice is optional.
    throw std::runtime_error(
        "This valskarn-server was built without the etcd store (VALSKARN_WITH_ETCD)");
#endif
}

}  // namespace

// Maps flat settings onto the nested options without opening anything. Handover, SitIns and
// VoiceOptional are not set here and keep their defaults unless the caller fills them in.
HostedSettings HostedSettingsFrom(const net::ServerSettings& settings) {
    HostedSettings hosted;
    auto& options = hosted.Backend;
    options.DatabaseFile = settings.DatabaseFile();
    // The presence of options.Etcd is what later code tests to choose the store, so it is set only
    // when the settings ask for etcd. DatabaseFile is set either way and is ignored for the data
    // directory when etcd is present.
    if (settings.UsesEtcd()) {
        etcd::EtcdStoreOptions etcd;
        etcd.Endpoints = settings.EtcdEndpoints;
        etcd.Prefix = settings.EtcdPrefix;
        etcd.LeaseTtl = settings.EtcdLeaseTtl;
        etcd.Timeout = settings.EtcdTimeout;
        etcd.BudgetGrant = settings.EtcdBudgetGrant;
        etcd.BudgetGrantLifetime = settings.EtcdBudgetGrantLifetime;
        options.Etcd = std::move(etcd);
    }
    options.MaxFrameBytes = settings.MaxFrameBytes;
    options.OperatorsFile = settings.OperatorsFile;
    options.IssuedRoomIdLifetime = settings.RoomIdLifetime;
    options.PublicChatKeep = settings.PublicChatKeep;
    options.WriteBudget = {settings.WriteBudgetBurst, settings.WriteBudgetPerSecond};
    // Converts a count per period into a burst and a rate per second: 120 in 60 seconds gives
    // limits of 120 and 2. The whole count can thus be used at once, and then comes back
    // gradually.
    const auto rate = [](const net::BudgetRate& r) {
        return rules::WriteBudgetLimits{r.Count, r.Count / r.Seconds};
    };
    // Matched by position, so a budget added or moved in the options must be added or moved here
    // too. The pairs run per connection, then per address.
    options.PeerBudgets = {options.WriteBudget,
                           rate(settings.SignUpsPerConnection),
                           rate(settings.SignUpsPerAddress),
                           rate(settings.RoomIdsPerConnection),
                           rate(settings.RoomIdsPerAddress),
                           rate(settings.RoomsPerConnection),
                           rate(settings.RoomsPerAddress),
                           rate(settings.OperatorGuessesPerConnection),
                           rate(settings.OperatorGuessesPerAddress)};
    options.ChatKeyAhead = settings.PushKeyAhead;
    options.MaxOpenPublicRooms = settings.MaxOpenPublicRooms;
    options.Push.ApplicationId = settings.PushApplicationId;
    options.Push.KeepFor = settings.PushKeepFor;
    // Without a port hosted.Voice stays empty, and the constructor then skips the relay
    // altogether.
    if (settings.VoicePort) {
        voice::VoiceRelayOptions relay;
        relay.ListenAddress = settings.ListenAddress;
        relay.Port = *settings.VoicePort;
        relay.Threads = settings.VoiceThreads;
        relay.AdvertisedAddress = settings.VoiceAddress;
        relay.TlsHandshakeTimeout = settings.VoiceTlsHandshakeTimeout;
        relay.MaxConnections = settings.VoiceMaxConnections;
        relay.MaxConnectionsPerAddress = settings.VoiceMaxConnectionsPerAddress;
        relay.PerAddressExempt = settings.AddressBudgetExempt;
        relay.LoginTimeout = settings.VoiceLoginTimeout;
        // Tokens cross the control connections: TLS there whenever the game connections have it.
        relay.TlsCertificateFile = settings.TlsCertificateFile;
        relay.TlsKeyFile = settings.TlsKeyFile;
        hosted.Voice = std::move(relay);
    }
    hosted.VoiceTokenLifetime = settings.VoiceTokenLifetime;
    hosted.Retention =
        RetentionOptions{settings.FinishedRoomRetention, settings.AbandonedRoomRetention};
    return hosted;
}

HostedServices::HostedServices(HostedSettings settings, net::Log& log) {
    auto& options = settings.Backend;
    // Only a database on disk needs a directory; etcd and an in-memory database skip this check.
    if (!options.Etcd && !options.DatabaseFile.empty()) {
        const auto folder = std::filesystem::path(options.DatabaseFile).parent_path();
        // A bare file name such as \"game.db\" has no parent path and goes into the working
        // directory, so nothing is created; \"data/game.db\" gives \"data\".
        if (!folder.empty()) {
            std::error_code error;
            // This overload reports failure through the error code instead of throwing, and a
            // directory that already exists is not a failure.
            std::filesystem::create_directories(folder, error);
            // Creating nothing says little about an existing directory, so access is tested too:
            // reading, writing and, for a directory, entering it. When creation failed the test is
            // skipped, and the reason then comes from error; otherwise it comes from errno, which
            // must be read before another call changes it.
            if (error || ::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
                const std::string reason =
                    error ? error.message() : std::generic_category().message(errno);
                throw std::runtime_error("The data directory \"" + folder.string() +
                                         "\" cannot be used (" + reason +
                                         "); change the setting data-dir");
            }
        }
    }
    if (options.Etcd) {
        LogEtcdEvents(*options.Etcd, log);
    }
    backend_ = std::make_shared<server::Backend>(options);
    LogStorage(options, log);
    // A line per refusal: an operator looking into slow play sees who ran into the budget.
    backend_->Metrics().SetBudgetLog([&log](std::string_view kind, const std::string& userId) {
        log.Info("write-budget-refused", {{"budget", std::string(kind)}, {"user", userId}});
    });
    // Retention and handover are optional; when absent, their pointers stay null and nothing is
    // started.
    if (settings.Retention) {
        retention_ = std::make_unique<RoomRetention>(*backend_, *settings.Retention);
        retention_->Start();
    }
    if (settings.Handover) {
        // Works on a copy, so the default handler can be added without altering the settings
        // passed in. A handler the caller supplied is kept, and the log line is then left to it.
        auto handover = *settings.Handover;
        if (!handover.OnHandover) {
            handover.OnHandover = [&log](const std::string& room, const std::string& from,
                                         const std::string& to) {
                log.Info("owner-handed-over", {{"room", room}, {"from", from}, {"to", to}});
            };
        }
        handover_ = std::make_unique<OwnerHandover>(*backend_, std::move(handover));
        handover_->Start();
    }
    sitIns_ = std::make_unique<server::SitIns>(*backend_, log, settings.SitIns);
    sitIns_->Start();
    // Registered after Start, so a call cannot reach sit-ins that have not been started. The
    // lambda holds a plain pointer and does not keep the object alive.
    backend_->Functions().Register(std::string(protocol::fn::HostPracticeBots::Name),
                                   [sitIns = sitIns_.get()](const auto& args, const auto& caller) {
                                       return sitIns->HostPractice(args, caller);
                                   });
    if (settings.Voice) {
        StartVoice(settings, log);
    }
}

HostedServices::~HostedServices() {
    // An empty function makes later calls end in UnknownFunction. Doing this before the reset
    // keeps a new call from following the pointer to a destroyed object.
    backend_->Functions().Register(std::string(protocol::fn::HostPracticeBots::Name), nullptr);
    sitIns_.reset();
    // The callback refers to the log, which the backend must not use after this object is gone if
    // someone else still holds the backend.
    backend_->Metrics().SetBudgetLog(nullptr);
    // Null when voice is switched off or its optional start failed; in both cases neither the
    // function nor the voice source was set.
    if (relay_) {
        backend_->Metrics().SetVoiceSource(nullptr);
        // The function would outlive the relay it calls: the backend may be held elsewhere.
        backend_->Functions().Register(std::string(protocol::fn::VoiceToken::Name), nullptr);
        relay_.reset();
    }
}

void HostedServices::StartVoice(const HostedSettings& settings, net::Log& log) {
    const auto& options = *settings.Voice;
    auto channels = VoiceChannels(settings, log);
    try {
        // Signed with a key derived from the server key, so that every node's relay takes what
        // any node minted.
        auto relay = std::make_unique<voice::VoiceRelay>(
            backend_, voice::VoiceTokens::FromServerKey(*backend_, settings.VoiceTokenLifetime),
            options, std::move(channels));
        // The relay is started while still held locally and moved to relay_ only on success. If
        // Start throws, it is destroyed on leaving the block and relay_ stays null, which is what
        // the destructor tests.
        relay->Start();
        relay_ = std::move(relay);
    } catch (const std::exception& error) {
        // A failed relay ends the start unless voice is optional. The message names the setting to
        // change, since a port in use is something the operator can solve.
        if (!settings.VoiceOptional) {
            throw std::runtime_error("The voice relay cannot listen on port " +
                                     std::to_string(options.Port) + " (" + error.what() +
                                     "); choose another voice-port, or \"off\"");
        }
        // The server goes on without voice and keeps the reason. Returning here leaves the token
        // function unregistered, so a request for a token is refused as an unknown function.
        voiceFault_ = error.what();
        log.Warn("voice-off", {{"reason", voiceFault_}});
        return;
    }
    backend_->Functions().Register(std::string(protocol::fn::VoiceToken::Name),
                                   [relay = relay_.get()](const auto& args, const auto& caller) {
                                       return relay->MintToken(args, caller);
                                   });
    // The figures are fetched from the relay whenever the source is called, not copied once. It
    // holds a plain pointer, so the source must be cleared before the relay is destroyed.
    backend_->Metrics().SetVoiceSource(
        [relay = relay_.get()] { return FiguresOf(relay->Stats()); });
    // Port and advertised address are asked of the running relay and not read from the options, so
    // the line shows what the relay itself reports.
    log.Info("voice-listening", {{"address", options.ListenAddress},
                                 {"port", std::to_string(relay_->Port())},
                                 {"advertised", relay_->Address()},
                                 {"tls", options.UsesTls() ? "on" : "off"}});
}

}  // namespace valskarn::server
