#pragma once
// The fixed rules that depend on the table size n (the length of Players).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model/Room.hpp"

namespace valskarn::model {

// A game seats 5 to 10 players and lasts at most 5 rounds.
inline constexpr std::int32_t MinPlayersPerGame = 5;
inline constexpr std::int32_t MaxPlayersPerGame = 10;
inline constexpr std::int32_t RoundsPerGame = 5;

// Display names, room ids and chat messages, in UTF-16 code units as the app counts them.
inline constexpr std::size_t MinDisplayNameLength = 3;
inline constexpr std::size_t MaxDisplayNameLength = 8;
inline constexpr std::size_t RoomIdLength = 6;
inline constexpr std::size_t MaxChatMessageLength = 160;

// Length of UTF-8 text in UTF-16 code units (two for a character beyond the basic plane); none
// for text that is not valid UTF-8.
std::optional<std::size_t> Utf16Length(std::string_view utf8);
// Valid UTF-8 of MinDisplayNameLength to MaxDisplayNameLength units.
bool IsDisplayName(std::string_view name);

// A bot's display name: the gear mark followed by 2 to 7 ASCII letters ("⚙Astrid"). The write
// rules keep the mark from people's names, so a seat whose name has this form holds a bot.
inline constexpr std::string_view BotNameMark = "\u2699";
bool IsBotName(std::string_view name);
// Whether a name starts with the bot mark, well formed or not.
bool HasBotMark(std::string_view name);

// Team size of round 1..5 at a table of `total`; 0 for a table size outside 5..10.
std::int32_t getMaxPlayerRound(std::int32_t total, std::int32_t round);
// Fail votes that fail round `round` at a table of `total`: 2 in round 4 from 7 players on, else 1.
std::int32_t FailsNeeded(std::int32_t total, std::int32_t round);

struct SideCounts {
    std::int32_t Good = 0;
    std::int32_t Evil = 0;
    bool operator==(const SideCounts&) const = default;
};
// Good and evil counts for n in 5..10, none otherwise.
std::optional<SideCounts> GetSideCounts(std::int32_t total);

// The roles dealt at a table of `total` (exactly `total` roles), good roles first; empty outside
// 5..10.
std::vector<GameCharacter> RolesInPlay(std::int32_t total);

bool IsGood(GameCharacter character);
bool IsGood(std::int32_t character);

// The role's name as written in code and logs, e.g. "Servent1"; "unknown" for other values.
std::string_view CharacterName(GameCharacter character);

// What the round board shows for a table: the team size of each round and the side counts.
struct QuestBoard {
    std::array<std::int32_t, 5> TeamSizes{};
    SideCounts Sides;
};
// None for a table size outside 5..10 (the board is then left untouched).
std::optional<QuestBoard> GetQuestBoard(std::int32_t total);

}  // namespace valskarn::model
