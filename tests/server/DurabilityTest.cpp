/*
 * Checks that what a backend has acknowledged is still there when its storage is opened again. The
 * tests work in a fresh directory, run a backend or the bare SQLite storage over the files in it,
 * and then open the same files, or a copy of them, a second time. The first run ends by releasing
 * the backend, by copying its files while it is still running, or by killing a forked writer
 * process. WriteEverything and ExpectEverything are a pair: the counts and versions expected by
 * the second follow from the writes made by the first.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "platform/CloudApp.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "server/Backend.hpp"
#include "support/BareBackend.hpp"

namespace valskarn {
namespace {

namespace fs = std::filesystem;
using platform::FieldValue;
using platform::Object;

// Used both by the client and by direct calls to SignIn, so both must arrive at the same user id.
constexpr const char* kCredential = "installation-credential-of-alice-0001";

// Backends are held by the test bodies and not by the fixture, so a body has let go of them before
// the destructor deletes the directory.
class DurabilityTest : public ::testing::Test {
protected:
    DurabilityTest()
        : dir(fs::temp_directory_path() /
              ("valskarn-durability-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        // A run that died before its destructor may have left files under the same name; old data
        // would spoil the version checks.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~DurabilityTest() override { fs::remove_all(dir); }

    std::shared_ptr<server::Backend> Open(const fs::path& folder) {
        server::BackendOptions options;
        options.DatabaseFile = (folder / "valskarn.db").string();
        return testing::MakeBareBackend(options);  // storage is under test, not the rules
    }

    std::shared_ptr<platform::CloudApp> Client(std::shared_ptr<server::Backend> backend) {
        platform::client::ClientOptions options;
        options.InstallationCredential = kCredential;
        return platform::client::ConnectInProcess(std::move(backend), device, options);
    }

    // Acknowledged writes of every kind, and a presence flag with its on-disconnect removal.
    std::string WriteEverything(platform::CloudApp& app) {
        const auto userId = app.Auth()->SignInAnonymouslyAsync().Get().UserId;
        auto room = app.Documents()->Collection("room").Document("ROOM42");
        // Three writes to one document: the set leaves Count 1 at version 1, the increment Count 2
        // at version 2, and the transaction adds the round at version 3.
        room.SetAsync(Object{{"RoomId", "ROOM42"}, {"Count", 1}}).Get();
        room.UpdateAsync("Count", FieldValue::Increment()).Get();
        app.Documents()
            ->RunTransactionAsync([room](platform::Transaction& t) {
                // The continuation holds `t` by reference, so it depends on the transaction
                // outliving the task returned here.
                return t.GetSnapshotAsync(room).Then([&t, room](const platform::DocumentSnapshot&) {
                    t.Update(room, "GamePlay.CurrentRound", 1);
                });
            })
            .Get();
        auto tree = app.Realtime();
        tree->GetReference("room/ROOM42").UpdateChildrenAsync(Object{{"public", true}}).Get();
        tree->GetReference("chat/public").Push().SetValueAsync(Object{{"Message", "hi"}}).Get();
        auto presence = tree->GetReference("room/ROOM42/players/" + userId + "/online");
        presence.SetValueAsync(true).Get();
        // Waiting here means the removal is acknowledged before a test cuts the run short.
        presence.GetOnDisconnect().RemoveValue().Get();
        return userId;
    }

    void ExpectEverything(server::Backend& backend, const std::string& userId) {
        const auto room = backend.Documents().Get("room", "ROOM42");
        // A failed ASSERT leaves only this helper; the calling test carries on after it.
        ASSERT_TRUE(room.Exists);
        EXPECT_EQ(room.Version, 3);
        EXPECT_EQ(room.Data.at("Count"), 2);
        EXPECT_EQ(room.Data.at("GamePlay").at("CurrentRound"), 1);
        EXPECT_EQ(backend.Tree().Get("room/ROOM42/public"), true);
        EXPECT_EQ(backend.Tree().Get("chat/public").as_object().size(), 1u);
        EXPECT_EQ(backend.Auth().SignIn(kCredential).UserId, userId);
        // Presence belonged to connections of the earlier run.
        EXPECT_TRUE(backend.Tree().Get("room/ROOM42/players").is_null());
    }

    fs::path dir;
    DeviceContext device{"alice", std::make_shared<MemoryLogSink>()};
};

TEST_F(DurabilityTest, AcknowledgedWritesSurviveARestart) {
    std::string userId;
    std::string token;
    {
        auto backend = Open(dir);
        auto app = Client(backend);
        userId = WriteEverything(*app);
        token = backend->Auth().SignIn(kCredential).Token;
        // The client is gone before the scope releases the backend, so this run ends in an orderly
        // way, unlike the crash test below.
        app->DisposeAsync().Wait();
    }
    auto reopened = Open(dir);
    ExpectEverything(*reopened, userId);
    // The server key persisted, owner-only: old sessions stay valid, forged ones do not.
    EXPECT_EQ(reopened->Auth().VerifyToken(token), userId);
    auto forged = token;
    // The new last character always differs from the old one: '0' becomes '1', anything else
    // becomes '0'. Writing '0' every time would leave a token that ends in '0' unforged.
    forged.back() = forged.back() == '0' ? '1' : '0';
    EXPECT_FALSE(reopened->Auth().VerifyToken(forged));
    // The mask keeps the nine read, write and execute bits, so special mode bits do not affect the
    // comparison.
    EXPECT_EQ(fs::status(dir / "valskarn.db.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DurabilityTest, PresenceOfConnectionsCutByACrashIsClearedAtStart) {
    auto backend = Open(dir);
    auto app = Client(backend);
    const auto userId = WriteEverything(*app);
    // Without the flag present before the copy, its absence after the restart would prove nothing.
    ASSERT_EQ(backend->Tree().Get("room/ROOM42/players/" + userId + "/online"), true);

    // The files as a crash would leave them, with the connection still open.
    const auto crashed = dir / "crashed";
    fs::create_directories(crashed);
    // Commits may still sit in SQLite's write-ahead log, so the log has to travel with the
    // database. The shared-memory file is left out because SQLite rebuilds it.
    for (const char* name : {"valskarn.db", "valskarn.db-wal", "valskarn.db.key"}) {
        if (fs::exists(dir / name)) {
            fs::copy_file(dir / name, crashed / name);
        }
    }
    auto restarted = Open(crashed);
    ExpectEverything(*restarted, userId);
    app->DisposeAsync().Wait();
}

TEST_F(DurabilityTest, ADocumentNestedDeeperThanOneFrameSurvivesARestart) {
    // A frame nests at most 32 deep, but a 32-step field path holding such a value goes deeper.
    server::Value nested = 1;
    // 28 objects around a number, which stays within the 32 levels of a frame. The path below adds
    // 32 steps, so the innermost object ends up 60 levels deep, counting the document itself.
    for (int i = 0; i < 28; ++i) {
        nested = server::Object{{"n", nested}};
    }
    std::string path = "f";
    for (int i = 1; i < 32; ++i) {
        path += ".f";
    }
    server::DocumentWrite create;
    create.Collection = "room";
    create.Id = "DEEP";
    create.Data = server::Object{{"RoomId", "DEEP"}};
    server::DocumentWrite deepen;
    deepen.Action = server::DocumentWrite::Kind::Update;
    deepen.Collection = "room";
    deepen.Id = "DEEP";
    deepen.Fields.push_back({server::ParseFieldPath(path), nested});
    server::Object stored;
    {
        auto backend = Open(dir);
        // The update works on the document created earlier in the same commit, so the order of the
        // two writes matters.
        ASSERT_TRUE(backend->Documents().Commit({}, {create, deepen}));
        stored = backend->Documents().Get("room", "DEEP").Data;
    }
    std::shared_ptr<server::Backend> reopened;
    // If opening throws, `reopened` stays null; ASSERT ends the test before the next line would
    // dereference it.
    ASSERT_NO_THROW(reopened = Open(dir));
    EXPECT_EQ(reopened->Documents().Get("room", "DEEP").Data, stored);
}

TEST_F(DurabilityTest, ATreeValueBelowTheDeepestPathSurvivesARestart) {
    std::string path = "k";
    for (int i = 1; i < 32; ++i) {
        path += "/k";
    }
    // The path has 32 keys and the value adds "a" and "b", so the number lies 34 keys down.
    const server::Value value = server::Object{{"a", server::Object{{"b", 1}}}};
    {
        auto backend = Open(dir);
        backend->Tree().Set(path, value);
    }
    std::shared_ptr<server::Backend> reopened;
    ASSERT_NO_THROW(reopened = Open(dir));
    EXPECT_EQ(reopened->Tree().Get(path), value);
}

// A writer process: threads committing to their own documents, and signing in installations,
// as fast as they can; each acknowledgement is reported on `out` as soon as it is returned.
[[noreturn]] void CommitUntilKilled(const fs::path& folder, int out) {
    server::BackendOptions options;
    options.DatabaseFile = (folder / "valskarn.db").string();
    auto backend = testing::MakeBareBackend(options);
    const auto report = [out](const std::string& line) {
        // One line per write, well under the pipe's atomic size.
        if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ::_exit(2);
        }
    };
    std::vector<std::thread> writers;
    for (int w = 0; w < 24; ++w) {
        writers.emplace_back([&, w] {
            const auto id = "DOC" + std::to_string(w);
            // Each thread owns one document and replaces it whole, counting from 1, so Count and
            // Version rise together. The parent's check that they are equal rests on this.
            for (std::int64_t count = 1;; ++count) {
                server::DocumentWrite write;
                write.Collection = "room";
                write.Id = id;
                write.Data = server::Object{{"Count", count}};
                backend->Documents().Commit({}, {write});
                report("doc " + id + " " + std::to_string(count) + "\n");
            }
        });
    }
    for (int s = 0; s < 4; ++s) {
        writers.emplace_back([&, s] {
            for (int n = 0;; ++n) {
                // The credential is new on each pass, so each sign-in has an account to create
                // rather than one to look up.
                const auto credential = "installation-" + std::to_string(s) + "-" +
                                        std::to_string(n) + "-of-the-kill-test";
                report("user " + credential + " " + backend->Auth().SignIn(credential).UserId +
                       "\n");
            }
        });
    }
    // The writers loop without end, so this join just keeps the process alive until the kill.
    for (auto& writer : writers) {
        writer.join();
    }
    ::_exit(0);
}

TEST_F(DurabilityTest, ConcurrentCommitsAcknowledgedBeforeAKillSurviveIt) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // In this test the parent opens the database only after the child has been reaped, so the two
    // never use it at once.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeEnds[0]);
        // Does not return: the child ends by the kill or by _exit, so it never runs the fixture's
        // destructor, which would delete the directory the parent is about to reopen.
        CommitUntilKilled(dir, pipeEnds[1]);
    }
    ::close(pipeEnds[1]);

    // Every acknowledgement read, including those already in the pipe when the kill lands.
    std::map<std::string, std::int64_t> acknowledgedCount;
    std::map<std::string, std::string> acknowledgedUser;
    std::string pending;
    std::size_t lines = 0;
    bool killed = false;
    char buffer[4096];
    for (;;) {
        const auto got = ::read(pipeEnds[0], buffer, sizeof buffer);
        // The end of the pipe is reported once the child is dead and its last output has been
        // read, and only because the parent closed its own write end.
        if (got <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        // A read can stop in the middle of a line. With "doc DOC3 1" in hand and "7\n" still to
        // come, the tail waits in `pending` and is parsed as 17 after the next read.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::istringstream line(pending.substr(0, end));
            pending.erase(0, end + 1);
            std::string kind, key, value;
            line >> kind >> key >> value;
            if (kind == "doc") {
                acknowledgedCount[key] =
                    std::max<std::int64_t>(acknowledgedCount[key], std::stoll(value));
            } else {
                acknowledgedUser[key] = value;
            }
            ++lines;
        }
        // The kill is sent once, while the writers are busy, and the loop then goes on to drain
        // the pipe.
        if (!killed && lines >= 3000) {
            ::kill(child, SIGKILL);
            killed = true;
        }
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that exited by itself, for instance after a failed report, would not have tested a
    // kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_EQ(acknowledgedCount.size(), 24u);

    auto reopened = Open(dir);
    for (const auto& [id, count] : acknowledgedCount) {
        const auto doc = reopened->Documents().Get("room", id);
        // A commit may land after its last report was cut off, never before its report.
        EXPECT_GE(doc.Version, count) << id;
        // If 17 was the last count reported but commit 18 also landed, the document must show
        // version 18 with Count 18, not a mixture of the two.
        EXPECT_EQ(doc.Data.at("Count"), doc.Version) << id << ": every version whole";
    }
    for (const auto& [credential, userId] : acknowledgedUser) {
        EXPECT_EQ(reopened->Auth().SignIn(credential).UserId, userId) << credential;
    }
}

TEST_F(DurabilityTest, ABatchThatFailsWritesNothingAndTheStoreGoesOn) {
    const auto file = (dir / "valskarn.db").string();
    const auto document = [](const std::string& id) {
        return server::StoredDocument{"room", id, 1, server::Object{{"RoomId", id}}};
    };
    {
        auto storage = server::MakeSqliteStorage(file);
        server::StorageBatch first;
        first.Accounts.push_back({"hash-1", "user-1"});
        storage->Apply(first);
        server::StorageBatch clash;
        clash.Documents.push_back(document("LOST"));
        // The same account hash as in the first batch but another user, so this entry clashes and
        // must take the document "LOST" down with it.
        clash.Accounts.push_back({"hash-1", "user-2"});
        EXPECT_THROW(storage->Apply(clash), std::runtime_error);
        // Goes through the same storage object, which must still accept work after the failed
        // batch.
        server::StorageBatch next;
        next.Documents.push_back(document("KEPT"));
        storage->Apply(next);
    }
    // A new storage object, so the state comes from the file and not from the memory of the first.
    const auto state = server::MakeSqliteStorage(file)->Load();
    ASSERT_EQ(state.Documents.size(), 1u);
    EXPECT_EQ(state.Documents[0].Id, "KEPT");
    ASSERT_EQ(state.Accounts.size(), 1u);
    EXPECT_EQ(state.Accounts[0].UserId, "user-1");
}

TEST_F(DurabilityTest, AKeyFileOthersCanReadIsRefused) {
    { auto backend = Open(dir); }
    // Adds one bit to the owner-only mode; that alone must make opening the backend fail.
    fs::permissions(dir / "valskarn.db.key", fs::perms::group_read, fs::perm_options::add);
    EXPECT_THROW(Open(dir), std::runtime_error);
}

}  // namespace
}  // namespace valskarn
