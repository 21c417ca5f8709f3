// Every program as a shell script runs it: bad usage exits 2 with its message on stderr, and
// --version prints the one project version.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/Spawn.hpp"
#include "core/Version.hpp"
#include "tools/launch/ServerChild.hpp"

namespace valskarn {
namespace {

namespace fs = std::filesystem;

// A program's name, which must match what `--version` prints ahead of the version, beside the path
// of the built binary.
struct Program {
    std::string name;
    std::string binary;
};

// The paths are compiled in by the build. The app's entry exists when `VALSKARN_APP_BINARY` is
// defined, so a test that walks this list adapts to the build, while one that looks up a name has
// to allow for its absence.
std::vector<Program> Programs() {
    std::vector<Program> programs{{"valskarn-server", VALSKARN_SERVER_BINARY},
                                  {"valskarn-bot", VALSKARN_BOT_BINARY},
                                  {"valskarn-load", VALSKARN_LOAD_BINARY},
                                  {"valskarn-admin", VALSKARN_ADMIN_BINARY},
                                  {"valskarn-demo", VALSKARN_DEMO_BINARY}};
#ifdef VALSKARN_APP_BINARY
    programs.push_back({"valskarn", VALSKARN_APP_BINARY});
#endif
    return programs;
}

// Returns an empty string for a name the build does not have, which the usage test takes as a
// reason to skip the case.
std::string BinaryOf(const std::string& name) {
    for (const auto& program : Programs()) {
        if (program.name == name) {
            return program.binary;
        }
    }
    return {};
}

// A file that cannot be opened reads as empty text instead of failing, so a caller may poll a log
// that has nothing in it yet.
std::string ReadFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What one finished run left behind. A program ended by a signal has 128 plus the signal's number
// as its exit code, the way a shell reports it.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct ProgramsTest : ::testing::Test {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process reuse the same path, which SetUp creates and TearDown removes with all its contents.
    fs::path dir = fs::temp_directory_path() / ("valskarn-programs-" + std::to_string(getpid()));

    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    // Runs `binary args...` without a display, with `input` on its standard input.
    Outcome Run(const std::string& binary, const std::vector<std::string>& args,
                const std::string& input = "") {
        // The temporary stream is closed at the end of this statement, so the input is complete on
        // disk before the child opens it.
        std::ofstream(dir / "in") << input;
        // After `-c` and the script, sh takes the next argument as `$0` and the rest as `$@`, so
        // the binary and its arguments arrive quoted and are not split or expanded. `exec`
        // replaces the shell, and `env` in turn becomes the program, so the pid waited for below
        // and its exit status are the program's own.
        std::vector<std::string> command{
            "/bin/sh", "-c",
            "exec env -u DISPLAY -u WAYLAND_DISPLAY \"$0\" \"$@\" < \"$VALSKARN_TEST_IN\""};
        command.push_back(binary);
        command.insert(command.end(), args.begin(), args.end());
        // The input's path travels in the environment, because the positional parameters are all
        // taken by the command.
        setenv("VALSKARN_TEST_IN", (dir / "in").c_str(), 1);
        const auto outFile = dir / "out", errFile = dir / "err";
        // A test may call Run several times with the same files; O_TRUNC clears what the previous
        // run wrote. Output goes to files and not pipes, so a talkative program cannot block on a
        // full pipe while this process sits in waitpid.
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const auto pid = SpawnProcess(command, {.StderrFd = err, .StdoutFd = out});
        close(out);
        close(err);
        int status = 0;
        waitpid(pid, &status, 0);
        // A crash cannot pass for an expected exit code of 1 or 2: an abort, signal 6, gives 134.
        // The files are read after waitpid, when the program has finished writing.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadFile(outFile),
                ReadFile(errFile)};
    }
};

TEST_F(ProgramsTest, EveryProgramPrintsTheProjectVersion) {
    for (const auto& program : Programs()) {
        const auto outcome = Run(program.binary, {"--version"});
        EXPECT_EQ(outcome.exitCode, 0) << program.name << "\n" << outcome.err;
        // The whole output is compared, so an additional line or a missing newline fails as well.
        EXPECT_EQ(outcome.out, program.name + " " + kVersion + "\n") << program.name;
    }
}

TEST_F(ProgramsTest, BadUsageExitsTwoWithTheReasonOnStderr) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string said;  // a part of the message on stderr
    };
    // `said` ties the failure to the argument at fault, so a program that exits 2 for some other
    // reason does not pass. 70000 is above 65535, the highest port. The misspelt `lsit` follows a
    // valid option and a valid first word, so the message has to name the second word.
    const std::vector<Case> cases{
        {"valskarn-server", {"--no-such-setting"}, "--no-such-setting"},
        {"valskarn-server", {"--port", "70000"}, "port"},
        {"valskarn-server", {"--threads"}, "--threads"},
        {"valskarn-server",
         {"--data-dir", ":memory:", "--voice-port", "off", "--operators-file", "/nonexistent/ops"},
         "operators-file"},
        {"valskarn-bot", {"--no-such-flag"}, "--no-such-flag"},
        {"valskarn-bot", {"--players", "3"}, "--players"},
        {"valskarn-bot", {"--embedded", "--server", "ws://127.0.0.1:1/"}, "exclude"},
        {"valskarn-bot", {"--room", "ABC", "--server", "ws://127.0.0.1:1/"}, "6 characters"},
        {"valskarn-load", {"--connections", "0"}, "--connections"},
        {"valskarn-load", {"stray"}, "stray"},
        {"valskarn-admin", {"no-such-command"}, "unknown command \"no-such-command\""},
        {"valskarn-admin", {"--timeout", "3", "rooms", "lsit"}, "unknown command \"lsit\""},
        {"valskarn-demo", {"--no-such-flag"}, "--no-such-flag"},
        {"valskarn-demo", {"--sample", "room.json"}, "exclude"},
        {"valskarn", {"--no-such-flag"}, "--no-such-flag"},
        {"valskarn", {"--voice-port", "seven"}, "--voice-port"},
        {"valskarn", {"--server"}, "--server"},
    };
    for (const auto& c : cases) {
        const auto binary = BinaryOf(c.program);
        if (binary.empty()) {
            continue;  // the app is not part of a build without Qt
        }
        const auto outcome = Run(binary, c.args);
        const std::string command = c.program + " " + (c.args.empty() ? "" : c.args.front());
        EXPECT_EQ(outcome.exitCode, 2) << command << "\n" << outcome.err;
        EXPECT_NE(outcome.err.find(c.said), std::string::npos) << command << "\n" << outcome.err;
        // The complaint belongs on stderr alone; a script that captures stdout must not receive it
        // as data.
        EXPECT_EQ(outcome.out, "") << command;
    }
}

TEST_F(ProgramsTest, TheDemoReadsItsRoomFromStandardInput) {
    const auto sample = Run(VALSKARN_DEMO_BINARY, {"--sample", "--json"});
    ASSERT_EQ(sample.exitCode, 0) << sample.err;
    // Keeps the first line, the JSON document. Without a newline, find gives npos and substr keeps
    // the whole output.
    const auto document = sample.out.substr(0, sample.out.find('\n'));

    // The document edited on its way in: what is shown is what was read, not a built-in room.
    auto edited = document;
    // The new id has the same six characters in length. If the sample no longer held the old id,
    // replace would throw out_of_range and the test would fail here.
    edited.replace(edited.find("K7Q2XM"), 6, "ZZ9ZZ9");
    const auto shown = Run(VALSKARN_DEMO_BINARY, {}, edited);
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find("Room ZZ9ZZ9: 7 players, in game"), std::string::npos) << shown.out;

    // The command line is correct and the input is not, so the exit code is 1 and not the 2 of bad
    // usage.
    const auto garbage = Run(VALSKARN_DEMO_BINARY, {}, "{not json");
    EXPECT_EQ(garbage.exitCode, 1);
    EXPECT_NE(garbage.err.find("standard input"), std::string::npos) << garbage.err;
}

TEST_F(ProgramsTest, ABusyPortIsOneLineNamingThePortAndTheSetting) {
    // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
    // back. The socket stays open until the server has run, which is what makes the port busy.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = std::to_string(ntohs(address.sin_port));

    const auto outcome = Run(
        VALSKARN_SERVER_BINARY,
        {"--port", port, "--listen", "127.0.0.1", "--data-dir", ":memory:", "--voice-port", "off"});
    close(holder);
    EXPECT_EQ(outcome.exitCode, 1);
    // Keeps the last line marked as fatal. If there is none the string stays empty, and the two
    // checks that look for text in it fail.
    std::string fatal;
    std::istringstream lines(outcome.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("event=fatal") != std::string::npos) {
            fatal = line;
        }
    }
    EXPECT_NE(fatal.find("port " + port), std::string::npos) << outcome.err;
    EXPECT_NE(fatal.find("the setting port"), std::string::npos) << outcome.err;
    EXPECT_EQ(fatal.find(".hpp"), std::string::npos) << "a library's source location: " << fatal;
}

// A mistake in what a setting names says which file is wrong and which setting to change.
TEST_F(ProgramsTest, AServerThatCannotStartNamesTheFileAndTheSetting) {
    // `abc` is the token that must not turn up in the server's output below; the comment line
    // above it does not contain it.
    std::ofstream(dir / "operators") << "# one token, far too short\nabc\n";
    // A regular file where a directory is needed: the data directory asked for beneath it cannot
    // be created.
    std::ofstream(dir / "not-a-dir") << "a file\n";
    struct Case {
        std::vector<std::string> args;
        std::string file;
        std::string setting;
    };
    const std::vector<Case> cases{
        {{"--data-dir", ":memory:", "--operators-file", (dir / "operators").string()},
         (dir / "operators").string(),
         "operators-file"},
        {{"--data-dir", (dir / "not-a-dir" / "data").string()},
         (dir / "not-a-dir").string(),
         "data-dir"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        // Port 0 lets the system choose and voice is off, so a port in use cannot be the reason
        // the server fails to start.
        args.insert(args.end(), {"--port", "0", "--voice-port", "off"});
        const auto outcome = Run(VALSKARN_SERVER_BINARY, args);
        EXPECT_NE(outcome.exitCode, 0) << c.setting;
        EXPECT_NE(outcome.err.find(c.file), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("setting " + c.setting), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find("abc"), std::string::npos) << "the token was echoed";
    }
}

// The bots' own connections would wait a minute; the run says at once where nothing answers.
TEST_F(ProgramsTest, TheBotSaysSoonThatNoServerAnswersAtTheAddress) {
    // The kernel completes connections for a listening socket by itself, so the bot gets connected
    // here and then hears nothing. Port 1, the loop's second address, normally refuses at once.
    // The run has to end soon in both situations.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);  // listens, never serves
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 8), 0);
    socklen_t length = sizeof address;
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = std::to_string(ntohs(address.sin_port));

    for (const std::string& hostPort : {"127.0.0.1:" + port, std::string("127.0.0.1:1")}) {
        const auto started = std::chrono::steady_clock::now();
        const auto outcome =
            Run(VALSKARN_BOT_BINARY, {"--server", "ws://" + hostPort + "/", "--quiet"});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(outcome.exitCode, 1) << hostPort;
        EXPECT_NE(outcome.err.find(hostPort), std::string::npos) << outcome.err;
        // The measured time covers the whole run, including the program's start, hence a limit of
        // seconds that is still far below a minute.
        EXPECT_LT(took, std::chrono::seconds(8)) << hostPort;
    }
    close(silent);
}

// With several addresses the tools play on those that answer: a dead one first is moved off.
TEST_F(ProgramsTest, TheBotAndTheLoadSpreadOverAddressesAndMoveOffADeadOne) {
    launch::ServerChild server({.Binary = VALSKARN_SERVER_BINARY, .DataDir = ":memory:"});
    // The dead address stands first, so a tool that used just the head of the list would fail.
    const std::string list = "ws://127.0.0.1:1/," + server.Url() + "/";

    const auto bots =
        Run(VALSKARN_BOT_BINARY, {"--server", list, "--players", "5", "--tables", "2", "--quiet"});
    EXPECT_EQ(bots.exitCode, 0) << bots.out << bots.err;
    // Success alone is not enough: the address that was given up must be mentioned on stderr.
    EXPECT_NE(bots.err.find("127.0.0.1:1"), std::string::npos) << "the dead address went unsaid";

    const auto load =
        Run(VALSKARN_LOAD_BINARY, {"--server", list, "--connections", "8", "--seconds", "1"});
    EXPECT_EQ(load.exitCode, 0) << load.out << load.err;
    EXPECT_NE(load.out.find("(failed 0)"), std::string::npos) << load.out;

    // An address beyond this machine is turned down, with a message that mentions loopback.
    const auto away = Run(VALSKARN_LOAD_BINARY, {"--server", "ws://192.0.2.1:7350"});
    EXPECT_NE(away.exitCode, 0);
    EXPECT_NE(away.err.find("loopback"), std::string::npos) << away.err;
}

// The server is spawned directly because Run waits for the program to end, and this test has to
// send signals while it is running.
TEST_F(ProgramsTest, TheServerKeepsServingThroughAHangup) {
    const auto errFile = dir / "server-err";
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto pid = SpawnProcess(
        {VALSKARN_SERVER_BINARY, "--port", "0", "--data-dir", ":memory:", "--voice-port", "off"},
        {.StderrFd = err, .EndWithParent = true});
    close(err);
    // The log file is read again every 20 ms until the server reports that it listens. A signal
    // sent earlier could arrive before the server has set up its handling and end it for the wrong
    // reason.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile(errFile).find("event=listening") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(ReadFile(errFile).find("event=listening"), std::string::npos) << ReadFile(errFile);

    kill(pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has ended. The
    // pause before it gives an unhandled hangup time to take effect.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended by SIGHUP";

    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    // Ending by the default action of SIGTERM would make WIFEXITED false, so the server must catch
    // the signal and exit with 0 itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(errFile);
}

}  // namespace
}  // namespace valskarn
