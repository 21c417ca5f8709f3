/*
 * Turns finished games and timing samples into figures and prints them. EndingOf reads a finished
 * room and classifies it, and GoodWins maps that class to a side, which both the win counts and
 * the summary rely on. Stats objects can be filled separately and then merged, because they keep
 * raw latency samples and work out percentiles only when printing.
 */
#include "bots/Stats.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <stdexcept>

#include "model/Phase.hpp"

namespace valskarn::bot {

namespace {
constexpr std::size_t kErrorSamples = 5;
}

// The switch has no default, so a compiler can warn when a new enumerator lacks a text; the last
// return covers values outside the enum.
std::string_view EndingName(Ending ending) {
    switch (ending) {
        case Ending::MerlinSurvived:
            return "three battles won, Merlin not found";
        case Ending::MerlinNamed:
            return "the Assassin named Merlin";
        case Ending::ThreeFailedBattles:
            return "three battles failed";
        case Ending::FiveRejectedTeams:
            return "five teams rejected in one battle";
    }
    return "unknown";
}

bool GoodWins(Ending ending) {
    return ending == Ending::MerlinSurvived;
}

Ending EndingOf(const model::Room& room) {
    const auto phase = model::getGameRoundStatus(room);
    if (phase == model::GameRoundStatus::GOOD_TEAM_WINS) {
        return Ending::MerlinSurvived;
    }
    if (phase != model::GameRoundStatus::BAD_TEAM_WINS) {
        throw std::logic_error("The game is not over");
    }
    const auto& play = *room.GamePlay;
    // Rejections are checked first, as they end the game whatever the quests brought. SkipCount
    // belongs to the current round alone: 4 still plays on, 5 ends it.
    if (model::GetRound(room, play.CurrentRound).SkipCount > 4) {
        return Ending::FiveRejectedTeams;
    }
    // Evil won although good passed three quests, so the guess must have hit Merlin.
    if (play.MerlinSelected && model::getGoodTeamPassCount(room) >= 3) {
        return Ending::MerlinNamed;
    }
    return Ending::ThreeFailedBattles;
}

// Each error is counted, but only the first five texts are kept, so a failing run cannot fill
// memory with messages.
void Stats::AddError(std::string text) {
    ++Errors;
    if (ErrorSamples.size() < kErrorSamples) {
        ErrorSamples.push_back(std::move(text));
    }
}

void Stats::Merge(const Stats& other) {
    GamesPlayed += other.GamesPlayed;
    for (const auto& [ending, count] : other.Endings) {
        Endings[ending] += count;
    }
    Moves += other.Moves;
    Writes += other.Writes;
    // Samples are joined unreduced because the percentile of a whole run cannot be derived from
    // the percentiles of its parts.
    LatencyMs.insert(LatencyMs.end(), other.LatencyMs.begin(), other.LatencyMs.end());
    Errors += other.Errors;
    for (const auto& sample : other.ErrorSamples) {
        if (ErrorSamples.size() < kErrorSamples) {
            ErrorSamples.push_back(sample);
        }
    }
}

std::int64_t Stats::GoodWinsCount() const {
    std::int64_t total = 0;
    for (const auto& [ending, count] : Endings) {
        total += GoodWins(ending) ? count : 0;
    }
    return total;
}

std::int64_t Stats::EvilWinsCount() const {
    // Evil wins are what is left over, so GamesPlayed and Endings have to be raised together for
    // the two sides to add up.
    return GamesPlayed - GoodWinsCount();
}

// The samples come by value because nth_element reorders them. With 5 samples and fraction 0.5 the
// rank is ceil(2.5) = 3, so index 2, the middle value, is returned. The clamp lifts rank 0 to 1,
// and the empty check must come first because clamp needs a lower bound no greater than the upper.
double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
    const auto index = std::clamp<std::size_t>(rank, 1, samples.size()) - 1;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index),
                     samples.end());
    return samples[index];
}

void PrintSummary(std::ostream& out, const Stats& stats, const RunFigures& figures) {
    const double seconds = figures.Elapsed.count();
    const double minutes = seconds / 60.0;
    out << std::fixed << std::setprecision(1);
    out << "== Summary: " << figures.Tables << " table(s) of " << figures.Players << " bots, "
        << seconds << " s ==\n";
    out << "games played:     " << stats.GamesPlayed << "\n";
    out << "wins:             good " << stats.GoodWinsCount() << ", evil " << stats.EvilWinsCount()
        << "\n";
    for (const auto& [ending, count] : stats.Endings) {
        out << "  " << (GoodWins(ending) ? "good: " : "evil: ") << EndingName(ending) << ": "
            << count << "\n";
    }
    out << "moves made:       " << stats.Moves << " (" << stats.Writes << " writes)\n";
    out << std::setprecision(2);
    out << "move latency:     median " << Percentile(stats.LatencyMs, 0.5) << " ms, p99 "
        << Percentile(stats.LatencyMs, 0.99) << " ms\n";
    // The rates divide by the elapsed time, so a run of zero length prints no throughput line.
    if (seconds > 0) {
        out << std::setprecision(1);
        out << "throughput:       " << (minutes > 0 ? stats.GamesPlayed / minutes : 0)
            << " games/min, " << stats.Moves / seconds << " moves/s, " << stats.Writes / seconds
            << " writes/s\n";
    }
    if (figures.ServerPeakKb) {
        out << "server peak RSS:  " << *figures.ServerPeakKb / 1024.0 << " MiB (VmHWM)\n";
    }
    out << "errors:           " << stats.Errors;
    if (figures.FailedTables > 0) {
        out << ", tables not finished: " << figures.FailedTables;
    }
    out << "\n";
    for (const auto& sample : stats.ErrorSamples) {
        out << "  " << sample << "\n";
    }
}

}  // namespace valskarn::bot
