/*
 * Checks the two ways a room is removed: by a sweep once its time is up, and at an operator's
 * request. The sweep test moves a hand-driven clock forward in steps, sweeps after each one, and
 * then opens the same database file again to see that the removals lasted. The request test goes
 * through client sessions, one of a player who is refused but listening and one of an operator. In
 * both, a room counts as removed only when its document, its presence and its chat are all gone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "model/RoomBuilder.hpp"
#include "server/Backend.hpp"
#include "server/RoomRetention.hpp"
#include "server/Session.hpp"
#include "support/BareBackend.hpp"
#include "support/SessionClient.hpp"

namespace valskarn {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using boost::json::value;
using model::testing::RoomBuilder;
using namespace std::chrono_literals;

// The time is held by shared pointer and the function from Wall keeps its own copy of that
// pointer. A backend given the function therefore sees every Advance, even one made after the
// backend was built.
struct Clock {
    std::shared_ptr<std::chrono::system_clock::time_point> now =
        std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
    server::WallClock Wall() const {
        return [now = now] { return *now; };
    }
    void Advance(std::chrono::seconds by) const { *now += by; }
};

// Process id and test name keep tests that run at the same time apart, and anything left under the
// same name is cleared first. Call it only while a test runs: outside one, current_test_info() is
// null.
fs::path ScratchFolder() {
    const auto dir = fs::temp_directory_path() /
                     ("valskarn-retention-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void SetRoom(server::Backend& backend, const std::string& id, const model::Room& room) {
    server::DocumentWrite write;
    write.Collection = "room";
    write.Id = id;
    write.Data = model::ToJson(room).as_object();
    ASSERT_TRUE(backend.Documents().Commit({}, {write}));
}

// Presence, with `userId` online when given, and a line of the room's chat.
void Occupy(server::Backend& backend, const std::string& id, const std::string& userId) {
    // Written even when nobody is online, so that the room has a presence record at all. STALLED
    // and ORPHAN have nothing else under their room path.
    backend.Tree().Set("room/" + id + "/public", false);
    if (!userId.empty()) {
        backend.Tree().Set("room/" + id + "/players/" + userId + "/online", true);
    }
    backend.Tree().Set("chat/room/" + id + "/-Nchat0000000000001", object{{"Message", "gg"}});
}

// A room that never existed passes too, so a test has to set the room up first for this to prove a
// removal.
bool Gone(server::Backend& backend, const std::string& id) {
    return !backend.Documents().Get("room", id).Exists &&
           backend.Tree().Get("room/" + id).is_null() &&
           backend.Tree().Get("chat/room/" + id).is_null();
}

// PLAYING plays on with its players there; LOBBY waits with a player in it; OVER's game was won
// (its players still look at the end); STALLED is a game everyone left; ORPHAN is a presence
// record and chat with no room at all.
TEST(RoomRetentionTest, RemovesExactlyTheRoomsPastTheirTimeWhileAGamePlays) {
    const auto dir = ScratchFolder();
    Clock clock;
    server::BackendOptions options;
    options.DatabaseFile = (dir / "valskarn.db").string();
    options.Now = clock.Wall();
    {
        // Lives only in this block, so that the backend opened at the end has nothing but the
        // database file to learn the removals from.
        auto backend = testing::MakeBareBackend(options);
        auto& b = *backend;
        SetRoom(b, "PLAYING", RoomBuilder(5).Build());
        SetRoom(b, "LOBBY", RoomBuilder(5).Lobby().Build());
        SetRoom(b, "OVER",
                RoomBuilder(5)
                    .Played(1, true)
                    .Played(2, true)
                    .Played(3, true)
                    .CurrentRound(3)
                    .MerlinPick("u1", true)
                    .Build());
        SetRoom(b, "STALLED", RoomBuilder(5).CurrentRound(2).Build());
        Occupy(b, "PLAYING", "u0");
        Occupy(b, "LOBBY", "u0");
        Occupy(b, "OVER", "u2");
        Occupy(b, "STALLED", "");
        Occupy(b, "ORPHAN", "");

        server::RoomRetention retention(b, {.Finished = 1h, .Abandoned = 24h});
        std::int32_t round = 1;
        // Every step a move is made at PLAYING, then the rooms are looked over.
        const auto step = [&](std::chrono::seconds by) {
            clock.Advance(by);
            b.Documents().Modify("room", "PLAYING", [&](const server::DocumentState&) {
                server::DocumentWrite move;
                move.Collection = "room";
                move.Id = "PLAYING";
                move.Action = server::DocumentWrite::Kind::Update;
                // The value goes 1, 2, 3, 0, 1 and so on. Neighbouring values differ, so each step
                // really changes the document.
                move.Fields.push_back(
                    {{"GamePlay", "GameRounds", "1", "SkipCount"}, value(round++ % 4), false, 0});
                return std::vector{move};
            });
            return retention.Sweep();
        };

        auto swept = step(0s);
        EXPECT_TRUE(swept.Finished.empty() && swept.Abandoned.empty());
        swept = step(59min);
        EXPECT_TRUE(swept.Finished.empty() && swept.Abandoned.empty());
        // At 1:01 OVER is past its hour and goes although u2 is still online: presence does not
        // keep a finished room.
        swept = step(2min);
        EXPECT_EQ(swept.Finished, std::vector<std::string>{"OVER"});
        EXPECT_TRUE(swept.Abandoned.empty());
        EXPECT_TRUE(Gone(b, "OVER"));

        // A change restarts a room's time from the sweep that sees it: STALLED is written to a
        // little before its day is up.
        step(22h);
        SetRoom(b, "STALLED", RoomBuilder(5).CurrentRound(3).Build());
        EXPECT_TRUE(step(0s).Abandoned.empty());
        // The clock now reads 24:01, a day after the first sweep saw ORPHAN. STALLED was seen
        // changed at 23:01, so it stays at 46:01 with 23 hours behind it and goes at 47:01 with
        // 24.
        swept = step(1h);
        EXPECT_EQ(swept.Abandoned, std::vector<std::string>{"ORPHAN"});
        EXPECT_TRUE(Gone(b, "ORPHAN"));
        swept = step(22h);
        EXPECT_TRUE(swept.Abandoned.empty());
        swept = step(1h);
        EXPECT_EQ(swept.Abandoned, std::vector<std::string>{"STALLED"});
        EXPECT_TRUE(Gone(b, "STALLED"));

        for (const auto* id : {"PLAYING", "LOBBY"}) {
            EXPECT_TRUE(b.Documents().Get("room", id).Exists) << id;
            EXPECT_FALSE(b.Tree().Get(std::string("chat/room/") + id).is_null()) << id;
        }
        // OVER is the one finished room; ORPHAN and STALLED are the two abandoned. LOBBY is not
        // counted yet, as it goes only further down.
        const auto metrics = b.Metrics().Render({});
        EXPECT_NE(metrics.find("valskarn_rooms_removed_total{why=\"finished\"} 1"),
                  std::string::npos)
            << metrics;
        EXPECT_NE(metrics.find("valskarn_rooms_removed_total{why=\"abandoned\"} 2"),
                  std::string::npos);

        // The last player leaves LOBBY: it counts a day from then, not from its last change.
        b.Tree().Remove("room/LOBBY/players");
        // The player left at 47:01 and this sweep, at 48:01, is the first to find LOBBY empty. The
        // day still runs from 47:01, so the sweep at 71:01 removes it.
        swept = step(1h);
        EXPECT_TRUE(swept.Abandoned.empty());
        swept = step(23h);
        EXPECT_EQ(swept.Abandoned, std::vector<std::string>{"LOBBY"});
    }
    // The removals are in the store, and the game that played is whole.
    auto reopened = testing::MakeBareBackend(options);
    for (const auto* id : {"OVER", "STALLED", "ORPHAN", "LOBBY"}) {
        EXPECT_TRUE(Gone(*reopened, id)) << id;
    }
    EXPECT_TRUE(reopened->Documents().Get("room", "PLAYING").Exists);
    EXPECT_EQ(reopened->Tree().Get("room/PLAYING/players/u0/online"), true);
    fs::remove_all(dir);
}

class RoomDeleteTest : public ::testing::Test {
protected:
    std::unique_ptr<testing::SessionClient> Connect() {
        return std::make_unique<testing::SessionClient>(backend);
    }
    static std::string CodeOf(const value& response) {
        return testing::SessionClient::CodeOf(response);
    }

    fs::path dir = ScratchFolder();
    // Runs as the fixture is built and reads dir, which must therefore stay declared above it. The
    // unnamed stream closes at the end of its statement, so the token is in the file before the
    // backend is made.
    std::shared_ptr<server::Backend> backend = [this] {
        std::ofstream(dir / "operators") << "operators-token-of-the-delete-test\n";
        server::BackendOptions options;
        options.OperatorsFile = (dir / "operators").string();
        return testing::MakeBareBackend(options);
    }();
    ~RoomDeleteTest() override { fs::remove_all(dir); }
};

TEST_F(RoomDeleteTest, OnlyOperatorsRemoveARoomAndItsListenersSeeItGo) {
    SetRoom(*backend, "DOOMED", RoomBuilder(5).Lobby().Build());
    Occupy(*backend, "DOOMED", "u0");
    auto player = Connect();
    player->Request("auth.signIn", {{"credential", "installation-credential-of-a-player"}});
    player->Request("doc.listen", {{"sub", 1}, {"collection", "room"}, {"id", "DOOMED"}});
    EXPECT_EQ(CodeOf(player->Request("admin.roomDelete", {{"roomId", "DOOMED"}})),
              "permission-denied");
    EXPECT_TRUE(backend->Documents().Get("room", "DOOMED").Exists);

    auto operators = Connect();
    operators->Request("auth.operator", {{"credential", "operators-token-of-the-delete-test"}});
    // Drops the replies and the first snapshot, so that whatever is found below was sent because
    // of the removal.
    player->Sent().clear();
    EXPECT_EQ(operators->Request("admin.roomDelete", {{"roomId", "DOOMED"}}).at("result"),
              (object{{"removed", true}}));
    EXPECT_TRUE(Gone(*backend, "DOOMED"));
    ASSERT_FALSE(player->Sent().empty());
    const auto snapshot = boost::json::parse(player->Sent().back());
    EXPECT_EQ(snapshot.at("event"), "doc.snapshot") << snapshot;
    EXPECT_EQ(snapshot.at("snapshot").at("exists"), false) << snapshot;

    // Removing a room that is already gone is no error; the answer only says that nothing was
    // removed.
    EXPECT_EQ(operators->Request("admin.roomDelete", {{"roomId", "DOOMED"}}).at("result"),
              (object{{"removed", false}}));
    // An id is never a path: nothing beside the room can be reached through it.
    backend->Tree().Set("room/A/public", true);
    // Joined to the room path, this id would name the very value set above, which must outlast the
    // refused request.
    EXPECT_EQ(CodeOf(operators->Request("admin.roomDelete", {{"roomId", "A/public"}})),
              "bad-request");
    EXPECT_EQ(backend->Tree().Get("room/A/public"), true);
}

}  // namespace
}  // namespace valskarn
