#pragma once
// Whole games between bots of one policy, played on room values in memory: the moves change the
// room as the server would, and every bot sees each state as a snapshot. For measuring how the
// sides fare against each other; a real table plays the same decisions through the services.

#include <cstdint>
#include <map>

#include "bots/Policy.hpp"
#include "bots/Stats.hpp"

namespace valskarn::bot {

// Plays one game at a table of `players` (5 to 10) and says how it ended. Roles and the first
// crown are dealt at random from `seed`, as are the bots' own choices.
Ending SimulateGame(std::int32_t players, Policy& policy, std::uint64_t seed);

struct WinRates {
    std::int64_t Games = 0;
    std::int64_t GoodWins = 0;
    std::map<Ending, std::int64_t> Endings;
    double GoodShare() const { return Games ? static_cast<double>(GoodWins) / Games : 0.0; }
};

// `games` games at a table of `players`, seeds from `seed` on.
WinRates SimulateGames(std::int32_t players, std::int32_t games, Policy& policy,
                       std::uint64_t seed);

}  // namespace valskarn::bot
