#include "app/device/AppDevice.hpp"

#include <random>
#include "bots/BotHost.hpp"
#include "bots/BotServer.hpp"

#include "platform/client/SpreadConnector.hpp"
#include "platform/client/ws/WebSocketTransport.hpp"
#include "platform/inprocess/EmbeddedServer.hpp"
#include "voice/VoiceManager.hpp"

namespace valskarn::app {

namespace {

// "host:port" of the relay beside the server at `url`; IPv6 hosts in brackets.
std::string RelayAddressOf(const std::string& url, std::uint16_t voicePort) {
    const auto host = platform::client::ParseWebSocketUrl(url).Host;
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(voicePort);
}

}  // namespace

AppDevice::AppDevice(AppDeviceSettings settings)
    : device_(std::make_unique<DeviceContext>(settings.Name, settings.Log)) {
    DeviceContext::Scope onThisThread(*device_);
    if (!settings.PreferencesFile.empty()) {
        device_->Set(std::make_shared<PrefsStore>(settings.PreferencesFile, &device_->Log()));
    }
    if (settings.Links) {
        LinkSettings::Install(*device_, *settings.Links);
    }
    if (settings.Notifier) {
        SystemNotifier::Install(*device_, settings.Notifier);
    }
    Connect(settings);
    if (!settings.LabelsDir.empty()) {
        localisation_ = std::make_shared<LocalisationPackage>(
            settings.LabelsDir, Prefs(),
            settings.SystemLanguage.empty() ? LocalisationPackage::SystemLanguage()
                                            : settings.SystemLanguage);
        localisation_->Initialise();
        LocalisationPackage::Install(*device_, localisation_);
    }
}

std::shared_ptr<PrefsStore> AppDevice::Prefs() {
    return PrefsStore::Instance(*device_);
}

void AppDevice::HostBots(platform::client::EmbeddedServer& server) {
    // Owned by the server's functions alone: it goes with the server, before the backend.
    auto host = std::make_shared<bot::BotHost>(server.MakeConnector());
    server.SetBotHost(bot::BotHost::FunctionsOf(std::move(host)));
}

AppDevice::~AppDevice() {
    cloud_.reset();
    device_.reset();
    embedded_.reset();
}

void AppDevice::Connect(AppDeviceSettings& settings) {
    auto& log = device_->Log();
    std::shared_ptr<platform::client::Connector> server;
    switch (settings.Cloud) {
        case CloudServices::None:
            if (settings.OpenSoundCard) {
                log.Log("Voice is off: the app runs without cloud services");
            }
            return;
        case CloudServices::Embedded:
            embedded_ = std::make_unique<platform::client::EmbeddedServer>(
                platform::client::EmbeddedServerOptions{settings.EmbeddedDatabase,
                                                        bool(settings.OpenSoundCard)});
            server = embedded_->MakeConnector();
            HostBots(*embedded_);
            log.Log("Embedded server started on " + settings.EmbeddedDatabase);
            break;
        case CloudServices::Network: {
            // Several addresses: this device starts at one picked at random, so that many
            // devices spread over them, and moves to the next when its connection fails.
            std::random_device seed;
            server = platform::client::MakeServerListConnector(settings.ServerUrl, {}, {}, seed());
            log.Log("Using the server at " + settings.ServerUrl);
            break;
        }
        case CloudServices::Given:
            server = settings.Server;
            break;
    }
    cloud_ = platform::client::Connect(server, *device_, std::move(settings.Client));
    platform::CloudApp::InstallDefault(*device_, cloud_);
    if (settings.PracticeBots) {
        bot::SetBotServer(*device_, server);
    }
    if (!settings.OpenSoundCard) {
        return;
    }
    if (settings.Cloud == CloudServices::Network) {
        // With several nodes each room's channel is on one node's relay, which the server names
        // with the token; the first address is only where a single server's relay is.
        const auto first = platform::client::SplitAddressList(settings.ServerUrl).front();
        InstallVoice(settings, RelayAddressOf(first, settings.VoicePort),
                     platform::client::ParseWebSocketUrl(first).Secure);
    } else if (settings.Cloud == CloudServices::Embedded) {
        if (const auto relay = embedded_->VoiceAddress(); !relay.empty()) {
            log.Log("Embedded voice relay listening on " + relay);
            // The embedded relay is on the loopback only, as the in-process game connection.
            InstallVoice(settings, relay, false);
        } else {
            log.LogError("Voice is off: the embedded voice relay did not start: " +
                         embedded_->VoiceFault());
        }
    }
}

// The device's one voice manager, aimed at `relay` ("host:port"); tokens come from the server.
// `secure`: TLS on its control connection, as on the game connection (wss://), verified against
// the same system certificate authorities.
void AppDevice::InstallVoice(const AppDeviceSettings& settings, const std::string& relay,
                             bool secure) {
    auto& log = device_->Log();
    voice::VoiceSettings voiceSettings;
    voiceSettings.Server = relay;
    auto card = settings.OpenSoundCard();
    if (card.Microphone->State() != voice::AudioDeviceState::Ready) {
        log.Log("Voice without a microphone: only listening");
    }
    voice::VoiceManager::Install(
        *device_, std::make_shared<voice::VoiceManager>(
                      *device_, voiceSettings, voice::ServerTokenSource(cloud_->Functions()),
                      std::make_shared<voice::VoiceClient>(voice::VoiceClientOptions{
                          card.Microphone, card.Speaker, voice::RelayTls{secure, ""}})));
    log.Log("Voice relay at " + relay + (secure ? " over TLS" : "") +
            ", microphone: " + card.Microphone->Name() + ", speaker: " + card.Speaker->Name());
}

}  // namespace valskarn::app
