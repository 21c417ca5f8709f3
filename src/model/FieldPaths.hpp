#pragma once
// Dotted field paths of the room document. Round keys are plain decimal ("2", never "02").

#include <cstdint>
#include <string>
#include <string_view>

// The keys of the room document and of its records, each named once.
namespace valskarn::model::fields {

// The room.
inline constexpr std::string_view RoomId = "RoomId";
inline constexpr std::string_view RoomOwner = "RoomOwner";
inline constexpr std::string_view Players = "Players";
inline constexpr std::string_view GamePlay = "GamePlay";
inline constexpr std::string_view InGame = "InGame";
inline constexpr std::string_view CreatedAt = "CreatedAt";
inline constexpr std::string_view Version = "Version";
inline constexpr std::string_view Options = "Options";
inline constexpr std::string_view Public = "Public";  // in Options
inline constexpr std::string_view GraceSeconds = "GraceSeconds";  // in Options
inline constexpr std::string_view TurnSeconds = "TurnSeconds";    // in Options
// A player entry.
inline constexpr std::string_view Name = "Name";
inline constexpr std::string_view UserId = "UserId";
inline constexpr std::string_view Online = "Online";
inline constexpr std::string_view IsReady = "IsReady";
inline constexpr std::string_view SitIn = "SitIn";
inline constexpr std::string_view SitInHunts = "SitInHunts";
// A Characters entry (with UserId).
inline constexpr std::string_view Character = "Character";
inline constexpr std::string_view IsTurn = "IsTurn";
// GamePlay.
inline constexpr std::string_view GameStarted = "GameStarted";
inline constexpr std::string_view AnnonRejects = "AnnonRejects";
inline constexpr std::string_view PassRoundCount = "PassRoundCount";
inline constexpr std::string_view FailRoundCount = "FailRoundCount";
inline constexpr std::string_view Characters = "Characters";
inline constexpr std::string_view SkipCount = "SkipCount";  // also a round's
inline constexpr std::string_view GameRounds = "GameRounds";
inline constexpr std::string_view CurrentRound = "CurrentRound";
inline constexpr std::string_view MerlinId = "MerlinId";
inline constexpr std::string_view MerlinSelected = "MerlinSelected";
inline constexpr std::string_view Record = "Record";
// A round.
inline constexpr std::string_view SelectedPlayers = "SelectedPlayers";
inline constexpr std::string_view SelectFinished = "SelectFinished";
inline constexpr std::string_view AcceptOrReject = "AcceptOrReject";
inline constexpr std::string_view PassFail = "PassFail";

}  // namespace valskarn::model::fields

namespace valskarn::model::paths {

inline constexpr std::string_view RoomCollection = "room";
inline constexpr std::string_view Players = "Players";
inline constexpr std::string_view RoomOwner = "RoomOwner";
inline constexpr std::string_view InGame = "InGame";
inline constexpr std::string_view Characters = "GamePlay.Characters";
inline constexpr std::string_view CurrentRound = "GamePlay.CurrentRound";
inline constexpr std::string_view MerlinId = "GamePlay.MerlinId";
inline constexpr std::string_view MerlinSelected = "GamePlay.MerlinSelected";
inline constexpr std::string_view Record = "GamePlay.Record";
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
