#pragma once
// The app's device, assembled in one place: its context and log, its preferences, links and
// notifier, its language, its platform client on the server it plays on (a valskarn-server,
// one embedded in the app for practice, or one a test gives), its voice and where its practice
// bots sit. The app's main and the test kits make their devices here, so that each runs the
// same services.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/Links.hpp"
#include "app/Localisation.hpp"
#include "app/PrefsStore.hpp"
#include "app/SystemNotifier.hpp"
#include "core/DeviceContext.hpp"
#include "platform/CloudApp.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/client/Transport.hpp"
#include "voice/audio/Audio.hpp"

namespace valskarn::platform::client {
class EmbeddedServer;
}

namespace valskarn::app {

enum class CloudServices {
    None,      // the screens run without cloud services
    Embedded,  // a server inside the app, for practice
    Network,   // the valskarn-server at AppDeviceSettings::ServerUrl
    Given,     // the server behind AppDeviceSettings::Server (tests)
};

// valskarn-server's voice-port when the app is not told another.
inline constexpr std::uint16_t DefaultVoicePort = 7351;

struct SoundCard {
    std::shared_ptr<voice::AudioInput> Microphone;
    std::shared_ptr<voice::AudioOutput> Speaker;
};

struct AppDeviceSettings {
    std::string Name = "valskarn";
    // None: the console.
    std::shared_ptr<LogSink> Log;
    // Empty: the device's preferences are made on first use, on the default file.
    std::filesystem::path PreferencesFile;
    // The label tables (assets/labels): the device's localisation package, read at once.
    // Empty: none.
    std::filesystem::path LabelsDir;
    // The system's language for that package; empty: the environment's.
    std::string SystemLanguage;
    std::optional<LinkSettings> Links;
    std::shared_ptr<SystemNotifier> Notifier;

    CloudServices Cloud = CloudServices::None;
    // Embedded: the server's database; empty keeps it in memory.
    std::string EmbeddedDatabase;
    // Network: ws:// or wss://, or several comma-separated (spread over, failed over), and
    // the port of the voice relay beside the first.
    std::string ServerUrl;
    std::uint16_t VoicePort = DefaultVoicePort;
    // Given.
    std::shared_ptr<platform::client::Connector> Server;
    platform::client::ClientOptions Client;
    // Opened only once the device's server turns out to have voice, for the device's voice
    // manager; none: the device has no voice manager.
    std::function<SoundCard()> OpenSoundCard;
    // The table offers practice bots, at the device's server.
    bool PracticeBots = false;
};

class AppDevice {
public:
    // Throws when the embedded server cannot open its database, or ServerUrl is no address.
    explicit AppDevice(AppDeviceSettings settings);
    // The device first, so that its clients end before the embedded server they talk to.
    ~AppDevice();
    AppDevice(const AppDevice&) = delete;
    AppDevice& operator=(const AppDevice&) = delete;

    DeviceContext& Device() { return *device_; }
    // Made on first use, on the default file, when the settings named none.
    std::shared_ptr<PrefsStore> Prefs();
    // Null without LabelsDir.
    std::shared_ptr<LocalisationPackage> Localisation() const { return localisation_; }
    // Null without cloud services.
    std::shared_ptr<platform::CloudApp> Cloud() const { return cloud_; }

private:
    void Connect(AppDeviceSettings& settings);
    // The embedded server's bot host, so that a table played alone goes on as on a server.
    static void HostBots(platform::client::EmbeddedServer& server);
    void InstallVoice(const AppDeviceSettings& settings, const std::string& relay, bool secure);

    std::unique_ptr<platform::client::EmbeddedServer> embedded_;
    std::unique_ptr<DeviceContext> device_;
    std::shared_ptr<LocalisationPackage> localisation_;
    std::shared_ptr<platform::CloudApp> cloud_;
};

}  // namespace valskarn::app
