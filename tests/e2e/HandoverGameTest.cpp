// A bot table at a server over WebSocket whose owner's client is killed mid-game: the table
// plays on with the server's moves alone, the owner role passes to the next present player once
// the grace period is over, and the old owner, back, plays its seat as a member.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bots/BotPlayer.hpp"
#include "model/FieldPaths.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"
#include "server/Backend.hpp"
#include "support/TestWorld.hpp"
#include "tools/bot/Table.hpp"

namespace valskarn::bot {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

model::Room Stored(server::Backend& backend, const std::string& id) {
    return model::RoomFromJson(boost::json::value(backend.Documents().Get("room", id).Data));
}

bool Over(const model::Room& room) {
    const auto status = model::getGameRoundStatus(room);
    return room.InGame && (status == model::GameRoundStatus::GOOD_TEAM_WINS ||
                           status == model::GameRoundStatus::BAD_TEAM_WINS);
}

// Pumps `bot` until `done` or the deadline.
bool PumpUntil(BotPlayer& bot, Clock::time_point deadline, const std::function<bool()>& done) {
    while (Clock::now() < deadline) {
        bot.Pump(Clock::now());
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(HandoverGame, TheOwnersClientKilledMidGameTheTablePlaysOnAndTheRolePasses) {
    testing::TestWorld world(testing::Transport::WebSocket);
    auto& backend = world.Backend();
    const auto connector = world.Connector();
    auto policy = MakeSensiblePolicy();
    Stats hostStats;
    auto host =
        std::make_shared<BotPlayer>(BotSettings{"host", "HOST", 1}, connector, *policy, hostStats);
    auto created = host->CreateRoom();
    ASSERT_TRUE(created.WaitFor(10s));
    ASSERT_TRUE(created.IsSucceeded());
    const auto roomId = host->RoomId();
    const auto hostId = host->UserId();
    const auto credential = host->Credential();
    // The shortest grace a room may have, so that the test waits little.
    backend.Documents().Modify("room", roomId, [&](const server::DocumentState&) {
        server::DocumentWrite write;
        write.Action = server::DocumentWrite::Kind::Update;
        write.Collection = "room";
        write.Id = roomId;
        write.Fields.push_back({server::ParseFieldPath("Options.GraceSeconds"), 10});
        return std::vector<server::DocumentWrite>{write};
    });
    host->StartPlaying();

    TableSettings settings;
    settings.Players = 5;
    settings.Games = 1;
    settings.JoinRoom = roomId;
    settings.GameTimeout = 90s;
    Table table(settings, connector);
    std::atomic<bool> stop{false};
    auto bots = std::async(std::launch::async, [&] { return table.Run(stop); });

    const auto deadline = Clock::now() + 90s;
    Task<platform::Value> start;
    ASSERT_TRUE(PumpUntil(*host, deadline, [&] {
        const auto& room = host->LastRoom();
        if (!start.IsValid() && room && room->Players && room->Players->size() == 6 &&
            std::all_of(room->Players->begin() + 1, room->Players->end(),
                        [](const auto& p) { return p.IsReady; })) {
            start = host->StartGame();
        }
        return room && room->InGame;
    }));
    // Killed: its connection ends, and the server alone sees it go.
    host->Shutdown();
    host.reset();

    const auto handed = [&] { return Stored(backend, roomId).RoomOwner->UserId != hostId; };
    while (!handed() && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(handed()) << "the owner role stays with a client gone for good";
    auto room = Stored(backend, roomId);
    EXPECT_EQ(*room.RoomOwner, (*room.Players)[1]) << "the next seat, present, takes it";

    // The same installation comes back and plays its seat to the end, as a member.
    Stats backStats;
    BotSettings again{"host-again", "HOST", 2};
    again.Credential = credential;
    auto back = std::make_shared<BotPlayer>(again, connector, *policy, backStats);
    auto rejoined = back->JoinRoom(roomId);
    ASSERT_TRUE(rejoined.WaitFor(10s));
    ASSERT_EQ(rejoined.Result(), model::RoomJoinStatus::EXISITING_PLAYER);
    ASSERT_EQ(back->UserId(), hostId);
    back->StartPlaying();
    const auto botsDone = [&] { return bots.wait_for(0s) == std::future_status::ready; };
    PumpUntil(*back, deadline, [&] { return botsDone() || Over(Stored(backend, roomId)); });
    stop = !botsDone() && Clock::now() >= deadline;
    EXPECT_TRUE(bots.get()) << table.Failure();
    back->Shutdown();

    room = Stored(backend, roomId);
    EXPECT_TRUE(Over(room));
    EXPECT_NE(room.RoomOwner->UserId, hostId) << "the old owner, back, is a member";
    EXPECT_EQ(table.Figures().Errors, 0);
    EXPECT_EQ(backStats.Errors, 0);
}

}  // namespace
}  // namespace valskarn::bot
