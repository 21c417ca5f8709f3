// Tables that keep going on a real backend: a dropped member's seat is played by the bot host
// until they return, a present player who never acts is moved on by the turn timer, and the
// grace period can be turned off. The looks over the games
// run on a clock the test moves, so that a minute of grace takes no time.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "bots/BotHost.hpp"
#include "bots/BotPlayer.hpp"
#include "model/FieldPaths.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"
#include "platform/CloudApp.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "protocol/Functions.hpp"
#include "protocol/Tree.hpp"
#include "server/Backend.hpp"
#include "server/SitIns.hpp"
#include "tools/bot/BotRun.hpp"

namespace valskarn::bot {
namespace {

using namespace std::chrono_literals;

class SitInTest : public ::testing::Test {
protected:
    std::shared_ptr<server::Backend> backend = server::Backend::InMemory();
    server::net::Log log{server::net::LogLevel::Warn, std::cerr};
    server::SitIns sitIns{*backend, log};
    std::shared_ptr<BotHost> host;
    std::unique_ptr<Policy> policy = MakeSensiblePolicy();
    Stats stats;
    std::vector<std::shared_ptr<BotPlayer>> bots;
    std::string roomId;
    // The sit-ins' clock.
    server::SitIns::Clock::time_point now = server::SitIns::Clock::now();

    void SetUp() override {
        host = std::make_shared<BotHost>(Connector(), BotHostSettings{0ms, 0ms, false, 7});
        auto functions = BotHost::FunctionsOf(host);
        sitIns.SetHost({std::move(functions.SitIn), std::move(functions.StandUp),
                        std::move(functions.Practice), std::move(functions.Dismiss)});
        backend->Functions().Register(std::string(protocol::fn::HostPracticeBots::Name),
                                      [this](const auto& arguments, const auto& caller) {
                                          return sitIns.HostPractice(arguments, caller);
                                      });
    }
    void TearDown() override {
        backend->Functions().Register(std::string(protocol::fn::HostPracticeBots::Name), nullptr);
    }

    std::shared_ptr<platform::client::Connector> Connector() {
        return std::make_shared<platform::client::InProcessConnector>(backend);
    }

    std::shared_ptr<BotPlayer> MakeBot(const std::string& name, std::string credential = {}) {
        BotSettings settings;
        settings.DeviceName = name;
        settings.PlayerName = name;
        settings.Seed = bots.size() + 11;
        settings.Credential = std::move(credential);
        return std::make_shared<BotPlayer>(settings, Connector(), *policy, stats);
    }

    void Pump() {
        for (const auto& bot : bots) {
            bot->Pump(Clock::now());
        }
    }

    template <class Done>
    bool PumpUntil(Done done, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() > deadline) {
                return false;
            }
            Pump();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    template <class T>
    T Await(Task<T> task) {
        EXPECT_TRUE(PumpUntil([&] { return task.IsCompleted(); }));
        return task.Result();
    }

    model::Room Stored() {
        const auto state = backend->Documents().Get("room", roomId);
        return model::RoomFromJson(boost::json::value(state.Data));
    }
    const model::Player& SeatOf(const model::Room& room, const std::string& userId) {
        static model::Player none;
        for (const auto& player : *room.Players) {
            if (player.UserId == userId) {
                return player;
            }
        }
        return none;
    }
    bool Over() {
        const auto status = model::getGameRoundStatus(Stored());
        return status == model::GameRoundStatus::GOOD_TEAM_WINS ||
               status == model::GameRoundStatus::BAD_TEAM_WINS;
    }

    // Five seated and ready, `options` written into the room as its creator would have; the
    // players in `idle` sit down but never play.
    void SeatFive(boost::json::object options = {}, std::set<std::size_t> idle = {}) {
        for (int i = 0; i < 5; ++i) {
            bots.push_back(MakeBot("Seat" + std::to_string(i)));
        }
        ASSERT_TRUE(Await(bots[0]->CreateRoom()).has_value());
        roomId = bots[0]->RoomId();
        if (!options.empty()) {
            backend->Documents().Modify("room", roomId, [&](const server::DocumentState& state) {
                auto data = state.Data;
                for (const auto& [key, value] : options) {
                    data[model::fields::Options].as_object()[key] = value;
                }
                return std::vector<server::DocumentWrite>{
                    {server::DocumentWrite::Kind::Set, "room", roomId, data, {}}};
            });
        }
        for (std::size_t i = 1; i < bots.size(); ++i) {
            ASSERT_EQ(Await(bots[i]->JoinRoom(roomId)), model::RoomJoinStatus::SUCCESS);
        }
        for (std::size_t i = 0; i < bots.size(); ++i) {
            if (!idle.contains(i)) {
                bots[i]->StartPlaying();
            }
        }
        // The idle ones are made ready by hand, as a person tapping "ready" and no more.
        for (const auto i : idle) {
            backend->Documents().Modify("room", roomId, [&](const server::DocumentState& state) {
                auto data = state.Data;
                auto& players = data[model::fields::Players].as_array();
                players[i].as_object()[model::fields::IsReady] = true;
                return std::vector<server::DocumentWrite>{
                    {server::DocumentWrite::Kind::Set, "room", roomId, data, {}}};
            });
        }
        ASSERT_TRUE(PumpUntil([&] {
            const auto room = Stored();
            return std::all_of(room.Players->begin() + 1, room.Players->end(),
                               [](const auto& p) { return p.IsReady; });
        }));
        Await(bots[0]->StartGame());
    }

    void Look(std::chrono::seconds later) {
        now += later;
        sitIns.Look(now);
    }
};

std::int32_t VotesBy(const model::Room& room, const std::string& userId) {
    std::int32_t count = 0;
    for (const auto& [key, round] : room.GamePlay->GameRounds) {
        for (const auto* list : {&round.AcceptOrReject, &round.PassFail}) {
            for (const auto& vote : list->value_or(model::VoteList{})) {
                count += static_cast<std::int32_t>(vote.contains(userId));
            }
        }
    }
    return count;
}

TEST_F(SitInTest, ADroppedMemberIsSatInForPastTheGraceAndGetsTheSeatBackOnReturn) {
    SeatFive();
    const auto dropped = bots[2];
    const auto userId = dropped->UserId();
    const auto credential = dropped->Credential();
    // Gone before their first vote: nobody else can move the table on for them.
    dropped->Shutdown();
    std::erase(bots, dropped);
    Look(0s);
    Look(59s);
    EXPECT_FALSE(SeatOf(Stored(), userId).SitIn) << "within the grace period the seat waits";
    EXPECT_EQ(host->Sitting(), 0u);

    Look(2s);
    ASSERT_TRUE(PumpUntil([&] { return SeatOf(Stored(), userId).SitIn.has_value(); }));
    const auto bot = *SeatOf(Stored(), userId).SitIn;
    EXPECT_NE(bot, userId);
    EXPECT_FALSE(SeatOf(Stored(), userId).SitInHunts);
    // The sit-in votes for the seat, in its player's name.
    ASSERT_TRUE(PumpUntil([&] { return VotesBy(Stored(), userId) >= 2 || Over(); }));

    // Back under their own credential: the seat is theirs at the next look.
    auto back = MakeBot("Seat2", credential);
    bots.push_back(back);
    ASSERT_EQ(Await(back->JoinRoom(roomId)), model::RoomJoinStatus::EXISITING_PLAYER);
    ASSERT_EQ(back->UserId(), userId);
    back->StartPlaying();
    Look(1s);
    EXPECT_FALSE(SeatOf(Stored(), userId).SitIn);
    ASSERT_TRUE(PumpUntil([&] { return host->Sitting() == 0; }));
    // The player plays the rest of the game.
    EXPECT_TRUE(PumpUntil([&] {
        Look(1s);
        return Over();
    }));
    EXPECT_FALSE(SeatOf(Stored(), userId).SitIn);
}

TEST_F(SitInTest, ATurnTimerMovesOnFromAPresentPlayerWhoNeverActs) {
    SeatFive({{std::string(model::fields::TurnSeconds), 30}}, {3});
    const auto idle = bots[3]->UserId();
    // The idle player stays connected: no grace sit-in, only a move at a time.
    EXPECT_TRUE(PumpUntil(
        [&] {
            Look(31s);
            const auto& seat = SeatOf(Stored(), idle);
            EXPECT_FALSE(seat.SitInHunts);
            // The hunt waits for its player, present or not: the Assassin's pick is theirs.
            const auto due = model::DueMoves(Stored(), idle);
            return Over() || (due.size() == 1 && due.front() == model::MoveKind::NameMerlin);
        },
        60s));
    // Only a bot can have voted in the idle player's name; the metrics tell it from a grace one.
    EXPECT_GT(VotesBy(Stored(), idle), 0);
    const auto figures = backend->Metrics().Render({});
    EXPECT_EQ(figures.find("valskarn_sit_ins_total{why=\"turn-timer\"} 0"), std::string::npos);
    EXPECT_NE(figures.find("valskarn_sit_ins_total{why=\"grace\"} 0"), std::string::npos);
}

TEST_F(SitInTest, WithTheGraceOffASeatIsNeverHandedOver) {
    // Grace off: a seat is never handed over, however long its player is gone.
    SeatFive({{std::string(model::fields::GraceSeconds), 0}});
    const auto dropped = bots[1];
    const auto userId = dropped->UserId();
    dropped->Shutdown();
    std::erase(bots, dropped);
    Look(0s);
    Look(3600s);
    Pump();
    EXPECT_FALSE(SeatOf(Stored(), userId).SitIn);
    EXPECT_EQ(host->Sitting(), 0u);
}

// A sit-in seated by another node that went down with its bot: once its player is back, and
// has been for a while, the seat is theirs again.
TEST_F(SitInTest, ASitInWhoseNodeIsGoneLeavesTheSeatOnceItsPlayerIsBack) {
    SeatFive();
    const auto userId = bots[2]->UserId();
    backend->Documents().Modify("room", roomId, [&](const server::DocumentState& state) {
        auto data = state.Data;
        auto& seat = data[model::fields::Players].as_array()[2].as_object();
        seat[model::fields::SitIn] = "bot-of-a-node-gone";
        seat[model::fields::SitInHunts] = false;
        return std::vector<server::DocumentWrite>{
            {server::DocumentWrite::Kind::Set, "room", roomId, data, {}}};
    });
    Look(0s);
    Look(29s);
    EXPECT_TRUE(SeatOf(Stored(), userId).SitIn);
    Look(2s);
    EXPECT_FALSE(SeatOf(Stored(), userId).SitIn);
    EXPECT_TRUE(PumpUntil([&] {
        Look(1s);
        return Over();
    }));
}

// The owner leaves a finished table of practice bots and comes back to it from the public list:
// the bots are the server's, so they are still seated, online and ready, and the next game
// plays to its end instead of waiting on a bot that went with the owner's phone.
TEST_F(SitInTest, PracticeBotsOutliveTheirOwnersVisitAndTheNextGamePlaysOn) {
    auto owner = MakeBot("Owner");
    bots.push_back(owner);
    ASSERT_TRUE(Await(owner->CreateRoom()).has_value());
    roomId = owner->RoomId();
    owner->StartPlaying();
    const auto credential = owner->Credential();
    const auto functions = platform::CloudApp::DefaultInstance(owner->Device())->Functions();
    Await(functions->CallAsync(std::string(protocol::fn::HostPracticeBots::Name),
                               protocol::fn::HostPracticeBots::Arguments{roomId, 4}.Encode()));
    const auto readyTable = [&] {
        const auto room = Stored();
        return room.Players->size() == 5 &&
               std::all_of(room.Players->begin() + 1, room.Players->end(),
                           [](const auto& p) { return p.IsReady && model::IsBotName(p.Name); });
    };
    ASSERT_TRUE(PumpUntil(readyTable));
    Await(owner->StartGame());
    ASSERT_TRUE(PumpUntil([&] { return Over(); }));

    owner->Shutdown();
    std::erase(bots, owner);
    auto back = MakeBot("Owner", credential);
    bots.push_back(back);
    ASSERT_EQ(Await(back->JoinRoom(roomId)), model::RoomJoinStatus::EXISITING_OWNER);
    back->StartPlaying();
    const auto online = [&](const std::string& userId) {
        return backend->Tree().Get(protocol::tree::PresenceFlag(roomId, userId)).is_bool();
    };
    const auto seated = Stored();
    for (const auto& player : *seated.Players) {
        EXPECT_TRUE(online(player.UserId)) << player.Name << " is shown offline";
    }
    Await(back->StopGame());
    ASSERT_TRUE(PumpUntil(readyTable));
    Await(back->StartGame());
    EXPECT_TRUE(PumpUntil([&] { return Over(); }));
    EXPECT_EQ(host->Practising(), 4u);

    // Left to its bots for good, the room does not keep them (and them it) for ever.
    back->Shutdown();
    std::erase(bots, back);
    Look(0s);
    Look(14min);
    EXPECT_EQ(host->Practising(), 4u);
    Look(2min);
    EXPECT_TRUE(PumpUntil([&] { return host->Practising() == 0; }));
}

TEST_F(SitInTest, OnlyTheOwnerSeatsPracticeBotsAndOnlyInFreeSeats) {
    SeatFive();
    const auto call = [&](BotPlayer& caller, std::int32_t count) {
        auto functions = platform::CloudApp::DefaultInstance(caller.Device())->Functions();
        auto task =
            functions->CallAsync(std::string(protocol::fn::HostPracticeBots::Name),
                                 protocol::fn::HostPracticeBots::Arguments{roomId, count}.Encode());
        EXPECT_TRUE(PumpUntil([&] { return task.IsCompleted(); }));
        try {
            task.Result();
            return std::string("seated");
        } catch (const protocol::ServiceError& error) {
            return std::string(error.what());
        }
    };
    EXPECT_NE(call(*bots[1], 1).find("owner"), std::string::npos);
    EXPECT_NE(call(*bots[0], 1).find("lobby"), std::string::npos);
    Await(bots[0]->StopGame());
    EXPECT_NE(call(*bots[0], 6).find("5 free seats"), std::string::npos);
    EXPECT_EQ(host->Practising(), 0u);
}

// The load runs' drops, in short: bots drop and come back at random during the games of several
// tables, and every game still ends, with no error from the bots that stayed.
TEST(BotRunDrops, EveryGameEndsWhileBotsDropAndComeBack) {
    RunSettings settings;
    settings.Tables = 6;
    settings.Games = 2;
    settings.Seed = 3;
    settings.DropsPerMinute = 90;
    settings.DropFor = 500ms;
    settings.Quiet = true;
    settings.GameTimeout = 60s;
    std::ostringstream out;
    std::atomic<bool> stop{false};
    const auto result = RunBots(settings, out, stop);
    ASSERT_TRUE(result.Ok()) << result.Failures.front();
    EXPECT_EQ(result.Totals.GamesPlayed, settings.Tables * settings.Games);
    EXPECT_EQ(result.Totals.Errors, 0)
        << (result.Totals.ErrorSamples.empty() ? "" : result.Totals.ErrorSamples.front());
    EXPECT_GT(result.Drops, 0);
}

}  // namespace
}  // namespace valskarn::bot
