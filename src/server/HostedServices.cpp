#include "server/HostedServices.hpp"

#include <filesystem>
#include <stdexcept>

#include "protocol/Functions.hpp"

#ifdef VALSKARN_WITH_ETCD
#include "server/etcd/EtcdVoiceChannels.hpp"
#endif

namespace valskarn::server {

namespace {

// The etcd store's events in the log, unless the caller listens itself.
void LogEtcdEvents(etcd::EtcdStoreOptions& etcd, net::Log& log) {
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
    etcd::EtcdVoiceOptions options;
    options.Endpoints = store.Endpoints;
    options.Prefix = store.Prefix;
    options.LeaseTtl = store.LeaseTtl;
    options.Timeout = store.Timeout;
    // A claim outlives its channel by a token's lifetime: whoever got a token can still join.
    options.IdleClaimLifetime = settings.VoiceTokenLifetime;
    options.OnFault = [&log](const std::string& what) {
        log.Warn("voice-channels-failed", {{"reason", what}});
    };
    return etcd::MakeEtcdVoiceChannels(std::move(options));
#else
    (void)log;
    throw std::runtime_error(
        "This valskarn-server was built without the etcd store (VALSKARN_WITH_ETCD)");
#endif
}

}  // namespace

HostedSettings HostedSettingsFrom(const net::ServerSettings& settings) {
    HostedSettings hosted;
    auto& options = hosted.Backend;
    options.DatabaseFile = settings.DatabaseFile();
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
    options.WriteBudget = {settings.WriteBudgetBurst, settings.WriteBudgetPerSecond};
    options.Push.ApplicationId = settings.PushApplicationId;
    options.Push.KeepFor = settings.PushKeepFor;
    if (settings.VoicePort) {
        voice::VoiceRelayOptions relay;
        relay.ListenAddress = settings.ListenAddress;
        relay.Port = *settings.VoicePort;
        relay.Threads = settings.VoiceThreads;
        relay.AdvertisedAddress = settings.VoiceAddress;
        relay.TlsHandshakeTimeout = settings.VoiceTlsHandshakeTimeout;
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
    if (!options.Etcd && !options.DatabaseFile.empty()) {
        const auto folder = std::filesystem::path(options.DatabaseFile).parent_path();
        if (!folder.empty()) {
            std::filesystem::create_directories(folder);
        }
    }
    if (options.Etcd) {
        LogEtcdEvents(*options.Etcd, log);
    }
    backend_ = std::make_shared<server::Backend>(options);
    LogStorage(options, log);
    if (settings.Retention) {
        retention_ = std::make_unique<RoomRetention>(*backend_, *settings.Retention);
        retention_->Start();
    }
    if (settings.Voice) {
        StartVoice(settings, log);
    }
}

HostedServices::~HostedServices() {
    if (relay_) {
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
        relay->Start();
        relay_ = std::move(relay);
    } catch (const std::exception& error) {
        if (!settings.VoiceOptional) {
            throw std::runtime_error("The voice relay cannot listen on port " +
                                     std::to_string(options.Port) + " (" + error.what() +
                                     "); choose another voice-port, or \"off\"");
        }
        voiceFault_ = error.what();
        log.Warn("voice-off", {{"reason", voiceFault_}});
        return;
    }
    backend_->Functions().Register(std::string(protocol::fn::VoiceToken::Name),
                                   [relay = relay_.get()](const auto& args, const auto& caller) {
                                       return relay->MintToken(args, caller);
                                   });
    log.Info("voice-listening", {{"address", options.ListenAddress},
                                 {"port", std::to_string(relay_->Port())},
                                 {"advertised", relay_->Address()},
                                 {"tls", options.UsesTls() ? "on" : "off"}});
}

}  // namespace valskarn::server
