#pragma once
// One game at a room that a host bot owns, filled by a table of bots: the host plays its own
// seat and the owner's automatic moves, starts the game once every other seat is ready, and
// plays until the game is over (or the table gives up, or the time runs out). Header only: the
// bot tests link the bots, not the rest of the test support.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "bots/BotPlayer.hpp"
#include "model/Phase.hpp"
#include "tools/bot/Table.hpp"

namespace valskarn::testing {

struct HostedGame {
    // The host's StartGame call; invalid when the seats never all got ready.
    Task<platform::Value> Start;
    bool TableFinished = false;
    std::string TableFailure;
};

// `host` has created the room and started playing; `table` joins that room. `seats`: the host's
// and the table's players together.
inline HostedGame PlayHostedGame(bot::BotPlayer& host, bot::Table& table, std::size_t seats,
                                 std::chrono::seconds timeout) {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    // The table plays on a thread of its own; its result is read only through the future.
    auto bots = std::async(std::launch::async, [&] { return table.Run(stop); });
    const auto botsDone = [&] {
        return bots.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    HostedGame game;
    const auto deadline = Clock::now() + timeout;
    while (!botsDone() && Clock::now() < deadline) {
        host.Pump(Clock::now());
        const auto& room = host.LastRoom();
        if (!game.Start.IsValid() && room && room->Players && room->Players->size() == seats &&
            std::all_of(room->Players->begin() + 1, room->Players->end(),
                        [](const auto& p) { return p.IsReady; })) {
            game.Start = host.StartGame();
        }
        if (game.Start.IsValid() && game.Start.IsCompleted() && room && room->InGame &&
            (model::getGameRoundStatus(*room) == model::GameRoundStatus::GOOD_TEAM_WINS ||
             model::getGameRoundStatus(*room) == model::GameRoundStatus::BAD_TEAM_WINS)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = Clock::now() >= deadline;
    game.TableFinished = bots.get();
    game.TableFailure = table.Failure();
    return game;
}

}  // namespace valskarn::testing
