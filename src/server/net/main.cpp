// valskarn-server: the hosted services over WebSocket. See docs/server.md.

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <iostream>

#include "server/HostedServices.hpp"
#include "server/net/Log.hpp"
#include "server/net/Settings.hpp"
#include "server/net/WebSocketServer.hpp"

namespace net = valskarn::server::net;

namespace {

// The backend reads the file; here we only warn when everyone may read it.
void CheckOperatorsFile(const net::ServerSettings& settings, net::Log& log) {
    if (settings.OperatorsFile.empty()) {
        return;
    }
    namespace fs = std::filesystem;
    const auto status = fs::status(settings.OperatorsFile);
    if (!fs::is_regular_file(status)) {
        throw net::SettingsError("The setting \"operators-file\" names \"" +
                                 settings.OperatorsFile + "\", which is not a file");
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
    // The voice relay's control connections come on top of the game's.
    const auto voice = settings.VoicePort ? settings.VoiceMaxConnections : 0;
    if (limit.rlim_cur < settings.MaxConnections + voice + 64) {
        log.Warn("descriptor-limit", {{"limit", std::to_string(limit.rlim_cur)},
                                      {"maxConnections", std::to_string(settings.MaxConnections)},
                                      {"voiceMaxConnections", std::to_string(voice)}});
    }
}

// Before any serving thread exists, so that every thread shares the capped arenas.
void CapMallocArenas(const net::ServerSettings& settings, net::Log& log) {
    // A setting of 0 or less leaves the allocator's default. mallopt returns 1 on success, so
    // anything else is reported and the start goes on.
    if (settings.MallocArenas > 0 && mallopt(M_ARENA_MAX, settings.MallocArenas) != 1) {
        log.Warn("malloc-arenas-ignored", {{"arenas", std::to_string(settings.MallocArenas)}});
    }
}

int Serve(const net::ServerSettings& settings) {
    net::Log log(settings.Level, std::cerr);
    try {
        CapMallocArenas(settings, log);
        RaiseDescriptorLimit(settings, log);
        CheckOperatorsFile(settings, log);
        {
            valskarn::server::HostedServices services(
                valskarn::server::HostedSettingsFrom(settings), log);
            // The tables' bots live here, so that none of them hangs on a player's phone.
            services.SitIns().SetHost(
                valskarn::server::ProgramBotHost(services.Backend(), settings.BotsAtHumanPace));
            net::WebSocketServer server(settings, services.Backend(), log);
            server.Start();
            server.StopOnSignals();
            server.Run();
        }
        // The services went after the last session ended: the database is closed.
        log.Info("stopped");
        return 0;
    } catch (const net::SettingsError& error) {
        std::cerr << "valskarn-server: " << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        log.Error("fatal", {{"reason", error.what()}});
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // The log goes to stderr, which has nothing to reopen: a hangup (a closed terminal, a
    // log rotation's reload) leaves the server running.
    std::signal(SIGHUP, SIG_IGN);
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
