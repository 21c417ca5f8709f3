// The game app: starts on the start-up scene and runs the screens in a Qt Quick window.

#include <QGuiApplication>
#include <QLocale>
#include <QQuickStyle>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "app/AppControllers.hpp"
#include "app/Links.hpp"
#include "app/Localisation.hpp"
#include "app/PrefsStore.hpp"
#include "app/Profile.hpp"
#include "app/SystemNotifier.hpp"
#include "app/desktop/DesktopNotifier.hpp"
#include "bots/BotServer.hpp"
#include "chat/panel/ChatHandler.hpp"
#include "core/DeviceContext.hpp"
#include "core/ErrorText.hpp"
#include "engine/Layout.hpp"
#include "frontend/Fonts.hpp"
#include "frontend/QtBackend.hpp"
#include "platform/CloudApp.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/client/ws/WebSocketTransport.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "protocol/Tree.hpp"
#include "screens/ScreenControllers.hpp"
#include "server/Backend.hpp"
#include "server/voice/VoiceRelay.hpp"
#include "table/TableFlow.hpp"
#include "voice/VoiceManager.hpp"
#include "voice/qt/QtAudioDevices.hpp"

namespace {

using valskarn::Task;
using valskarn::platform::CloudApp;
using valskarn::platform::DependencyStatus;

// The readiness check of the device's cloud app. Without one installed the services cannot
// run, and the check says so; --screens-only shows the screens without any services.
valskarn::app::DependencyCheck CloudCheck(valskarn::DeviceContext& device, bool screensOnly) {
    return [&device, screensOnly]() -> Task<DependencyStatus> {
        if (screensOnly) {
            device.Log().Log("Running the screens without cloud services");
            return valskarn::MakeCompletedTask(DependencyStatus::Available);
        }
        return CloudApp::DefaultInstance(device)->CheckDependenciesAsync();
    };
}

// Where the embedded server keeps its data and the installation keeps its credential; each
// profile but the default one has a folder of its own below it.
std::filesystem::path DataDir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::filesystem::path(xdg) / "valskarn";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".local" / "share" / "valskarn";
    }
    return std::filesystem::temp_directory_path() / "valskarn";
}

// Practice mode: the hosted services run inside the app on the profile's database file.
std::shared_ptr<valskarn::server::Backend> StartEmbeddedServer(
    valskarn::DeviceContext& device, const valskarn::app::Profile& profile) {
    valskarn::server::BackendOptions options;
    options.DatabaseFile = profile.DatabaseFile().string();
    auto backend = std::make_shared<valskarn::server::Backend>(options);
    valskarn::platform::client::ClientOptions client;
    client.CredentialFile = profile.CredentialFile().string();
    CloudApp::InstallDefault(device,
                             valskarn::platform::client::ConnectInProcess(backend, device, client));
    // Practice bots sit at the same embedded server.
    valskarn::bot::SetBotServer(
        device, std::make_shared<valskarn::platform::client::InProcessConnector>(backend));
    device.Log().Log("Embedded server started on " + options.DatabaseFile);
    return backend;
}

// Network play: the services of a valskarn-server at `url` (ws:// or wss://).
void ConnectToServer(valskarn::DeviceContext& device, const std::string& url,
                     const valskarn::app::Profile& profile) {
    valskarn::platform::client::ClientOptions client;
    client.CredentialFile = profile.CredentialFile().string();
    auto connector = valskarn::platform::client::MakeWebSocketConnector(url);
    valskarn::bot::SetBotServer(device, connector);
    CloudApp::InstallDefault(device,
                             valskarn::platform::client::Connect(connector, device, client));
    device.Log().Log("Using the server at " + url);
}

// The device's connected flag, for the start-up screen's retry; none without services.
valskarn::app::ConnectionWatch WatchConnection(valskarn::DeviceContext& device, bool screensOnly) {
    if (screensOnly) {
        return {};
    }
    return [&device](std::function<void(bool)> onChange) {
        return CloudApp::DefaultInstance(device)
            ->Realtime()
            ->GetReference(valskarn::protocol::tree::Connected)
            .AddValueListener(
                [onChange = std::move(onChange)](const valskarn::platform::ValueChangedEvent& e) {
                    if (e.Snapshot) {
                        onChange(e.Snapshot->ValueAsBool());
                    }
                });
    };
}

// The voice relay of the embedded server: on the loopback only, on a free port, signing its
// tokens with a key made now. Null, with the reason logged, when it cannot start: the game
// goes on without voice.
std::unique_ptr<valskarn::server::voice::VoiceRelay> StartEmbeddedVoiceRelay(
    valskarn::DeviceContext& device, const std::shared_ptr<valskarn::server::Backend>& backend) {
    namespace voice = valskarn::server::voice;
    voice::VoiceRelayOptions options;
    options.ListenAddress = "127.0.0.1";
    options.Port = 0;
    options.Threads = 1;
    try {
        auto relay = std::make_unique<voice::VoiceRelay>(
            backend, std::make_shared<voice::VoiceTokens>(std::chrono::seconds(90)), options);
        relay->Start();
        backend->Functions().Register(std::string(valskarn::protocol::fn::VoiceToken::Name),
                                      [relay = relay.get()](const auto& args, const auto& caller) {
                                          return relay->MintToken(args, caller);
                                      });
        device.Log().Log("Embedded voice relay listening on 127.0.0.1:" +
                         std::to_string(relay->Port()));
        return relay;
    } catch (const std::exception& error) {
        device.Log().LogError(
            std::string("Voice is off: the embedded voice relay did not start: ") + error.what());
        return nullptr;
    }
}

// "host:port" of the relay beside the server at `url`; IPv6 hosts in brackets.
std::string RelayAddressOf(const std::string& url, std::uint16_t voicePort) {
    const auto host = valskarn::platform::client::ParseWebSocketUrl(url).Host;
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(voicePort);
}

// The voice port of valskarn-server (its voice-port setting) when the app is not told another.
constexpr std::uint16_t DefaultVoicePort = 7351;

std::optional<std::uint16_t> ParsePort(const std::string& text) {
    try {
        std::size_t used = 0;
        const int port = std::stoi(text, &used);
        if (used == text.size() && port > 0 && port <= 65535) {
            return static_cast<std::uint16_t>(port);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The device's one voice manager, aimed at `relay` ("host:port"), on the system's microphone
// and speaker; tokens come from the server. `secure`: TLS on its control connection, as on the
// game connection (wss://), verified against the same system certificate authorities.
void InstallVoice(valskarn::DeviceContext& device, const std::string& relay, bool secure) {
    namespace voice = valskarn::voice;
    voice::VoiceSettings settings;
    settings.Server = relay;
    auto input = std::make_shared<voice::QtAudioInput>();
    auto output = std::make_shared<voice::QtAudioOutput>();
    if (input->State() != voice::AudioDeviceState::Ready) {
        device.Log().Log("Voice without a microphone: only listening");
    }
    voice::VoiceManager::Install(
        device, std::make_shared<voice::VoiceManager>(
                    device, settings,
                    voice::ServerTokenSource(CloudApp::DefaultInstance(device)->Functions()),
                    std::make_shared<voice::VoiceClient>(
                        voice::VoiceClientOptions{input, output, voice::RelayTls{secure, ""}})));
    device.Log().Log("Voice relay at " + relay + (secure ? " over TLS" : "") +
                     ", microphone: " + input->Name() + ", speaker: " + output->Name());
}

}  // namespace

int main(int argc, char** argv) {
    bool screensOnly = false;
    std::string serverUrl;
    // Straight to a table: create a room, or join one, once the home screen has opened.
    std::string createAs;
    std::string joinRoom;
    std::string joinAs;
    std::string profileName(valskarn::app::Profile::DefaultName);
    std::uint16_t voicePort = DefaultVoicePort;
    if (const char* fromEnv = std::getenv("VALSKARN_SERVER"); fromEnv != nullptr) {
        serverUrl = fromEnv;
    }
    if (const char* fromEnv = std::getenv("VALSKARN_VOICE_PORT"); fromEnv != nullptr) {
        if (auto port = ParsePort(fromEnv)) {
            voicePort = *port;
        } else {
            std::cerr << "valskarn: VALSKARN_VOICE_PORT must be a port number, not \"" << fromEnv
                      << "\"\n";
            return 1;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--screens-only") == 0) {
            screensOnly = true;
        } else if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
            serverUrl = argv[++i];
        } else if (std::strcmp(argv[i], "--create-room") == 0 && i + 1 < argc) {
            createAs = argv[++i];
        } else if (std::strcmp(argv[i], "--join-room") == 0 && i + 2 < argc) {
            joinRoom = argv[++i];
            joinAs = argv[++i];
        } else if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) {
            profileName = argv[++i];
        } else if (std::strcmp(argv[i], "--voice-port") == 0 && i + 1 < argc) {
            const std::string text = argv[++i];
            if (auto port = ParsePort(text)) {
                voicePort = *port;
            } else {
                std::cerr << "valskarn: --voice-port must be a port number, not \"" << text
                          << "\"\n";
                return 1;
            }
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::cout
                << "usage: valskarn [--server URL] [--profile NAME] [--screens-only]\n"
                   "  Runs the game on an embedded local server (data in "
                << DataDir().string()
                << ").\n"
                   "  --server URL    play on the valskarn-server at URL (ws:// or wss://);\n"
                   "                  also from VALSKARN_SERVER\n"
                   "  --voice-port N  that server's voice relay port (default 7351);\n"
                   "                  also from VALSKARN_VOICE_PORT\n"
                   "  --profile NAME  play as the player of profile NAME (default \"default\"):\n"
                   "                  its own sign-in, preferences and embedded database;\n"
                   "                  one running copy per profile\n"
                   "  --screens-only  show the screens without any cloud services\n"
                   "  --create-room NAME       create a room as NAME and open its table\n"
                   "  --join-room ID NAME      join room ID as NAME and open its table\n";
            return 0;
        }
    }

    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName("Valskarn");
    QQuickStyle::setStyle("Basic");
    valskarn::frontend::LoadNotoFonts();

    try {
        // Held for the whole run: a second copy on this profile is refused.
        auto profile = valskarn::app::Profile::Open(
            profileName, DataDir(), valskarn::app::PrefsStore::DefaultFile().parent_path());
        valskarn::DeviceContext device("valskarn");
        valskarn::DeviceContext::Scope onThisThread(device);
        auto prefs =
            std::make_shared<valskarn::app::PrefsStore>(profile.PreferencesFile(), &device.Log());
        device.Set(prefs);
        valskarn::app::LinkSettings::Install(device,
                                             valskarn::app::LinkSettings::FromEnvironment());
        valskarn::app::SystemNotifier::Install(device, valskarn::app::MakeDesktopNotifier());
        std::shared_ptr<valskarn::server::Backend> embedded;
        // Declared after the embedded server: the relay holds it and goes first.
        std::unique_ptr<valskarn::server::voice::VoiceRelay> embeddedRelay;
        if (!screensOnly && !serverUrl.empty()) {
            ConnectToServer(device, serverUrl, profile);
            InstallVoice(device, RelayAddressOf(serverUrl, voicePort),
                         valskarn::platform::client::ParseWebSocketUrl(serverUrl).Secure);
        } else if (!screensOnly) {
            embedded = StartEmbeddedServer(device, profile);
            embeddedRelay = StartEmbeddedVoiceRelay(device, embedded);
            if (embeddedRelay) {
                // The embedded relay is on the loopback only, as the in-process game connection.
                InstallVoice(device, "127.0.0.1:" + std::to_string(embeddedRelay->Port()), false);
            }
        } else {
            device.Log().Log("Voice is off: the app runs without cloud services");
        }
        auto assets = valskarn::engine::DefaultAssetsDir();
        auto localisation = std::make_shared<valskarn::app::LocalisationPackage>(
            assets / "labels", prefs, valskarn::app::LocalisationPackage::SystemLanguage());
        localisation->Initialise();
        valskarn::app::LocalisationPackage::Install(device, localisation);

        valskarn::frontend::QtBackend backend(device, assets);
        valskarn::app::RegisterAppControllers(backend.GetEngine().Controllers(),
                                              {CloudCheck(device, screensOnly),
                                               {},
                                               localisation,
                                               WatchConnection(device, screensOnly),
                                               {},
                                               valskarn::frontend::MeasureTextWidth});
        valskarn::screens::RegisterScreenControllers(backend.GetEngine().Controllers());
        valskarn::chat::RegisterChatPanel(backend.GetEngine().Controllers(),
                                          valskarn::screens::PublicListScene);
        valskarn::table::RegisterTableControllers(backend.GetEngine().Controllers());
        valskarn::table::RegisterTableVoiceControls(backend.GetEngine().Controllers());
        valskarn::app::LabelConnection labels(backend.GetEngine(), localisation);
        backend.SetRightToLeft(localisation->SelectedLocale().code == "ar");
        localisation->OnSelectedLocaleChanged([&backend](const valskarn::app::Locale& locale) {
            backend.SetRightToLeft(locale.code == "ar");
        });
        if (!screensOnly && (!createAs.empty() || !joinRoom.empty())) {
            auto& engine = backend.GetEngine();
            auto asked = std::make_shared<bool>(false);
            engine.OnSceneLoaded([&engine, &device, asked, createAs, joinRoom,
                                  joinAs](valskarn::engine::Scene& scene) {
                if (*asked || scene.Name() != "GameCreate") {
                    return;
                }
                *asked = true;
                auto report = [&device](const std::exception_ptr& error) {
                    device.Log().LogError("Could not reach the table: " +
                                          valskarn::ErrorText(error));
                };
                if (!createAs.empty()) {
                    valskarn::table::CreateRoomAndOpenTable(engine, createAs, false)
                        .ContinueWith([report](auto done) {
                            if (!done.IsSucceeded())
                                report(done.Exception());
                        });
                } else {
                    valskarn::table::JoinRoomAndOpenTable(engine, joinRoom, joinAs)
                        .ContinueWith([report, &device](auto done) {
                            if (!done.IsSucceeded()) {
                                report(done.Exception());
                            } else if (!valskarn::table::SeatsThePlayer(done.Result())) {
                                device.Log().LogError("The room refused the join");
                            }
                        });
                }
            });
        }
        backend.GetEngine().LoadScene(valskarn::app::StartupScene);
        backend.Show();
        backend.StartFrames();
        QObject::connect(&application, &QGuiApplication::aboutToQuit, [&backend, &device] {
            backend.GetEngine().Quit();
            if (auto voice = device.Get<valskarn::voice::VoiceManager>()) {
                voice->OnApplicationQuit();
            }
        });
        return application.exec();
    } catch (const valskarn::app::ProfileInUseError& e) {
        std::cerr << "valskarn: " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "valskarn: " << e.what() << '\n';
        return 1;
    }
}
