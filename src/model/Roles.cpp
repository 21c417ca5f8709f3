/*
 * Holds the table of roles and the lookups into it. Roster hands out the rows in table order and
 * RowOf finds one by its stored number; both refer to the same constant array, so spans and row
 * pointers stay valid for the whole run. The DealtAt sets add up so that a table of n gets n
 * roles: 7 takes Merlin, Percival, Servent1, Servent2, Morgana, Mordred and Assassin, and 10 takes
 * all ten rows.
 */
#include "model/Roles.hpp"

namespace valskarn::model {

namespace {

// Adding a role under this set would deal one role too many at each size, unless other rows give
// up those sizes.
constexpr TableSizes EveryTable{5, 6, 7, 8, 9, 10};

using enum GameCharacter;

// clang-format off
constexpr RoleRow Rows[] = {
    {.Role = Merlin, .Name = "Merlin", .Side = Side::Good, .DealtAt = EveryTable,
     .Seer = true, .Candidate = true, .Card = "ObjMerlin", .Picture = "SpriteMerlin"},
    {.Role = Percival, .Name = "Percival", .Side = Side::Good, .DealtAt = {7, 8, 9, 10},
     .CandidateSeer = true, .Card = "ObjPercival", .Picture = "SpritePercival"},
    {.Role = Servent1, .Name = "Servent1", .Side = Side::Good, .DealtAt = EveryTable,
     .Card = "ObjServent1", .Picture = "SpriteServent1"},
    {.Role = Servent2, .Name = "Servent2", .Side = Side::Good, .DealtAt = EveryTable,
     .Card = "ObjServent2", .Picture = "SpriteServent2"},
    // At 7 the third servant gives way to the seer's pair (Percival and Morgana).
    {.Role = Servent3, .Name = "Servent3", .Side = Side::Good, .DealtAt = {6, 8, 9, 10},
     .Card = "ObjServent3", .Picture = "SpriteServent3"},
    {.Role = Servent4, .Name = "Servent4", .Side = Side::Good, .DealtAt = {9, 10},
     .Card = "ObjServent4", .Picture = "SpriteServent4"},
    {.Role = Morgana, .Name = "Morgana", .Side = Side::Evil, .DealtAt = {7, 8, 9, 10},
     .EvilCircle = true, .Candidate = true, .Card = "ObjMorgana", .Picture = "SpriteMorgana"},
    {.Role = Mordred, .Name = "Mordred", .Side = Side::Evil, .DealtAt = EveryTable,
     .HiddenFromSeer = true, .EvilCircle = true, .Card = "ObjMordred", .Picture = "SpriteMordred"},
    // Oberon knows nobody and nobody knows him, except the seer.
    {.Role = Oberon, .Name = "Oberon", .Side = Side::Evil, .DealtAt = {10},
     .Card = "ObjOberon", .Picture = "SpriteOberon"},
    {.Role = Assassin, .Name = "Assassin", .Side = Side::Evil, .DealtAt = EveryTable,
     .EvilCircle = true, .Card = "ObjAssassin", .Picture = "SpriteAssassin"},
};
// clang-format on

}  // namespace

std::span<const RoleRow> Roster() {
    return Rows;
}

// Values outside the table, negative ones included, match no row and give null, so callers must
// test the pointer before use.
const RoleRow* RowOf(std::int32_t character) {
    for (const auto& row : Rows) {
        if (static_cast<std::int32_t>(row.Role) == character) {
            return &row;
        }
    }
    return nullptr;
}

const RoleRow* RowOf(GameCharacter character) {
    return RowOf(static_cast<std::int32_t>(character));
}

}  // namespace valskarn::model
