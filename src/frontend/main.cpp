// The game app: starts on the start-up scene and runs the screens in a Qt Quick window.

#include <QGuiApplication>
#include <QLocale>
#include <QQuickStyle>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "app/Links.hpp"
#include "app/Localisation.hpp"
#include "app/PrefsStore.hpp"
#include "app/Profile.hpp"
#include "app/desktop/DesktopNotifier.hpp"
#include "app/device/AppDevice.hpp"
#include "app/screens/AppControllers.hpp"
#include "app/screens/LabelConnection.hpp"
#include "chat/panel/ChatHandler.hpp"
#include "core/CommandLine.hpp"
#include "core/DeviceContext.hpp"
#include "core/ErrorText.hpp"
#include "engine/Layout.hpp"
#include "frontend/Fonts.hpp"
#include "frontend/QtBackend.hpp"
#include "platform/CloudApp.hpp"
#include "protocol/Tree.hpp"
#include "screens/ScreenControllers.hpp"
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
    // The check runs later, when a controller calls it, and holds the device by reference, so the
    // device must outlive the controllers. With screensOnly it reports Available without touching
    // the cloud app.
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
    // An empty variable counts as unset; otherwise the data would land in a path relative to the
    // working directory. XDG_DATA_HOME=/data gives /data/valskarn, and HOME=/home/me alone gives
    // /home/me/.local/share/valskarn.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::filesystem::path(xdg) / "valskarn";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".local" / "share" / "valskarn";
    }
    return std::filesystem::temp_directory_path() / "valskarn";
}

// The device's connected flag, for the start-up screen's retry; none without services.
valskarn::app::ConnectionWatch WatchConnection(valskarn::DeviceContext& device, bool screensOnly) {
    if (screensOnly) {
        return {};
    }
    // Nothing is subscribed until the watch is called with its callback. The callback moves into
    // the listener, and what AddValueListener returns is handed to the caller.
    return [&device](std::function<void(bool)> onChange) {
        return CloudApp::DefaultInstance(device)
            ->Realtime()
            ->GetReference(valskarn::protocol::tree::Connected)
            .AddValueListener(
                [onChange = std::move(onChange)](const valskarn::platform::ValueChangedEvent& e) {
                    // An event without a snapshot carries no value, so it is not reported as a
                    // lost connection.
                    if (e.Snapshot) {
                        onChange(e.Snapshot->ValueAsBool());
                    }
                });
    };
}

// Gives a port from 1 to 65535, or nothing. Comparing `used` with the length refuses trailing
// text: "7351x" converts to 7351 but uses 4 of 5 characters. Text that is no number, or too large
// for an int, makes stoi throw, and that also ends as nothing.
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

}  // namespace

// Settles the options first, then creates the Qt application, the device and the backend, and
// registers the controllers before the first scene is loaded. The objects built in the try block
// refer to one another and are destroyed in reverse order, so their order of declaration matters.
int main(int argc, char** argv) {
    bool screensOnly = false;
    std::string serverUrl;
    // Straight to a table: create a room, or join one, once the home screen has opened.
    std::string createAs;
    std::string joinRoom;
    std::string joinAs;
    std::string profileName(valskarn::app::Profile::DefaultName);
    std::uint16_t voicePort = valskarn::app::DefaultVoicePort;
    // The environment is read before the arguments, so --server and --voice-port override it.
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
    // Options are taken from left to right and a repeated one replaces the earlier value. Each
    // value is consumed with ++i, so it is not examined as an option itself.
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
                return valskarn::ExitBadUsage;
            }
        } else if (std::strcmp(argv[i], "--version") == 0) {
            // Before QGuiApplication: answers without a display.
            std::cout << valskarn::VersionLine("valskarn") << "\n";
            return 0;
        } else if (argv[i][0] == '-' && argv[i][1] != '-' && argv[i][1] != '\0') {
            // Qt's own options (-platform offscreen, -reverse...) are for QGuiApplication.
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                // With "-platform offscreen" this steps onto "offscreen" and the loop then passes
                // it. In "-reverse --screens-only" the next word starts with a dash, so it is left
                // to be read as an option.
                ++i;
            }
        } else if (std::strcmp(argv[i], "--help") != 0) {
            // An option lacking its values ends here too: "--server" as the last argument, or
            // "--join-room" followed by one word, fails its own test above.
            std::cerr << "valskarn: unknown or incomplete option \"" << argv[i]
                      << "\"; run valskarn --help for the options\n";
            return valskarn::ExitBadUsage;
        } else {
            std::cout
                << "usage: valskarn [--server URL] [--profile NAME] [--screens-only]\n"
                   "  Runs the game on an embedded local server (data in "
                << DataDir().string()
                << ").\n"
                   "  --server URL    play on the valskarn-server at URL (ws:// or wss://);\n"
                   "                  several URLs, comma-separated, are tried in turn;\n"
                   "                  also from VALSKARN_SERVER\n"
                   "  --voice-port N  that server's voice relay port (default 7351);\n"
                   "                  also from VALSKARN_VOICE_PORT\n"
                   "  --profile NAME  play as the player of profile NAME (default \"default\"):\n"
                   "                  its own sign-in, preferences and embedded database;\n"
                   "                  one running copy per profile\n"
                   "  --screens-only  show the screens without any cloud services\n"
                   "  --create-room NAME       create a room as NAME and open its table\n"
                   "  --join-room ID NAME      join room ID as NAME and open its table\n"
                   "  --version       print the version\n";
            return 0;
        }
    }

    // Created after the loop, so --help, --version and usage errors need no display. It reads the
    // Qt options that the loop stepped over.
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName("Valskarn");
    // The style has to be chosen before any QML that uses Qt Quick Controls is loaded, which
    // happens in Show.
    QQuickStyle::setStyle("Basic");
    // Needs the application object, because Qt's font database works only once that exists. The
    // number of loaded files is ignored: with none found, Qt substitutes other fonts.
    valskarn::frontend::LoadNotoFonts();

    try {
        // Held for the whole run: a second copy on this profile is refused.
        auto profile = valskarn::app::Profile::Open(
            profileName, DataDir(), valskarn::app::PrefsStore::DefaultFile().parent_path());
        const auto assets = valskarn::engine::DefaultAssetsDir();
        valskarn::app::AppDeviceSettings settings;
        settings.PreferencesFile = profile.PreferencesFile();
        settings.LabelsDir = assets / "labels";
        settings.Links = valskarn::app::LinkSettings::FromEnvironment();
        settings.Notifier = valskarn::app::MakeDesktopNotifier();
        // With --screens-only, Cloud keeps the default of the settings. Otherwise an empty address
        // selects the embedded server and a given one selects the network.
        if (!screensOnly) {
            settings.Cloud = serverUrl.empty() ? valskarn::app::CloudServices::Embedded
                                               : valskarn::app::CloudServices::Network;
        }
        settings.EmbeddedDatabase = profile.DatabaseFile().string();
        settings.ServerUrl = serverUrl;
        settings.VoicePort = voicePort;
        settings.Client.CredentialFile = profile.CredentialFile().string();
        // Only a factory is stored here; the audio input and output are created when it is called.
        settings.OpenSoundCard = [] {
            return valskarn::app::SoundCard{std::make_shared<valskarn::voice::QtAudioInput>(),
                                            std::make_shared<valskarn::voice::QtAudioOutput>()};
        };
        settings.PracticeBots = true;
        // Declared before the scope and the backend, so the device is destroyed after both. The
        // engine and the callbacks below hold references to it.
        valskarn::app::AppDevice appDevice(std::move(settings));
        auto& device = appDevice.Device();
        valskarn::DeviceContext::Scope onThisThread(device);
        auto localisation = appDevice.Localisation();

        valskarn::frontend::QtBackend backend(device, assets);
        // The registrations all come before LoadScene, so no scene is requested while its
        // controllers are still unknown to the engine. MeasureTextWidth is passed in as a
        // function, which lets the controllers measure text in the application's font.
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
        // The listener below hears only of later changes, so the direction of the language already
        // selected is set here.
        backend.SetRightToLeft(localisation->SelectedLocale().code == "ar");
        localisation->OnSelectedLocaleChanged([&backend](const valskarn::app::Locale& locale) {
            backend.SetRightToLeft(locale.code == "ar");
        });
        // Opening a table needs the services, so --create-room and --join-room have no effect
        // together with --screens-only.
        if (!screensOnly && (!createAs.empty() || !joinRoom.empty())) {
            auto& engine = backend.GetEngine();
            // Shared with the callback, which runs on every scene load. Once set, it keeps a later
            // return to GameCreate from creating or joining a room again.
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
                // When both options were given, creating a room wins and the join is not tried.
                if (!createAs.empty()) {
                    valskarn::table::CreateRoomAndOpenTable(engine, createAs, false)
                        .ContinueWith([report](auto done) {
                            if (!done.IsSucceeded())
                                report(done.Exception());
                        });
                } else {
                    valskarn::table::JoinRoomAndOpenTable(engine, joinRoom, joinAs)
                        .ContinueWith([report, &device](auto done) {
                            // A join can fail in two ways: the task ends with an error, or it
                            // succeeds with a result that does not seat the player. The second
                            // raises no exception, so it is logged separately.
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
        // Show calls Sync itself, so the tree is passed to QML before the timer starts. It throws
        // when the QML cannot be loaded, and the handler below turns that into exit code 1.
        backend.Show();
        backend.StartFrames();
        // aboutToQuit is sent while exec is still running, so the backend and the device are alive
        // here. The engine is told first, then the voice manager, if the device has one.
        QObject::connect(&application, &QGuiApplication::aboutToQuit, [&backend, &device] {
            backend.GetEngine().Quit();
            if (auto voice = device.Get<valskarn::voice::VoiceManager>()) {
                voice->OnApplicationQuit();
            }
        });
        return application.exec();
    } catch (const valskarn::app::ProfileInUseError& e) {
        // A profile already in use gets exit code 2; the other exceptions caught here end with 1.
        std::cerr << "valskarn: " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "valskarn: " << e.what() << '\n';
        return 1;
    }
}
