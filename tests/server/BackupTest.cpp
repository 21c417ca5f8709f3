/*
 * Runs the admin.backup request against a live backend and checks both the copy it leaves and the
 * requests it must refuse. One test keeps writer threads committing while the copy is made, then
 * opens the copy as a second backend and compares it with counts noted just before and just after
 * the request. Those two counts bound what the copy may hold, so the order in which they are read
 * matters. The other test sends one bad request after another and checks the error code of each.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/Backend.hpp"
#include "server/Session.hpp"
#include "support/BareBackend.hpp"
#include "support/SessionClient.hpp"

namespace valskarn {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using boost::json::value;
using namespace std::chrono_literals;

constexpr const char* kOperators = "operators-token-of-the-backup-test";

class BackupTest : public ::testing::Test {
protected:
    // The process id and test name keep parallel runs in separate folders. Clearing the folder
    // first matters when an earlier run died before its destructor and the process id came round
    // again, since a leftover database would be opened as if it were new.
    BackupTest()
        : dir(fs::temp_directory_path() /
              ("valskarn-backup-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        fs::remove_all(dir);
        fs::create_directories(dir / "live");
        fs::create_directories(dir / "restored");
        std::ofstream(dir / "operators") << kOperators << "\n";
    }
    ~BackupTest() override { fs::remove_all(dir); }

    // The database is opened under a fixed name inside `folder`, so a copy is restored by putting
    // it there under that name. The operators file is shared by both folders.
    std::shared_ptr<server::Backend> Open(const fs::path& folder) {
        server::BackendOptions options;
        options.DatabaseFile = (folder / "valskarn.db").string();
        options.OperatorsFile = (dir / "operators").string();
        return testing::MakeBareBackend(options);
    }

    // The answer to auth.operator is not checked here: a refused credential shows up in the code
    // of the caller's next request.
    static std::unique_ptr<testing::SessionClient> Connect(
        std::shared_ptr<server::Backend> backend, const std::string& operatorCredential = "") {
        auto client = std::make_unique<testing::SessionClient>(std::move(backend));
        if (!operatorCredential.empty()) {
            client->Request("auth.operator", {{"credential", operatorCredential}});
        }
        return client;
    }
    static std::string CodeOf(const value& response) {
        return testing::SessionClient::CodeOf(response);
    }

    fs::path dir;
};

TEST_F(BackupTest, ACopyTakenUnderLoadRestoresEveryWriteAcknowledgedBeforeIt) {
    constexpr int kWriters = 4;
    // Highest n of each writer whose document and tree writes have both returned. Atomic because
    // the writers store it while the test thread reads it.
    std::array<std::atomic<std::int64_t>, kWriters> acknowledged{};
    std::array<std::int64_t, kWriters> beforeBackup{};
    std::array<std::int64_t, kWriters> afterBackup{};
    {
        auto live = Open(dir / "live");
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                for (std::int64_t n = 1; !stop; ++n) {
                    server::DocumentWrite write;
                    write.Collection = "room";
                    write.Id = "W" + std::to_string(w) + "N" + std::to_string(n);
                    write.Data = object{{"n", n}};
                    // The order carries the test: document, then tree, then the count. A counted n
                    // is therefore in both stores, while a document can exist one step ahead of
                    // its tree value and its count.
                    live->Documents().Commit({}, {write});
                    live->Tree().Set("chat/room/W" + std::to_string(w) + "/last", n);
                    acknowledged[w] = n;
                }
            });
        }
        while (acknowledged[kWriters - 1] < 50) {
            std::this_thread::sleep_for(1ms);
        }
        // Read before the request is sent, so each write counted here must be in the copy. This is
        // the lower bound.
        for (int w = 0; w < kWriters; ++w) {
            beforeBackup[w] = acknowledged[w];
        }
        const auto copy = dir / "copy.db";
        const auto answer =
            Connect(live, kOperators)->Request("admin.backup", {{"file", copy.string()}});
        ASSERT_TRUE(answer.as_object().contains("result")) << answer;
        EXPECT_EQ(answer.at("result").at("file").as_string(), copy.string());
        EXPECT_EQ(answer.at("result").at("bytes").as_int64(),
                  static_cast<std::int64_t>(fs::file_size(copy)));
        // Play went on while the copy was made, and goes on after it.
        for (int w = 0; w < kWriters; ++w) {
            afterBackup[w] = acknowledged[w];
        }
        // Lets the writers move on past the copy, so that the live store ends up with writes the
        // copy need not have.
        std::this_thread::sleep_for(20ms);
        stop = true;
        // The threads use `live` and `stop` by reference, so they must end before this block does.
        for (auto& writer : writers) {
            writer.join();
        }
        fs::copy_file(copy, dir / "restored" / "valskarn.db");
    }

    auto restored = Open(dir / "restored");
    for (int w = 0; w < kWriters; ++w) {
        const auto prefix = "W" + std::to_string(w) + "N";
        for (std::int64_t n = 1; n <= beforeBackup[w]; ++n) {
            const auto doc = restored->Documents().Get("room", prefix + std::to_string(n));
            ASSERT_TRUE(doc.Exists) << prefix << n << " was acknowledged before the backup";
            EXPECT_EQ(doc.Data.at("n"), n);
        }
        // A consistent copy: whatever of the writer's sequence it holds has no gap.
        std::int64_t last = beforeBackup[w];
        // Steps on from the lower bound to the last document the copy holds without a break.
        while (restored->Documents().Get("room", prefix + std::to_string(last + 1)).Exists) {
            ++last;
        }
        // Number last + 1 is known to be missing, so finding last + 2 would mean a hole. With last
        // = 57, 58 is absent and 59 must be too.
        EXPECT_FALSE(restored->Documents().Get("room", prefix + std::to_string(last + 2)).Exists);
        // The one extra is a document committed but not yet counted: if 60 was counted after the
        // answer, 61 may already be in the copy.
        EXPECT_LE(last, afterBackup[w] + 1);
        const auto tree = restored->Tree().Get("chat/room/W" + std::to_string(w) + "/last");
        ASSERT_TRUE(tree.is_int64());
        EXPECT_GE(tree.as_int64(), beforeBackup[w]);
    }
}

TEST_F(BackupTest, OnlyOperatorsBackUpToANewAbsolutePathOfAStoreWithAFile) {
    auto live = Open(dir / "live");
    // Signed in as an ordinary user, so the refusal is about lacking operator rights and not about
    // a missing sign-in.
    auto player = Connect(live);
    player->Request("auth.signIn", {{"credential", "installation-credential-of-a-player"}});
    const auto copy = (dir / "copy.db").string();
    EXPECT_EQ(CodeOf(player->Request("admin.backup", {{"file", copy}})), "permission-denied");
    EXPECT_FALSE(fs::exists(copy));

    auto operators = Connect(live, kOperators);
    EXPECT_EQ(CodeOf(operators->Request("admin.backup", {{"file", "copy.db"}})), "bad-request");
    std::ofstream(copy) << "an earlier backup";
    EXPECT_EQ(CodeOf(operators->Request("admin.backup", {{"file", copy}})), "failed-precondition");
    EXPECT_EQ(
        CodeOf(operators->Request("admin.backup", {{"file", (dir / "no/such/dir.db").string()}})),
        "failed-precondition");

    // DatabaseFile is left unset. The target path is absolute and new, so the refusal comes from
    // the store having no file to copy.
    server::BackendOptions memory;
    memory.OperatorsFile = (dir / "operators").string();
    auto inMemory = Connect(testing::MakeBareBackend(memory), kOperators);
    EXPECT_EQ(CodeOf(inMemory->Request("admin.backup", {{"file", (dir / "m.db").string()}})),
              "failed-precondition");
}

}  // namespace
}  // namespace valskarn
