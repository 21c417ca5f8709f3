/*
 * Ties the sixteen fixed seats to their elements and turns player data into what each seat shows.
 * initSelecteblePlayers has to run first, because the methods that paint seats use the required
 * element pointers without checking them. Positions in Players become seats through
 * model::getPlayerAtIndex, which needs the table size as well as the index, so both must come from
 * the same list. Each seat keeps a record between calls: WritePlayers fills its UserId, while
 * badFrameShow and RevealPass read its Character and IsTurn, which must be current by then.
 */
#include "table/Seats.hpp"

#include <stdexcept>

#include "model/Phase.hpp"
#include "model/Roles.hpp"
#include "model/Rules.hpp"

namespace valskarn::table {

namespace {

constexpr const char* BadShowFlag = "IsBadShow";

// Required parts go through here: a missing one throws at binding time, so the pointers stored
// from it are never null and later code can use them directly.
engine::Element& Part(engine::Element& seat, std::string_view name) {
    engine::Element* part = seat.FindChild(name);
    if (part == nullptr) {
        throw std::runtime_error("The seat " + seat.Name() + " has no part " + std::string(name));
    }
    return *part;
}

}  // namespace

std::optional<std::string> getSprite(std::int32_t character) {
    const model::RoleRow* row = model::RowOf(character);
    if (row == nullptr) {
        return std::nullopt;
    }
    return std::string(row->Picture);
}

void TintText(engine::Element& text, engine::Color color) {
    text.SetTint(color);
    text.SetTextColor(color);
}

void SeatTable::initSelecteblePlayers(engine::Element& root, SeatHandler onSelect,
                                      SeatHandler onKick) {
    for (std::int32_t number = 1; number <= static_cast<std::int32_t>(SeatCount); ++number) {
        const std::string name = model::SeatName(number);
        engine::Element* element = root.FindDescendant(name);
        if (element == nullptr) {
            throw std::runtime_error("The table has no seat " + name);
        }
        Seat& seat = At(number);
        // Starts from an empty seat so that a repeated binding keeps no old record or optional
        // part.
        seat = Seat{};
        seat.Root = element;
        seat.Selected = &Part(*element, "Selected");
        seat.Crown = &Part(*element, "Crown");
        seat.MerlinSelected = &Part(*element, "MerlinSelected");
        seat.Kick = &Part(*element, "Kick");
        seat.Avatar = &Part(*element, "Avatar");
        seat.Name = &Part(*element, "Name");
        seat.OnlineStatus = &Part(*element, "OnlineStatus");
        // These three parts may be absent and stay null, so a use needs a null check, as in
        // WritePlayers and ShowSpeaking.
        seat.BotBadge = element->FindChild("BotBadge");
        seat.Speaking = element->FindChild("Speaking");
        seat.VoteMark = element->FindChild("VoteMark");
        // The handlers keep this pointer into players_, so the table must stay at the same address
        // for as long as the elements can be clicked.
        Seat* bound = &seat;
        element->AddOnClick([onSelect, bound] { onSelect(*bound); });
        seat.Kick->AddOnClick([onKick, bound] { onKick(*bound); });
    }
}

Seat* SeatTable::SeatAtIndex(std::int32_t index, std::int32_t total) {
    const auto seat = model::getPlayerAtIndex(index, total);
    return seat ? &At(*seat) : nullptr;
}

// Uses the length of Players as the table size, as WritePlayers does, so both reach the same seat.
// With duplicate ids the first position wins.
Seat* SeatTable::SeatOfUser(const model::Room& room, const std::string& userId) {
    if (!room.Players) {
        return nullptr;
    }
    const auto& players = *room.Players;
    const auto total = static_cast<std::int32_t>(players.size());
    for (std::int32_t i = 0; i < total; ++i) {
        if (players[static_cast<std::size_t>(i)].UserId == userId) {
            return SeatAtIndex(i, total);
        }
    }
    return nullptr;
}

void SeatTable::LayoutChange(std::int32_t number) {
    if (number < 1 || number > model::MAX_PLAYER_COUNT_PER_ROOM) {
        return;
    }
    // Marks the used seats first and then sets all sixteen, so seats left over from another table
    // size are hidden. Seat numbers start at 1, so seat 16 is slot 15.
    std::array<bool, SeatCount> used{};
    for (std::int32_t i = 0; i < number; ++i) {
        used[static_cast<std::size_t>(*model::getPlayerAtIndex(i, number) - 1)] = true;
    }
    for (std::size_t i = 0; i < SeatCount; ++i) {
        players_[i].Root->SetActive(used[i]);
    }
}

void SeatTable::WritePlayers(const std::vector<model::Player>& players) {
    const auto total = static_cast<std::int32_t>(players.size());
    for (std::int32_t i = 0; i < total; ++i) {
        if (Seat* seat = SeatAtIndex(i, total)) {
            const auto& player = players[static_cast<std::size_t>(i)];
            // A bot's seat shows the gear badge and the name without its mark.
            const bool bot = model::IsBotName(player.Name);
            seat->Name->SetText(bot ? player.Name.substr(model::BotNameMark.size()) : player.Name);
            // A person's seat played by a sit-in keeps their name and shows the badge too.
            if (seat->BotBadge) {
                seat->BotBadge->SetActive(bot || player.SitIn.has_value());
            }
            seat->CharacterPlayerMapScript.UserId = player.UserId;
        }
    }
}

void SeatTable::LobbyReset() {
    for (Seat& seat : players_) {
        seat.Avatar->SetTint(Tints::Clear);
        seat.Selected->SetActive(false);
        seat.Crown->SetActive(false);
        seat.MerlinSelected->SetActive(false);
        seat.Root->SetPicture(SeatPictures::QuestionDefault);
    }
}

void SeatTable::badFrameShow() {
    for (Seat& seat : players_) {
        if (model::IsGood(seat.CharacterPlayerMapScript.Character)) {
            continue;
        }
        // Repeated calls must not add a second animation, so one is given only to an avatar
        // without an animator; the flag is raised either way.
        if (!seat.Avatar->HasAnimator()) {
            seat.Avatar->SetAnimation(BadShowFlag, engine::AnimationKind::Pulse);
            seat.HasBadShow = true;
        }
        seat.Avatar->SetFlag(BadShowFlag, true);
        seat.Root->SetPicture(SeatPictures::QuestionRed);
    }
}

// Clears all animations of each avatar, not just the one badFrameShow added, and for good and evil
// seats alike.
void SeatTable::RemoveBadShow() {
    for (Seat& seat : players_) {
        seat.Avatar->RemoveAnimations();
        seat.Avatar->SetFlag(BadShowFlag, false);
        seat.HasBadShow = false;
    }
}

void SeatTable::MarkEvil(Seat& seat) {
    seat.Root->SetPicture(SeatPictures::QuestionRed);
    TintText(*seat.Name, Tints::RedName);
}

void SeatTable::RevealPass(Seat& seat, const model::SeatReveal& reveal) {
    seat.Crown->SetActive(seat.CharacterPlayerMapScript.IsTurn);
    seat.Avatar->SetPicture(getSprite(reveal.Character).value_or(""));
    seat.Avatar->SetTint(Tints::Clear);
    // Other roles shown at the end of a game fade in over the seats (FadeTo), not at once.
    if (reveal.Own) {
        seat.Avatar->SetTint(Tints::White);
    }
    if (reveal.Sight.MarkedEvil) {
        MarkEvil(seat);
    }
    // Comes last because it replaces the role picture set above, and tints white because the clear
    // tint has alpha 0 and would leave the picture invisible.
    if (reveal.Sight.Combined) {
        seat.Avatar->SetPicture(SeatPictures::MorganaMerlin);
        seat.Avatar->SetTint(Tints::White);
    }
}

void SeatTable::ForEach(const std::function<void(Seat&)>& visit) {
    for (Seat& seat : players_) {
        visit(seat);
    }
}

void SeatTable::ShowSpeaking(const std::vector<model::Player>& players,
                             const std::set<std::string>& speaking) {
    // Collects the glow per seat before writing, so seats whose player went silent are switched
    // off in the same pass.
    std::array<bool, SeatCount> on{};
    const auto total = static_cast<std::int32_t>(players.size());
    for (std::int32_t i = 0; i < total; ++i) {
        const auto seat = model::getPlayerAtIndex(i, total);
        if (seat && speaking.contains(players[static_cast<std::size_t>(i)].UserId)) {
            on.at(static_cast<std::size_t>(*seat - 1)) = true;
        }
    }
    for (std::size_t i = 0; i < SeatCount; ++i) {
        if (players_[i].Speaking != nullptr) {
            players_[i].Speaking->SetActive(on[i]);
        }
    }
}

}  // namespace valskarn::table
