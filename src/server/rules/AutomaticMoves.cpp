/*
 * Parses the room into the model to find out whether the Merlin hunt is on and who the Assassin
 * is, then sets the IsTurn flags in the JSON document itself, so its other fields stay untouched.
 */
#include "server/rules/AutomaticMoves.hpp"

#include "model/Phase.hpp"
#include "model/RoomJson.hpp"

namespace valskarn::server::rules {

bool GiveCrownToAssassinWhenDue(boost::json::object& room) {
    model::Room parsed;
    try {
        parsed = model::RoomFromJson(boost::json::value(room));
        if (model::getGameRoundStatus(parsed) != model::GameRoundStatus::MERLIN_SELECT) {
            return false;
        }
    } catch (const std::exception&) {
        return false;  // the rules have judged the document; an unreadable game has no hunt
    }
    const auto assassin = model::CharacterOf(parsed, model::GameCharacter::Assassin);
    if (!assassin || assassin->IsTurn) {
        return false;
    }
    auto& characters = room["GamePlay"].as_object()["Characters"].as_array();
    for (auto& entry : characters) {
        auto& fields = entry.as_object();
        const auto* userId = fields.if_contains("UserId");
        // Every entry is written, which takes the crown from its former holder in the same pass;
        // one without a string UserId gets false.
        fields["IsTurn"] =
            userId && userId->is_string() && userId->get_string() == assassin->UserId;
    }
    return true;
}

}  // namespace valskarn::server::rules
