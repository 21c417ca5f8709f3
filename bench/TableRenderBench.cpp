// How long the table screen takes to draw one snapshot of a 10-player game without a window:
// conversion, phase, reveal, seats, round board and skip track. Prints the median and the 99th
// percentile over many renders; the goal is under 0.5 ms.
//
//   table_render_bench [renders]

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/PrefsStore.hpp"
#include "app/device/AppDevice.hpp"
#include "engine/Headless.hpp"
#include "model/FieldPaths.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"
#include "platform/CloudApp.hpp"
#include "rooms/RoomOperation.hpp"
#include "table/RealTimeGamePlayManager.hpp"
#include "table/TableFlow.hpp"

namespace {

using namespace valskarn;
using Clock = std::chrono::steady_clock;

// Round 3 of a game of ten: a passed and a failed round behind it, one team rejected, the
// current team confirmed and half of the table has voted. `local` plays the Percival seat.
model::Room TenPlayerGame(const std::string& roomId, const std::string& local) {
    // Seat 1 takes the caller's own user id and the others get "user0", "user2" and so on. Any id
    // written out by hand further down has to follow that pattern, or it would name nobody at the
    // table.
    model::Room room;
    room.RoomId = roomId;
    // Players is an optional, so it must hold a list before the loop pushes into it through the
    // arrow.
    room.Players.emplace();
    auto& game = room.GamePlay.emplace();
    const auto roles = model::RolesInPlay(10);
    for (int i = 0; i < 10; ++i) {
        const std::string id = i == 1 ? local : "user" + std::to_string(i);
        room.Players->push_back({"NAME" + std::to_string(i), id, true, true});
        game.Characters.push_back(
            {id, static_cast<std::int32_t>(roles[static_cast<std::size_t>(i)]), i == 3});
    }
    // A copy of seat 0, so it can only be taken once the seats are filled.
    room.RoomOwner = room.Players->front();
    room.InGame = true;
    game.CurrentRound = 3;
    const auto vote = [](const std::string& id, bool value) { return model::MakeVote(id, value); };
    // All five rounds get an entry. Rounds 4 and 5 match neither branch and are stored as a
    // default GameRound.
    for (int round = 1; round <= 5; ++round) {
        model::GameRound g;
        if (round < 3) {
            const auto size = model::getMaxPlayerRound(10, round);
            g.SelectedPlayers.emplace();
            g.AcceptOrReject.emplace();
            g.PassFail.emplace();
            g.SelectFinished = true;
            for (int i = 0; i < 10; ++i) {
                g.AcceptOrReject->push_back(
                    vote((*room.Players)[static_cast<std::size_t>(i)].UserId, true));
            }
            for (int i = 0; i < size; ++i) {
                const auto& id = (*room.Players)[static_cast<std::size_t>(i)].UserId;
                g.SelectedPlayers->push_back(id);
                // Round 1 gets only true votes. In round 2 the first team member (i = 0) votes
                // false, and that one vote is what makes it the failed round.
                g.PassFail->push_back(vote(id, round == 1 || i > 0));
            }
        } else if (round == 3) {
            g.SkipCount = 1;
            g.SelectFinished = true;
            g.SelectedPlayers = std::vector<std::string>{"user3", local, "user6", "user8"};
            // Voting is still open: two votes for, one against, and no entry for the other seven
            // seats.
            g.AcceptOrReject =
                model::VoteList{vote("user3", true), vote("user0", true), vote("user5", false)};
        }
        game.GameRounds[model::paths::RoundKey(round)] = g;
    }
    return room;
}

// Runs the device's main thread until the task is done, for ten seconds at most. The result is
// read only after completion. A timeout ends the process through std::exit, which skips the
// destructors in main.
template <class T>
T Await(DeviceContext& device, Task<T> task) {
    if (!device.MainThread().RunUntilComplete(task, std::chrono::seconds(10))) {
        std::fprintf(stderr, "table_render_bench: a set-up step did not complete\n");
        std::exit(1);
    }
    return task.Result();
}

}  // namespace

int main(int argc, char** argv) {
    // At least 100 renders, also when the argument is not a number and atoi gives 0, so the
    // percentile indexes below have samples to point at.
    const int renders = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    const auto prefsDir = std::filesystem::temp_directory_path() / "valskarn-table-bench";
    // Clears what a run that stopped early left behind, since the early exits below do not reach
    // the clean-up at the end.
    std::filesystem::remove_all(prefsDir);

    auto log = std::make_shared<MemoryLogSink>();
    app::AppDevice phone({.Name = "bench",
                          .Log = log,
                          .PreferencesFile = prefsDir / "preferences.json",
                          .Cloud = app::CloudServices::Embedded});
    auto& device = phone.Device();
    DeviceContext::Scope onThisThread(device);
    phone.Prefs()->SetInt(app::PrefKeys::NewUser, 1);

    auto rooms = rooms::RoomOperation::Instance(device);
    // Waited for here because the snapshot below takes its room id and user id from this service.
    Await(device, rooms->CreateRoomAndStartAsync("BENCH", false));

    engine::HeadlessApp app(device);
    table::RegisterTableControllers(app.Controllers());
    app.Open(table::SceneName);
    auto* screen = app.GetEngine().FindController<table::RealTimeGamePlayManager>();
    if (screen == nullptr) {
        std::fprintf(stderr, "table_render_bench: the table screen did not open\n");
        return 1;
    }

    // Built once and handed straight to the screen, so neither making the game nor turning it into
    // JSON is part of the timing.
    platform::DocumentSnapshot snapshot;
    snapshot.Collection = "room";
    snapshot.Id = rooms->roomId();
    snapshot.Exists = true;
    snapshot.Version = 1;
    snapshot.Data = model::ToJson(TenPlayerGame(rooms->roomId(), rooms->userId())).as_object();

    // These renders are not timed, which keeps first-use costs out of the percentiles.
    for (int i = 0; i < 200; ++i) {  // warm-up
        screen->OnRoomSnapshot(snapshot);
    }
    // Stops the bench from reporting the time of a screen that ignored or refused the snapshot:
    // the room must be held, be in game, and have logged no error.
    if (!screen->room() || !screen->room()->InGame || !log->Lines(LogLevel::Error).empty()) {
        std::fprintf(stderr, "table_render_bench: the snapshot was not drawn\n");
        return 1;
    }
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(renders));
    for (int i = 0; i < renders; ++i) {
        const auto start = Clock::now();
        screen->OnRoomSnapshot(snapshot);
        // The clock is read before push_back runs, so storing the sample is not counted.
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    // Both indexes rely on the sort. With 20000 renders they are 10000 and 19800.
    const double median = micros[micros.size() / 2];
    const double p99 = micros[micros.size() * 99 / 100];
    std::printf(
        "table render of a 10-player snapshot, %d renders: median %.1f us, p99 %.1f us "
        "(goal < 500 us)\n",
        renders, median, p99);
    std::filesystem::remove_all(prefsDir);
    return 0;
}
