// GET /metrics of a real valskarn-server, and who may read it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>

#include "RawClient.hpp"
#include "server/net/Log.hpp"
#include "server/net/Metrics.hpp"
#include "server/net/Settings.hpp"
#include "support/Eventually.hpp"
#include "support/ServerProcess.hpp"

#include <sys/stat.h>

namespace valskarn::server::net {
namespace {

using valskarn::testing::HttpGet;
using valskarn::testing::RawClient;
using valskarn::testing::ServerProcess;

// Every value the label `label` takes in the figures.
std::set<std::string> LabelValues(const std::string& body, const std::string& label) {
    std::set<std::string> values;
    // Group 1 is the text between the quotes, so op="tree.set" yields tree.set. A histogram
    // repeats its labels on its bucket, sum and count lines, and the set folds those repeats into
    // one entry.
    const std::regex pattern(label + "=\"([^\"]*)\"");
    // The iterator holds a pointer to the regex and positions inside `body`, so both must outlive
    // the loop. That is why the pattern is a named local and not a temporary.
    for (auto it = std::sregex_iterator(body.begin(), body.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        values.insert((*it)[1]);
    }
    return values;
}

// The value of one sample, named with its labels as it is written; -1 when there is none.
double SampleValue(const std::string& body, const std::string& series) {
    // The newline before and the space after pin the whole series name: a longer name that merely
    // contains it, the same name with other labels, or a "# TYPE" line does not match.
    const auto at = body.find("\n" + series + " ");
    if (at == std::string::npos) {
        return -1;
    }
    // The 2 skips the newline and the space around the name: for process_threads, 15 characters
    // long, the number starts at `at` + 17. std::stod stops at the end of that line, so the rest
    // of the body does no harm.
    return std::stod(body.substr(at + series.size() + 2));
}

// Says hello and then signs in, and hands the connection to the caller. Neither answer is checked
// here, so a failed sign-in shows up only in the assertions of the test that uses the client.
std::unique_ptr<RawClient> SignedIn(const ServerProcess& server, const std::string& credential) {
    auto client = std::make_unique<RawClient>(server.Port());
    client->Request("hello", {{"protocol", 1}});
    client->Request("auth.signIn", {{"credential", credential}});
    return client;
}

TEST(AddressFilterTest, MatchesAddressesAndNetworksOfBothFamilies) {
    const auto filter = AddressFilter::Parse("127.0.0.0/8, ::1, 10.1.0.0/16, fd00::/8");
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},     {"127.255.0.9", true},
        {"::1", true},           {"::ffff:127.0.0.1", true},
        {"10.1.200.3", true},    {"10.2.0.1", false},
        {"fd12:3456::1", true},  {"fe80::1", false},
        {"192.168.1.10", false}, {"::ffff:192.168.1.10", false},
    };
    for (const auto& [address, allowed] : cases) {
        EXPECT_EQ(filter.Allows(boost::asio::ip::make_address(address)), allowed) << address;
    }
    // An empty list allows nobody, not even loopback.
    EXPECT_FALSE(AddressFilter::Parse("").Allows(boost::asio::ip::make_address("127.0.0.1")));
    // Host names are refused, and so are prefixes one past the longest of each family, 32 bits for
    // IPv4 and 128 for IPv6.
    for (const char* bad : {"localhost", "10.0.0.0/33", "::1/129", "10.0.0.0/x"}) {
        EXPECT_THROW(AddressFilter::Parse(bad), std::invalid_argument) << bad;
    }
}

TEST(AddressFilterTest, ABadAllowListOrPushIdStopsTheServerAtStart) {
    // A lookup that finds nothing keeps variables set on the test machine from changing the
    // outcome.
    const auto noEnvironment = [](const std::string&) { return std::optional<std::string>(); };
    for (const std::vector<const char*>& args :
         {std::vector<const char*>{"valskarn-server", "--metrics-allow", "localhost"},
          std::vector<const char*>{"valskarn-server", "--push-application-id", "not-a-uuid"},
          std::vector<const char*>{"valskarn-server", "--push-keep-seconds", "5"}}) {
        // The vector stands in for argv with the program name first. Unlike the argv of main, it
        // has no null pointer after the last argument, so the count is the only end mark.
        EXPECT_THROW(LoadSettings(static_cast<int>(args.size()), args.data(), noEnvironment),
                     SettingsError)
            << args[1];
    }
}

TEST(MetricsEndpointTest, CountsSignInsCommitsAndRefusalsForLoopback) {
    // A fresh process starts its counters at zero, which lets the test ask for exact totals.
    ServerProcess server;
    {
        RawClient client(server.Port());
        client.Request("hello", {{"protocol", 1}});
        client.Request("auth.signIn", {{"credential", "metrics-test-installation"}});
        const auto refused =
            client.Request("tree.set", {{"path", "announcements"}, {"value", "hello"}});
        EXPECT_EQ(refused.at("error").at("code"), "permission-denied");
        client.Request("tree.set", {{"path", "onlinePlayers/nobody"}, {"value", true}});
    }
    const auto [status, body] = HttpGet(server.Port(), "/metrics");
    ASSERT_EQ(status, 200);
    // The newline belongs to the match: without it a total of 10 or 12 would pass as 1.
    EXPECT_NE(body.find("valskarn_sign_ins_total 1\n"), std::string::npos) << body;
    EXPECT_NE(body.find("valskarn_refused_writes_total{reason="), std::string::npos);
    EXPECT_NE(body.find("valskarn_storage_sync_seconds_count"), std::string::npos);
    EXPECT_NE(body.find("valskarn_fanout_latency_seconds_bucket{le=\"+Inf\"}"), std::string::npos);
    EXPECT_NE(body.find("valskarn_push_pending 0\n"), std::string::npos);
}

// One client once filled every reason slot with refusals at paths of its choosing: the labels
// must stay the fixed words, however many distinct paths and made-up operations come in.
TEST(MetricsEndpointTest, ALabelFloodLeavesTheFixedLabelsIntact) {
    ServerProcess server;
    auto client = SignedIn(server, "metrics-flood-installation");
    constexpr int kPaths = 70;
    for (int i = 0; i < kPaths; ++i) {
        const auto refused = client->Request(
            "tree.set", {{"path", "announcements/flood-" + std::to_string(i)}, {"value", i}});
        ASSERT_EQ(refused.at("error").at("code"), "permission-denied") << refused;
    }
    // None of these names is a known operation, so all 20 must land under the single label
    // "other".
    for (int i = 0; i < 20; ++i) {
        client->Request("made.up." + std::to_string(i));
    }
    const auto refusedRead = client->Request("tree.get", {{"path", "chat"}});
    ASSERT_EQ(refusedRead.at("error").at("code"), "permission-denied") << refusedRead;

    const auto [status, body] = HttpGet(server.Port(), "/metrics");
    ASSERT_EQ(status, 200);
    const auto reasons = LabelValues(body, "reason");
    // Equality checks both directions: no reason outside the fixed list appears, and each fixed
    // one is listed even when nothing was refused for it.
    EXPECT_EQ(reasons, std::set<std::string>(RefusalReasons.begin(), RefusalReasons.end()));
    EXPECT_EQ(SampleValue(body, "valskarn_refused_writes_total{reason=\"tree-write\"}"), kPaths);
    EXPECT_EQ(SampleValue(body, "valskarn_refused_writes_total{reason=\"tree-read\"}"), 1);
    std::set<std::string> operations(MeteredOperations.begin(), MeteredOperations.end());
    operations.insert("other");
    // Only membership is checked here, so a known operation without a sample does not fail the
    // test.
    for (const auto& op : LabelValues(body, "op")) {
        EXPECT_TRUE(operations.contains(op)) << op;
    }
    // Timed whether answered or refused.
    EXPECT_EQ(SampleValue(body, "valskarn_request_duration_seconds_count{op=\"tree.set\"}"),
              kPaths);
    // Exactly 20 also shows that the hello, auth.signIn and tree.get requests of this client were
    // not filed under "other".
    EXPECT_EQ(SampleValue(body, "valskarn_request_duration_seconds_count{op=\"other\"}"), 20);
    EXPECT_EQ(body.find("valskarn_commit_duration_seconds_count{op=\"tree.set\"}"),
              std::string::npos)
        << "a refused write took no commit time";
}

// Each refusal of the write budget is counted and logged with its user.
TEST(MetricsEndpointTest, WriteBudgetRefusalsAreCountedAndLogged) {
    // At 0.001 writes a second a new one is earned only every 1000 seconds, so in practice the
    // burst of 3 is all the client gets.
    ServerProcess server({"--write-budget-burst", "3", "--write-budget-per-second", "0.001"});
    auto client = SignedIn(server, "metrics-budget-installation");
    int refused = 0;
    for (int i = 0; i < 8; ++i) {
        const auto answer =
            client->Request("tree.set", {{"path", "onlinePlayers/nobody"}, {"value", i}});
        if (answer.contains("error") && answer.at("error").at("code") == "resource-exhausted") {
            ++refused;
        }
    }
    // Eight writes less a burst of three leave at least five refusals. The number counted from the
    // answers is what the metrics and the log must then match.
    EXPECT_GE(refused, 5);
    const auto [status, body] = HttpGet(server.Port(), "/metrics");
    ASSERT_EQ(status, 200);
    // The connection's budget has the same figures as the user's; whichever runs dry first refuses.
    EXPECT_EQ(
        SampleValue(body, "valskarn_write_budget_refusals_total{kind=\"user-writes\"}") +
            SampleValue(body, "valskarn_write_budget_refusals_total{kind=\"connection-writes\"}"),
        refused)
        << body;
    EXPECT_EQ(LabelValues(body, "kind"),
              std::set<std::string>(BudgetKinds.begin(), BudgetKinds.end()));
    // The \w after user= needs at least one character, so a line with an empty user is not
    // counted.
    const std::regex refusal("event=write-budget-refused budget=(user|connection)-writes user=\\w");
    // Reads the log afresh on each call, because Eventually repeats the check until the count
    // fits.
    const auto logged = [&] {
        const auto log = server.LogText();
        return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), refusal),
                                              std::sregex_iterator()));
    };
    // A line may reach the log just after its answer reaches us.
    EXPECT_TRUE(valskarn::testing::Eventually([&] { return logged() == refused; }))
        << server.LogText();
}

// The figures of the process are the server's own, and the build names its version.
TEST(MetricsEndpointTest, ProcessFiguresAndBuildInfo) {
    ServerProcess server;
    const auto [status, body] = HttpGet(server.Port(), "/metrics");
    ASSERT_EQ(status, 200);
    EXPECT_TRUE(std::regex_search(
        body, std::regex("\nvalskarn_build_info\\{version=\"[0-9]+\\.[0-9]+[^\"]*\"\\} 1\n")))
        << body;
    EXPECT_GT(SampleValue(body, "process_resident_memory_bytes"), 1 << 20);
    EXPECT_GE(SampleValue(body, "process_threads"), 2);
    EXPECT_GE(SampleValue(body, "process_open_fds"), 3);
    EXPECT_GT(SampleValue(body, "process_max_fds"), SampleValue(body, "process_open_fds"));
    // Not as idle as it looks: a missing sample reads as -1 and fails here.
    EXPECT_GE(SampleValue(body, "process_cpu_seconds_total"), 0);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double started = SampleValue(body, "process_start_time_seconds");
    // The start time is in seconds since the epoch. Two minutes leave room for a slow start, while
    // a missing sample or a time counted from boot would be far outside.
    EXPECT_LT(std::abs(now - started), 120) << "started " << started << ", now " << now;
}

TEST(LogTest, UnderTheJournalEachLineStartsWithItsPriority) {
    std::ostringstream out;
    Log log(LogLevel::Debug, out);
    log.Info("plain");
    EXPECT_EQ(out.str().substr(0, 3), "ts=") << "no prefix unless writing to the journal";
    log.SetPriorityPrefix(true);
    const std::pair<LogLevel, const char*> cases[] = {{LogLevel::Debug, "<7>"},
                                                      {LogLevel::Info, "<6>"},
                                                      {LogLevel::Warn, "<4>"},
                                                      {LogLevel::Error, "<3>"}};
    for (const auto& [level, prefix] : cases) {
        // Empties the stream so that the next check sees only the line of this level.
        out.str("");
        log.Write(level, "event-name", {{"key", "value"}});
        EXPECT_EQ(out.str().substr(0, 6), std::string(prefix) + "ts=") << out.str();
    }
}

TEST(LogTest, StderrIsTheJournalOnlyWhenItsStreamMatches) {
    // JOURNAL_STREAM holds the device and inode numbers of the journal's stream as "device:inode".
    // Taking them from descriptor 2 gives the one value that matches this process's stderr.
    struct stat given {};
    ASSERT_EQ(fstat(2, &given), 0);
    const auto stream = std::to_string(given.st_dev) + ":" + std::to_string(given.st_ino);
    const char* before = std::getenv("JOURNAL_STREAM");
    // Copied because setenv and unsetenv may invalidate the pointer getenv returned.
    const std::string saved = before ? before : "";
    const std::pair<const char*, bool> cases[] = {
        {nullptr, false}, {"", false}, {"garbage", false}, {"1:2", false}};
    for (const auto& [value, expected] : cases) {
        if (value) {
            setenv("JOURNAL_STREAM", value, 1);
        } else {
            unsetenv("JOURNAL_STREAM");
        }
        EXPECT_EQ(StderrIsJournal(), expected) << (value ? value : "(unset)");
    }
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    EXPECT_TRUE(StderrIsJournal());
    // The environment belongs to the whole test process, so later tests must find the variable as
    // it was, including unset as opposed to empty.
    if (before) {
        setenv("JOURNAL_STREAM", saved.c_str(), 1);
    } else {
        unsetenv("JOURNAL_STREAM");
    }
}

TEST(MetricsEndpointTest, RefusedFromAnAddressTheSettingDoesNotAllow) {
    ServerProcess server({"--metrics-allow", "10.0.0.0/8"});
    const auto [status, body] = HttpGet(server.Port(), "/metrics");
    EXPECT_EQ(status, 403);
    // The refusal must not carry a single figure in its body.
    EXPECT_EQ(body.find("valskarn_"), std::string::npos);
    // The line may reach the log just after the answer reaches us.
    EXPECT_TRUE(valskarn::testing::Eventually([&] {
        return server.LogText().find("event=metrics-refused") != std::string::npos;
    })) << server.LogText();
}

}  // namespace
}  // namespace valskarn::server::net
