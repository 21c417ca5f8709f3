/*
 * Runs the hosted services inside this process and hands out connectors to their backend. The
 * constructor turns the options into HostedSettings and builds Impl, which owns the services and
 * the log they report to; the other methods reach through it.
 */
#include "platform/inprocess/EmbeddedServer.hpp"

#include <iostream>

#include "platform/inprocess/InProcessTransport.hpp"
#include "server/HostedServices.hpp"

namespace valskarn::platform::client {

struct EmbeddedServer::Impl {
    // Only what goes wrong: the host's own log says what started.
    server::net::Log log{server::net::LogLevel::Warn, std::cerr};
    // Declared after `log`, since it is constructed with it: members are built in this order and
    // destroyed in reverse.
    server::HostedServices services;

    explicit Impl(server::HostedSettings settings) : services(std::move(settings), log) {}
};

EmbeddedServer::EmbeddedServer(EmbeddedServerOptions options) {
    server::HostedSettings settings;
    settings.Backend.DatabaseFile = std::move(options.DatabaseFile);
    if (options.Voice) {
        server::voice::VoiceRelayOptions relay;
        // On the loopback only, as the in-process game connections.
        relay.ListenAddress = "127.0.0.1";
        // Port 0 lets the system pick a free port, so VoiceAddress asks the running relay for the
        // real one.
        relay.Port = 0;
        relay.Threads = 1;
        settings.Voice = relay;
        settings.VoiceOptional = true;
    }
    impl_ = std::make_unique<Impl>(std::move(settings));
}

EmbeddedServer::~EmbeddedServer() = default;

std::shared_ptr<Connector> EmbeddedServer::MakeConnector() const {
    return std::make_shared<InProcessConnector>(impl_->services.Backend());
}

std::string EmbeddedServer::VoiceAddress() const {
    const auto* relay = impl_->services.Voice();
    // Without a relay the pointer is null and the address is empty.
    return relay ? "127.0.0.1:" + std::to_string(relay->Port()) : std::string();
}

void EmbeddedServer::SetBotHost(EmbeddedBotHost host) {
    impl_->services.SitIns().SetHost({std::move(host.SitIn), std::move(host.StandUp),
                                      std::move(host.Practice), std::move(host.Dismiss)});
}

std::string EmbeddedServer::VoiceFault() const {
    return impl_->services.VoiceFault();
}

}  // namespace valskarn::platform::client
