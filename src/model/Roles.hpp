#pragma once
// Every role of the game in one table: its name, side, the table sizes it is dealt at, what its
// holder learns of the others, and the card and picture the table shows for it. The deal, the
// sides, the reveal and the table's help cards and seat pictures all read this table, so a new
// role is its GameCharacter value, one row here, and its pictures and labels in the assets.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "model/Room.hpp"

namespace valskarn::model {

enum class Side { Good, Evil };

// A set of table sizes (the sizes a game can have, 5..10).
class TableSizes {
public:
    constexpr TableSizes(std::initializer_list<std::int32_t> sizes) {
        for (const auto size : sizes) {
            bits_ |= Bit(size);
        }
    }
    constexpr bool Contains(std::int32_t size) const { return (bits_ & Bit(size)) != 0; }

private:
    static constexpr std::uint32_t Bit(std::int32_t size) {
        return size >= 0 && size < 32 ? 1u << size : 0u;
    }
    std::uint32_t bits_ = 0;
};

struct RoleRow {
    GameCharacter Role;
    // As written in code and logs; the help card's label is "Role" followed by it.
    std::string_view Name;
    model::Side Side;
    TableSizes DealtAt;

    // What the holder learns when the game starts. A seer marks the evil seats that are not
    // hidden from it; the evil circle marks each other; a candidate seer sees the candidates as
    // one combined picture, unable to tell them apart.
    bool Seer = false;
    bool HiddenFromSeer = false;
    bool EvilCircle = false;
    bool CandidateSeer = false;
    bool Candidate = false;

    // The help panel's card and the picture of the role on a seat and on its card.
    std::string_view Card;
    std::string_view Picture;
};

// Every role, in the order a table deals them: good roles first.
std::span<const RoleRow> Roster();

// The row of `character`; none for a value that is no role (a view's placeholder, say).
const RoleRow* RowOf(std::int32_t character);
const RoleRow* RowOf(GameCharacter character);

}  // namespace valskarn::model
