// The server launcher against stand-in programs: shell scripts that say they listen, exit at
// once, stay silent or ignore SIGTERM.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/launch/ServerChild.hpp"

namespace valskarn::launch {
namespace {

class ServerChildTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and
    // `pattern` holds the real name afterwards.
    ServerChildTest() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "valskarn-launch-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory");
        }
        dir_ = pattern;
    }
    // The overload with an error code does not throw on a failed removal, which a destructor must
    // not do.
    ~ServerChildTest() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // An executable script; `exec` in its body keeps the pid the launcher signals.
    std::string Script(const std::string& name, const std::string& body) {
        const auto path = (dir_ / name).string();
        // The temporary stream closes the script here, before it is run; Linux refuses to execute
        // a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0700);
        return path;
    }

    ServerChildOptions Options(const std::string& binary) {
        return {.Binary = binary, .DataDir = (dir_ / "data").string()};
    }

    std::filesystem::path dir_;
};

const std::string kListening =
    "echo 'time=0 level=info event=listening address=127.0.0.1 "
    "port=4321 tls=off threads=1'";

TEST_F(ServerChildTest, LearnsThePortLogsEveryLineAndReportsHowItEnded) {
    // Its stderr line comes before it listens, so it is in the log whenever the stop lands.
    auto options = Options(Script(
        "server", "echo \"args: $*\"\necho 'on stderr' >&2\n" + kListening + "\nexec sleep 30"));
    // Differs from the 4321 the script announces, so Port() can pass only by reading the listening
    // line, not by repeating the request.
    options.Port = 7;
    options.ExtraArgs = {"--threads", "1"};
    options.LogFile = (dir_ / "server.log").string();
    ServerChild child(options);
    EXPECT_EQ(child.Port(), 4321);
    EXPECT_EQ(child.Url(), "ws://127.0.0.1:4321");
    EXPECT_TRUE(child.Running());

    // `exec` put sleep in the shell's place, so SIGTERM ends it directly: 128 + 15 = 143.
    EXPECT_EQ(child.Stop(), 128 + SIGTERM);
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(child.Stop(), 128 + SIGTERM) << "a second stop reports the same end";
    std::stringstream log;
    log << std::ifstream(options.LogFile).rdbuf();
    // Fixes the command line as well as the log: the launcher's own options come first and
    // ExtraArgs last, with standard output and standard error together in one file.
    EXPECT_EQ(log.str(), "args: --listen 127.0.0.1 --port 7 --data-dir " + options.DataDir +
                             " --voice-port off --threads 1\n"
                             "on stderr\n"
                             "time=0 level=info event=listening address=127.0.0.1 port=4321 "
                             "tls=off threads=1\n");
}

TEST_F(ServerChildTest, AServerThatDoesNotListenFailsWithWhatItSaid) {
    struct Case {
        std::string name;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"exits", "echo 'event=settings-error reason=bad'\nexit 3",
         "exited with status 3 before listening:\nevent=settings-error reason=bad\n"},
        {"silent", "echo 'event=starting'\nexec sleep 30",
         "did not start listening within 300 ms:\nevent=starting\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = Options(Script(c.name, c.body));
        // Short, so the silent case fails quickly; its script would sleep for 30 seconds.
        options.StartTimeout = std::chrono::milliseconds(300);
        try {
            // The constructor waits for the listening line, so both failures must come out of it
            // as exceptions.
            ServerChild child(options);
            ADD_FAILURE() << "it started";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            // Just the ending is compared, which leaves the launcher free to put something before
            // it. The ending includes the output the script had printed so far.
            EXPECT_TRUE(message.ends_with(c.expected)) << message;
        }
    }
}

TEST_F(ServerChildTest, AServerThatIgnoresTheSignalIsKilledAndStopSaysSo) {
    // A signal that is ignored stays ignored across exec, so sleep disregards SIGTERM just as the
    // shell did.
    ServerChild child(
        Options(Script("stubborn", "trap '' TERM\n" + kListening + "\nexec sleep 30")));
    try {
        child.Stop(SIGTERM, std::chrono::milliseconds(100));
        ADD_FAILURE() << "it stopped";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("did not exit within 100 ms"), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(child.Running());
    // The object stays usable after the exception: the child is already gone, and a further stop
    // reports the kill, 128 + 9 = 137.
    EXPECT_EQ(child.Stop(), 128 + SIGKILL);
}

}  // namespace
}  // namespace valskarn::launch
