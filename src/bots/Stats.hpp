#pragma once
// What a run of bots counts: games and how they ended, moves and how long each took to show
// up in a snapshot, errors.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "model/Room.hpp"

namespace valskarn::bot {

enum class Ending { MerlinSurvived, MerlinNamed, ThreeFailedBattles, FiveRejectedTeams };
std::string_view EndingName(Ending ending);
bool GoodWins(Ending ending);
// How a finished game ended; the room's phase must be a win for either side.
Ending EndingOf(const model::Room& room);

struct Stats {
    std::int64_t GamesPlayed = 0;
    std::map<Ending, std::int64_t> Endings;
    std::int64_t Moves = 0;   // a player's turn: a pick, a vote, an automatic move, the guess
    std::int64_t Writes = 0;  // the service calls those moves made
    std::vector<double> LatencyMs;
    std::int64_t Errors = 0;
    std::vector<std::string> ErrorSamples;  // the first few, for the summary

    void AddError(std::string text);
    void Merge(const Stats& other);
    std::int64_t GoodWinsCount() const;
    std::int64_t EvilWinsCount() const;
};

// The value below which `fraction` of the samples lie (nearest rank); 0 without samples.
double Percentile(std::vector<double> samples, double fraction);

struct RunFigures {
    std::chrono::duration<double> Elapsed{};
    std::int32_t Tables = 0;
    std::int32_t Players = 0;
    std::int64_t FailedTables = 0;
    // Peak resident memory of the server in kB, when its process is known.
    std::optional<std::int64_t> ServerPeakKb;
};

void PrintSummary(std::ostream& out, const Stats& stats, const RunFigures& figures);

}  // namespace valskarn::bot
