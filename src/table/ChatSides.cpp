/*
 * Turns the seat reveals of one snapshot into a map from user id to side, and wraps the map in a
 * lookup that gives nothing for a player whose side is not shown.
 */
#include "table/ChatSides.hpp"

#include <memory>

#include "model/Hidden.hpp"
#include "model/Rules.hpp"

namespace valskarn::table {

std::map<std::string, chat::Side> SidesShown(const std::vector<model::SeatReveal>& reveals) {
    std::map<std::string, chat::Side> sides;
    for (const auto& reveal : reveals) {
        // A character for which AsHiddenRole has a value does not count as a shown role, so it
        // gets a side only through the evil mark or a side shown to all.
        const bool roleShown =
            reveal.Sight.ShowsRole && !model::AsHiddenRole(reveal.Character).has_value();
        if (reveal.Sight.MarkedEvil || reveal.SideShownToAll ||
            (roleShown && !model::IsGood(reveal.Character))) {
            sides[reveal.UserId] = chat::Side::Evil;
        } else if (roleShown) {
            sides[reveal.UserId] = chat::Side::Good;
        }
    }
    return sides;
}

chat::SideOfUser SideLookup(std::map<std::string, chat::Side> sides) {
    auto shared = std::make_shared<const std::map<std::string, chat::Side>>(std::move(sides));
    return [shared](const std::string& userId) -> std::optional<chat::Side> {
        const auto found = shared->find(userId);
        if (found == shared->end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

}  // namespace valskarn::table
