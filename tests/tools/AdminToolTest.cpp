// valskarn-admin as operators run it: the real program against a real valskarn-server.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "RawClient.hpp"
#include "app/PushNotifications.hpp"
#include "app/SystemNotifier.hpp"
#include "app/device/AppDevice.hpp"
#include "core/Spawn.hpp"
#include "platform/CloudApp.hpp"
#include "platform/client/RemoteRealtimeDb.hpp"
#include "support/ServerProcess.hpp"

namespace valskarn::admin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The same token goes into the operators file the server starts with and into the credential file
// the tool is given. The two must match for a command to be accepted, so a test that wants a
// refusal uses the "wrong" file instead.
constexpr const char* Token = "operators-token-for-the-admin-test";

// What one run of the tool left behind. The tests expect exit code 0 for done, 1 for a failure or
// a removal that found nothing, 2 for a malformed command, 3 for a refused credential and 4 for a
// request the server turned down. The starting -1 is a value no finished process can report.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string rather than an error, so a missing output
// file looks like a silent program.
std::string ReadFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One server and one directory serve the whole suite, so whatever a test stores is still there for
// the next. Tests that expect nothing stored, such as "(nothing)", "No reports." or exactly one
// online player, depend on what ran before them, and a new test should withdraw the announcement
// it publishes.
struct AdminToolTest : ::testing::Test {
    static inline fs::path dir;
    static inline std::unique_ptr<testing::ServerProcess> server;

    static void SetUpTestSuite() {
        // The process id keeps two runs of this binary on the same machine out of each other's
        // directory.
        dir = fs::temp_directory_path() / ("valskarn-admin-test-" + std::to_string(getpid()));
        fs::create_directories(dir);
        // The temporary stream is destroyed at the end of the statement, so the text is on disk
        // before the permissions change and before the server is given the path.
        std::ofstream(dir / "operators") << "# the operators of this test\n" << Token << "\n";
        fs::permissions(dir / "operators", fs::perms::owner_read | fs::perms::owner_write);
        // This file and "wrong" keep the permissions the umask gives them, so a test that needs an
        // empty error output writes its own file with narrower ones.
        std::ofstream(dir / "credential") << Token << "\n";
        std::ofstream(dir / "wrong") << "not-the-operators-token-at-all\n";
        server = std::make_unique<testing::ServerProcess>(
            std::vector<std::string>{"--operators-file", (dir / "operators").string()});
    }
    static void TearDownTestSuite() {
        // The server goes first, because its operators file lives in the directory removed next.
        server.reset();
        fs::remove_all(dir);
    }

    // Runs valskarn-admin with the server's address (or `url`) and `credentialFile`, then `args`.
    Outcome Admin(std::vector<std::string> args, const std::string& credentialFile = "credential",
                  const std::string& url = "") {
        // The connection options come before the command words, and an empty `url` stands for the
        // suite's server.
        std::vector<std::string> command{VALSKARN_ADMIN_BINARY, "--server",
                                         url.empty() ? server->Url() : url, "--credential-file",
                                         (dir / credentialFile).string()};
        command.insert(command.end(), args.begin(), args.end());
        // Each run reuses these two names and truncates them, so runs must follow one another. The
        // contents are copied into the Outcome before the next run can overwrite them.
        const auto outFile = dir / "out", errFile = dir / "err";
        // Plain files rather than pipes let the test simply wait: the tool cannot block on a full
        // pipe nobody is reading. O_CLOEXEC keeps these descriptor numbers from leaking into
        // programs started later.
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const auto pid = SpawnProcess(command, {.StderrFd = err, .StdoutFd = out});
        close(out);
        close(err);
        int status = 0;
        // This has no time limit, and the output files are complete only once it returns.
        waitpid(pid, &status, 0);
        // A run killed by a signal is reported as the shell does, 128 plus the signal number. A
        // segmentation fault (11) gives 139, which cannot be mistaken for one of the tool's own
        // codes 0 to 4.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadFile(outFile),
                ReadFile(errFile)};
    }
    // For commands that must succeed. A non-zero exit is recorded without stopping, and the parse
    // then throws if the output is not JSON, which also fails the test.
    json::value AdminJson(std::vector<std::string> args) {
        args.insert(args.begin(), "--json");
        const auto outcome = Admin(args);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        return json::parse(outcome.out);
    }
};

TEST_F(AdminToolTest, PublishesShowsAndWithdrawsTheAnnouncementInItsLanguages) {
    auto published = Admin({"announcement", "publish", "--default", "Welcome to Valskarn",
                            "--local", "ko=발스칸에 오신 것을 환영합니다", "--local",
                            "ar=مرحبا بكم في فالسكارن", "--local", "fr=Bienvenue", "--id", "41"});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    // The announcement is copied out, since the document it belongs to is a temporary that dies
    // with this statement.
    auto shown = AdminJson({"announcement", "show"}).at("announcement");
    EXPECT_EQ(shown.at("id"), 41);
    EXPECT_EQ(shown.at("default_text"), "Welcome to Valskarn");
    // The Korean and Arabic texts must come back byte for byte after passing through the command
    // line, the server and the JSON output.
    EXPECT_EQ(shown.at("local_text").at("ko"), "발스칸에 오신 것을 환영합니다");
    EXPECT_EQ(shown.at("local_text").at("ar"), "مرحبا بكم في فالسكارن");

    // With --lang only that translation goes; the announcement and its other languages stay.
    ASSERT_EQ(Admin({"announcement", "withdraw", "--lang", "fr"}).exitCode, 0);
    shown = AdminJson({"announcement", "show"}).at("announcement");
    EXPECT_FALSE(shown.at("local_text").as_object().contains("fr"));
    EXPECT_TRUE(shown.at("local_text").as_object().contains("ko"));

    // A new one without --id takes the next number.
    ASSERT_EQ(Admin({"announcement", "publish", "--default", "Season two"}).exitCode, 0);
    // The last id was 41, so the next is 42, even though the new announcement took the old one's
    // place.
    EXPECT_EQ(AdminJson({"announcement", "show"}).at("announcement").at("id"), 42);

    // Without --lang the whole announcement goes. The member is then present and null, as `at`
    // would throw if it were absent. This also leaves nothing behind for the tests that follow.
    ASSERT_EQ(Admin({"announcement", "withdraw"}).exitCode, 0);
    EXPECT_TRUE(AdminJson({"announcement", "show"}).at("announcement").is_null());
}

TEST_F(AdminToolTest, SetsUpdateNoticesPerPlatformAndTheStoreLinks) {
    ASSERT_EQ(
        Admin({"update", "set", "--platform", "Android", "--current", "12", "--available", "true"})
            .exitCode,
        0);
    ASSERT_EQ(Admin({"update", "set", "--platform", "IPhonePlayer", "--current", "11",
                     "--available", "false"})
                  .exitCode,
              0);
    // Both platforms are read back after both were set, so a second `set` that replaced the first
    // would show here.
    const auto update = AdminJson({"update", "show"}).at("update");
    // The whole object is compared, so an extra member would fail the test too; the order of
    // members does not matter.
    EXPECT_EQ(update.at("Android"), (json::object{{"current", 12}, {"available", true}}));
    EXPECT_EQ(update.at("IPhonePlayer").at("available"), false);

    ASSERT_EQ(Admin({"store-links", "set", "--play-store", "https://play.example/valskarn",
                     "--apple-store", "https://apps.example/valskarn"})
                  .exitCode,
              0);
    // Only one link is given this time. The Play Store link from the first call must survive,
    // while the Apple one is replaced.
    ASSERT_EQ(Admin({"store-links", "set", "--apple-store", "https://apps.example/v2"}).exitCode,
              0);
    const auto links = AdminJson({"store-links", "show"}).at("url");
    EXPECT_EQ(links.at("play_store"), "https://play.example/valskarn");
    EXPECT_EQ(links.at("apple_store"), "https://apps.example/v2");
}

TEST_F(AdminToolTest, AWrongCredentialIsRefusedAndWritesNothing) {
    const auto refused = Admin({"announcement", "publish", "--default", "Hacked"}, "wrong");
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_NE(refused.err.find("refused the operators' credential"), std::string::npos);
    EXPECT_EQ(refused.err.find("not-the-operators-token"), std::string::npos);  // never echoed
    // Read with the right credential and in the plain text form, where "(nothing)" means no
    // announcement is stored.
    EXPECT_NE(Admin({"announcement", "show"}).out.find("(nothing)"), std::string::npos);
}

// Exit 1 is a server that cannot be reached or failed; 4 is kept for what it refused.
TEST_F(AdminToolTest, AServerThatCannotBeReachedIsAFailureNotARefusal) {
    // Port 1 on the loopback address is expected to have no listener, and the two-second timeout
    // bounds the wait if the connection is not refused at once.
    const auto outcome = Admin({"--json", "--timeout", "2", "announcement", "show"}, "credential",
                               "ws://127.0.0.1:1/");
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    EXPECT_EQ(json::parse(outcome.out).at("error").at("kind"), "failed") << outcome.out;
}

TEST_F(AdminToolTest, MalformedCommandsAreRefusedBeforeAnythingIsSent) {
    // The full log text is the measure: a line the server wrote for a new connection would make
    // the comparison at the end differ.
    const auto connectionsBefore = server->LogText();
    // Each entry breaks one rule: a missing text, a language not accepted, a translation without
    // "=", a text of 3000 characters, "yes" where true or false is wanted, a platform that looks
    // like a path, a negative version, a link that is not a web address, a push with no recipient,
    // no title or two kinds of recipient, and a command without its second word.
    const std::vector<std::vector<std::string>> malformed = {
        {"announcement", "publish"},
        {"announcement", "publish", "--default", "Hi", "--local", "pt=Olá"},
        {"announcement", "publish", "--default", "Hi", "--local", "ko"},
        {"announcement", "publish", "--default", std::string(3000, 'x')},
        {"announcement", "withdraw", "--lang", "xx"},
        {"update", "set", "--platform", "Android", "--current", "12", "--available", "yes"},
        {"update", "set", "--platform", "../room", "--current", "12", "--available", "true"},
        {"update", "set", "--platform", "Android", "--current", "-1", "--available", "true"},
        {"store-links", "set"},
        {"store-links", "set", "--play-store", "javascript:alert(1)"},
        {"push", "send", "--title", "Hi"},
        {"push", "send", "--everyone"},
        {"push", "send", "--everyone", "--to", "someone", "--title", "Hi"},
        {"rooms"},
        {"no-such-command"},
    };
    for (const auto& args : malformed) {
        const auto outcome = Admin(args);
        std::string command;
        for (const auto& arg : args) {
            // Cutting each argument to 40 characters keeps the 3000-character case from flooding
            // the failure message.
            command += arg.substr(0, 40) + " ";
        }
        EXPECT_EQ(outcome.exitCode, 2) << command << "\n" << outcome.err;
        EXPECT_FALSE(outcome.err.empty()) << command;
    }
    // No connection was opened for any of them.
    EXPECT_EQ(server->LogText(), connectionsBefore);
}

// A script reading --json gets an object for every failure, usage included; a removal that
// found nothing is a failure, so a mistyped language does not pass for done.
TEST_F(AdminToolTest, FailuresUnderJsonAreObjectsAndRemovingNothingFails) {
    // `kind` is matched against the JSON on standard output, `said` against any part of the
    // message on standard error.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string kind;
        std::string said;
    };
    // The first three are malformed and exit with 2. The last three are well formed but find
    // nothing to remove, so they exit with 1: "de" is an accepted language, unlike "xx", yet no
    // announcement exists in it. The second case puts --json after a command word to show that its
    // position is free.
    const std::vector<Case> cases{
        {{"--json", "no-such-command"}, 2, "usage", "unknown command \"no-such-command\""},
        {{"announcement", "--json", "publish"}, 2, "usage", "--default"},
        {{"--json", "announcement", "withdraw", "--lang", "xx"}, 2, "usage", "\"xx\""},
        {{"--json", "announcement", "withdraw"}, 1, "not-found", "no announcement"},
        {{"--json", "announcement", "withdraw", "--lang", "de"}, 1, "not-found", "in de"},
        {{"--json", "update", "clear", "--platform", "Nowhere"}, 1, "not-found", "Nowhere"},
    };
    for (const auto& c : cases) {
        const auto outcome = Admin(c.args);
        // The second and last arguments are enough to tell the cases apart; every case must have
        // at least two.
        const std::string command = c.args[1] + " " + c.args.back();
        EXPECT_EQ(outcome.exitCode, c.exitCode) << command << "\n" << outcome.err;
        EXPECT_NE(outcome.err.find(c.said), std::string::npos) << command << "\n" << outcome.err;
        json::value parsed;
        // Output that is not JSON ends the test here, because the check below needs a parsed
        // object.
        ASSERT_NO_THROW(parsed = json::parse(outcome.out)) << command << ": " << outcome.out;
        EXPECT_EQ(parsed.at("error").at("kind"), json::value(c.kind)) << command;
    }
}

TEST_F(AdminToolTest, ACredentialFileOthersMayReadIsWarnedAbout) {
    // Both files hold the valid token and differ only in their mode, 0600 against 0640, so a
    // warning can come from nothing else.
    std::ofstream(dir / "private") << Token << "\n";
    fs::permissions(dir / "private", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(dir / "shared") << Token << "\n";
    fs::permissions(dir / "shared",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const auto quiet = Admin({"announcement", "show"}, "private");
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    const auto warned = Admin({"announcement", "show"}, "shared");
    EXPECT_EQ(warned.exitCode, 0) << warned.err;  // still done: the warning is advice
    EXPECT_NE(warned.err.find("chmod 600"), std::string::npos) << warned.err;
}

TEST_F(AdminToolTest, EveryCommandHasHelp) {
    // Commands such as `push send` are given without their required options, so help has to win
    // over the usage check. It goes to standard output with exit code 0.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"announcement", "publish", "--help"},
                                               {"update", "set", "--help"},
                                               {"store-links", "set", "--help"},
                                               {"push", "send", "--help"},
                                               {"rooms", "list", "--help"},
                                               {"players", "list", "--help"}}) {
        const auto outcome = Admin(args);
        EXPECT_EQ(outcome.exitCode, 0) << args.front();
        EXPECT_NE(outcome.out.find("Usage:"), std::string::npos) << args.front();
    }
}

TEST_F(AdminToolTest, SendsAPushToOneInstallationListsWhoIsOnlineAndOnlyOperatorsMaySend) {
    // Takes the place of the system's notifications and joins title and body, so one comparison
    // checks both.
    struct Recording : app::SystemNotifier {
        std::vector<std::string> shown;
        void Show(const std::string& title, const std::string& body) override {
            shown.push_back(title + "|" + body);
        }
    };
    auto notifier = std::make_shared<Recording>();
    // A real client device connected to the test's server, so the push travels the whole way from
    // the tool through the server to the phone.
    app::AppDevice phone({.Name = "phone",
                          .Log = std::make_shared<MemoryLogSink>(),
                          .Notifier = notifier,
                          .Cloud = app::CloudServices::Network,
                          .ServerUrl = server->Url()});
    auto& device = phone.Device();
    auto app = phone.Cloud();
    auto started = app::PushNotifications::Instance(device)->Initialise({});
    // The device's main thread does not run by itself here; the test has to drive it until the
    // task completes or ten seconds pass.
    ASSERT_TRUE(device.MainThread().RunUntilComplete(started, std::chrono::seconds(10)));
    started.Result();
    const auto userId = app->Auth()->CurrentUser()->UserId;

    // Seen online from the public list.
    auto visit = app->Realtime()->GetReference("onlinePlayers/" + userId).SetValueAsync(true);
    ASSERT_TRUE(device.MainThread().RunUntilComplete(visit, std::chrono::seconds(10)));
    visit.Result();
    const auto players = AdminJson({"players", "list"}).at("players").as_array();
    ASSERT_EQ(players.size(), 1u);
    EXPECT_EQ(players[0].at("userId").as_string(), userId);
    EXPECT_EQ(players[0].at("where"), "public list");

    const auto sent = AdminJson(
        {"push", "send", "--to", userId, "--title", "Tonight", "--body", "Double rewards"});
    EXPECT_EQ(sent.at("recipients"), 1);
    // Delivery comes after the tool has already exited, so the device is driven until something
    // has been shown.
    ASSERT_TRUE(device.MainThread().RunUntil([&] { return !notifier->shown.empty(); },
                                             std::chrono::seconds(10)));
    EXPECT_EQ(notifier->shown, std::vector<std::string>{"Tonight|Double rewards"});

    const auto unknown = Admin({"push", "send", "--to", "no-such-user", "--title", "Hi"});
    // The command is well formed and only the server can know the user is missing, hence 4 and not
    // 2.
    EXPECT_EQ(unknown.exitCode, 4);

    // A player's own connection holds no operators' credential.
    testing::RawClient player(server->Port());
    player.Request("hello", {{"protocol", 1}});
    player.Request("auth.signIn", {{"credential", "a-player-of-the-admin-test"}});
    const auto refused = player.Request("push.send", {{"title", "Free gold"}});
    EXPECT_EQ(refused.at("error").at("code"), "permission-denied");
    const auto write = player.Request("tree.set", {{"path", "url/play_store"}, {"value", "x"}});
    EXPECT_EQ(write.at("error").at("code"), "permission-denied");
    // This test creates no room R1, so "permission-denied" rather than a not-found answer shows
    // that the right to delete is checked before the room is looked up.
    const auto removal = player.Request("admin.roomDelete", {{"roomId", "R1"}});
    EXPECT_EQ(removal.at("error").at("code"), "permission-denied");

    app->DisposeAsync().Result();
}

// The removal itself is tested against the server's sessions; here, what the tool says.
TEST_F(AdminToolTest, DeletingARoomThatIsNotThereIsARefusalAndABadIdIsUsage) {
    // The kind is "not-found" as for a removal the tool finds empty, but the exit code is 4 here
    // instead of 1, because the server did the refusing.
    const auto none = Admin({"--json", "rooms", "delete", "NOROOM1"});
    EXPECT_EQ(none.exitCode, 4) << none.err;
    EXPECT_EQ(json::parse(none.out).at("error").at("kind"), "not-found") << none.out;
    EXPECT_NE(none.err.find("there is no room NOROOM1"), std::string::npos) << none.err;
    // The slash makes the id malformed, so the tool stops it as a usage error.
    const auto malformed = Admin({"rooms", "delete", "room/1"});
    EXPECT_EQ(malformed.exitCode, 2) << malformed.err;
}

TEST_F(AdminToolTest, BacksUpTheLiveDatabaseToANewFileOnTheServersMachine) {
    const auto copy = dir / "backup.db";
    const auto made = AdminJson({"backup", "--to", copy.string()});
    EXPECT_EQ(made.at("file").as_string(), copy.string());
    // The size can be checked on disk because the server runs on the same machine as the test.
    EXPECT_EQ(made.at("bytes").as_int64(), static_cast<std::int64_t>(fs::file_size(copy)));
    // An SQLite database begins with 16 bytes, the last of them a zero. The explicit length keeps
    // that zero, which a plain string literal would lose.
    EXPECT_TRUE(ReadFile(copy).starts_with(std::string("SQLite format 3\0", 16)));

    // An existing file is never overwritten: the second backup to the same path is refused by the
    // server with 4.
    const auto again = Admin({"backup", "--to", copy.string()});
    EXPECT_EQ(again.exitCode, 4) << again.err;
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
    // A relative path is a usage error, even though the server never sees it.
    EXPECT_EQ(Admin({"backup", "--to", "backup.db"}).exitCode, 2);
}

TEST_F(AdminToolTest, ABannedUserIsRefusedOnItsOpenConnectionUntilUnbanned) {
    testing::RawClient player(server->Port());
    player.Request("hello", {{"protocol", 1}});
    const auto userId = std::string(
        player.Request("auth.signIn", {{"credential", "a-player-the-operators-will-ban"}})
            .at("result")
            .at("userId")
            .as_string());
    // The same write is sent before, during and after the ban on one connection, so only the ban
    // can change the answer.
    const auto visit = [&] {
        return player.Request("tree.set", {{"path", "onlinePlayers/" + userId}, {"value", true}});
    };
    ASSERT_FALSE(visit().contains("error"));

    ASSERT_EQ(AdminJson({"ban", userId}).at("banned"), true);
    // The player has not reconnected, so the ban must take hold on a connection that was signed in
    // before it.
    const auto refused = visit();
    ASSERT_TRUE(refused.contains("error")) << refused;
    EXPECT_EQ(refused.at("error").at("code"), "permission-denied");
    EXPECT_NE(std::string(refused.at("error").at("message").as_string()).find("banned"),
              std::string::npos);

    ASSERT_EQ(AdminJson({"unban", userId}).at("banned"), false);
    EXPECT_FALSE(visit().contains("error"));
    EXPECT_EQ(Admin({"ban", "no/such"}).exitCode, 2);
}

TEST_F(AdminToolTest, ListsTheChatReportsThatOnlyOperatorsMayRead) {
    // This must run before any report is written, as the suite shares one database.
    const auto none = Admin({"reports", "list"});
    ASSERT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(none.out, "No reports.\n");

    testing::RawClient player(server->Port());
    player.Request("hello", {{"protocol", 1}});
    const auto userId = std::string(
        player.Request("auth.signIn", {{"credential", "a-player-who-reports-a-message"}})
            .at("result")
            .at("userId")
            .as_string());
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The key is made from the current time in microseconds, on the client's side.
    const auto key = platform::client::MakePushKey(now);
    // A line break in the text must not read as a second report.
    const json::object report{{"createdAt", 1},
                              {"reporter", userId},
                              {"reported", "the-rude-one"},
                              {"message", "you lost\nus the game"},
                              {"roomId", ""}};
    const auto written =
        player.Request("tree.set", {{"path", "reports/" + key}, {"value", report}});
    ASSERT_FALSE(written.contains("error")) << written;
    // A player may add a report but not read the list, not even its own entry.
    EXPECT_EQ(player.Request("tree.get", {{"path", "reports"}}).at("error").at("code"),
              "permission-denied");

    const auto listed = AdminJson({"reports", "list"}).at("reports").as_array();
    ASSERT_EQ(listed.size(), 1u);
    const auto& row = listed[0].as_object();
    EXPECT_EQ(row.at("key").as_string(), key);
    EXPECT_EQ(row.at("reporter").as_string(), userId);
    EXPECT_EQ(row.at("reported"), "the-rude-one");
    EXPECT_EQ(row.at("message"), "you lost\nus the game");
    EXPECT_GT(row.at("createdAt").as_int64(), 1) << "the server's time, not the client's";

    const auto text = Admin({"reports", "list"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    // One report must give one line. The break inside the message is printed as a backslash and an
    // "n"; printed raw, it would make the count 2.
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 1) << text.out;
    EXPECT_NE(text.out.find(userId + " reported the-rude-one  in the public chat: \"you lost\\nus "
                                     "the game\""),
              std::string::npos)
        << text.out;
}

}  // namespace
}  // namespace valskarn::admin
