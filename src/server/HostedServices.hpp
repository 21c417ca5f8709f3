#pragma once
// The hosted services, assembled in one place: the backend over its storage (its rules and the
// game's functions installed as it is made) and, beside it, the voice relay with the function
// that mints its tokens. valskarn-server, the app's practice mode, the bots' embedded server and
// the tests all start them here, so that each of them runs the same services.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/Backend.hpp"
#include "server/OwnerHandover.hpp"
#include "server/RoomRetention.hpp"
#include "server/SitIns.hpp"
#include "server/net/Log.hpp"
#include "server/net/Settings.hpp"
#include "server/voice/VoiceRelay.hpp"

namespace valskarn::server {

struct HostedSettings {
    BackendOptions Backend;
    // The relay and its tokens; none: the services have no voice. With the etcd store the
    // relay shares its rooms' channels with every node of the cluster.
    std::optional<voice::VoiceRelayOptions> Voice;
    std::chrono::seconds VoiceTokenLifetime{90};
    // A relay that cannot start: false refuses to start the services (an operator chose the
    // port), true goes on without voice (the app's practice mode, where the game matters more).
    bool VoiceOptional = false;
    // Rooms swept away once finished or abandoned; none keeps every room.
    std::optional<RetentionOptions> Retention;
    // A room's owner role passes on when its owner is gone; none leaves every owner in place.
    std::optional<HandoverOptions> Handover = HandoverOptions{};
    // How the running games are looked over for seats a bot should take.
    SitInOptions SitIns;
};

// valskarn-server's settings as the hosted services take them.
HostedSettings HostedSettingsFrom(const net::ServerSettings& settings);

class HostedServices {
public:
    // Opens the storage, making the database's folder when it is missing, and starts the relay.
    // Throws when either cannot be had (the relay only when it is not optional). `log` takes the
    // services' events and must outlive the backend.
    HostedServices(HostedSettings settings, net::Log& log);
    // Stops the relay; the backend lives on while anyone else holds it.
    ~HostedServices();
    HostedServices(const HostedServices&) = delete;
    HostedServices& operator=(const HostedServices&) = delete;

    const std::shared_ptr<server::Backend>& Backend() const { return backend_; }
    // Null without voice.
    voice::VoiceRelay* Voice() const { return relay_.get(); }
    // Why an optional relay did not start; empty when it did or none was asked for.
    const std::string& VoiceFault() const { return voiceFault_; }
    // Who sits in for players gone or slow: idle until a bot host is given (SetHost).
    server::SitIns& SitIns() { return *sitIns_; }

private:
    void StartVoice(const HostedSettings& settings, net::Log& log);

    std::shared_ptr<server::Backend> backend_;
    // After the backend: it goes first.
    std::unique_ptr<RoomRetention> retention_;
    std::unique_ptr<OwnerHandover> handover_;
    // After the backend, before the relay: its bots go before the services they play on.
    std::unique_ptr<server::SitIns> sitIns_;
    std::unique_ptr<voice::VoiceRelay> relay_;
    std::string voiceFault_;
};

}  // namespace valskarn::server
