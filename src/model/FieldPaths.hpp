#pragma once
// Dotted field paths of the room document. Round keys are plain decimal ("2", never "02").

#include <cstdint>
#include <string>
#include <string_view>

namespace valskarn::model::paths {

inline constexpr std::string_view RoomCollection = "room";
inline constexpr std::string_view Players = "Players";
inline constexpr std::string_view RoomOwner = "RoomOwner";
inline constexpr std::string_view InGame = "InGame";
inline constexpr std::string_view Characters = "GamePlay.Characters";
inline constexpr std::string_view CurrentRound = "GamePlay.CurrentRound";
inline constexpr std::string_view MerlinId = "GamePlay.MerlinId";
inline constexpr std::string_view MerlinSelected = "GamePlay.MerlinSelected";
inline constexpr std::string_view OptionsPublic = "Options.Public";
inline constexpr std::string_view CreatedAt = "CreatedAt";

// The key of round `round` in GameRounds: "1" to "5".
std::string RoundKey(std::int32_t round);
// "GamePlay.GameRounds." + round + "." + field, e.g. RoundField(2, "SelectedPlayers").
std::string RoundField(std::int32_t round, std::string_view field);
std::string SelectedPlayers(std::int32_t round);
std::string SelectFinished(std::int32_t round);
std::string AcceptOrReject(std::int32_t round);
std::string PassFail(std::int32_t round);
std::string SkipCount(std::int32_t round);

}  // namespace valskarn::model::paths
