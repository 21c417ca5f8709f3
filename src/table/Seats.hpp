#pragma once
// The 16 seats of the table: which are shown for a table size, what each shows of its player
// (name, online dot, crown, team and named-as-seer markers, role picture) and the reveal of
// roles seen from the local player's seat.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/Element.hpp"
#include "model/Reveal.hpp"
#include "model/Room.hpp"

namespace valskarn::table {

// Tints the table uses, 8-bit RGBA.
namespace Tints {
inline constexpr engine::Color White{255, 255, 255, 255};
inline constexpr engine::Color Clear{255, 255, 255, 0};
inline constexpr engine::Color RedName{246, 29, 29, 255};
inline constexpr engine::Color YellowCell{248, 238, 41, 255};
inline constexpr engine::Color Dark{20, 20, 20, 255};
inline constexpr engine::Color Grey{140, 140, 140, 255};
}  // namespace Tints

// Picture names of the seats.
namespace SeatPictures {
inline constexpr const char* QuestionDefault = "spriteQuestionDefault";
inline constexpr const char* QuestionRed = "spriteQuestionRed";
inline constexpr const char* MorganaMerlin = "SpriteMorganaMerlin";
inline constexpr const char* Online = "statusOnline";
inline constexpr const char* Offline = "statusOffline";
}  // namespace SeatPictures

inline constexpr std::size_t SeatCount = 16;

// The copy of a Characters entry that a seat keeps between renders.
struct SeatRecord {
    std::string UserId;
    std::int32_t Character = 0;
    bool IsTurn = false;
};

struct Seat {
    engine::Element* Root = nullptr;  // the seat's own picture and click
    engine::Element* Selected = nullptr;
    engine::Element* Crown = nullptr;
    engine::Element* MerlinSelected = nullptr;
    engine::Element* Kick = nullptr;
    engine::Element* Avatar = nullptr;
    engine::Element* Name = nullptr;
    engine::Element* OnlineStatus = nullptr;
    engine::Element* BotBadge = nullptr;  // on a practice bot's seat, and one a sit-in plays
    engine::Element* Speaking = nullptr;  // the glow while the seat's player talks
    engine::Element* VoteMark = nullptr;  // how the seat voted on the last team
    SeatRecord CharacterPlayerMapScript;
    // Whether the bad-show animation has been given to the "Avatar".
    bool HasBadShow = false;
};

// The role picture of a role; none for a value outside the roles.
std::optional<std::string> getSprite(std::int32_t character);

// Sets a text's colour; texts are tinted through their colour.
void TintText(engine::Element& text, engine::Color color);

class SeatTable {
public:
    using SeatHandler = std::function<void(Seat&)>;

    // Finds player1..player16 and their parts in `root`, and binds each seat's click and its
    // "Kick" button to the handlers with the seat as argument.
    void initSelecteblePlayers(engine::Element& root, SeatHandler onSelect, SeatHandler onKick);

    std::array<Seat, SeatCount>& players() { return players_; }
    // Seat 1..16.
    Seat& At(std::int32_t seat) { return players_.at(static_cast<std::size_t>(seat - 1)); }
    // The seat of position `index` of Players at a table of `total`; none without one.
    Seat* SeatAtIndex(std::int32_t index, std::int32_t total);
    // The seat of `userId` in `room`'s Players; none when the user has no seat.
    Seat* SeatOfUser(const model::Room& room, const std::string& userId);

    // Shows exactly the seats used at a table of `number` (1..10); other sizes change nothing.
    void LayoutChange(std::int32_t number);
    // Names and user ids from Players onto their seats.
    void WritePlayers(const std::vector<model::Player>& players);
    // The lobby look, every frame: no roles, markers or crowns, the default picture.
    void LobbyReset();
    // The evil side shown to all: red picture and the bad-show animation on the "Avatar".
    void badFrameShow();
    // Takes the bad-show animation off every "Avatar".
    void RemoveBadShow();

    // One entry of the reveal pass: crown, role picture, and what the local player sees.
    void RevealPass(Seat& seat, const model::SeatReveal& reveal);
    void MarkEvil(Seat& seat);

    void ForEach(const std::function<void(Seat&)>& visit);

    // The speaking glow on the seats of `players` whose user id is in `speaking`, off elsewhere.
    void ShowSpeaking(const std::vector<model::Player>& players,
                      const std::set<std::string>& speaking);

private:
    std::array<Seat, SeatCount> players_{};
};

}  // namespace valskarn::table
