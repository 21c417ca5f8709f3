#include "server/rules/AutomaticMoves.hpp"

#include "model/Moves.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"

namespace valskarn::server::rules {

std::optional<boost::json::object> AfterServerMoves(const boost::json::object& room) {
    try {
        const auto parsed = model::RoomFromJson(room);
        if (!parsed.InGame || !parsed.Players || parsed.Players->empty() ||
            model::getGameRoundStatus(parsed) != model::GameRoundStatus::MERLIN_SELECT) {
            return std::nullopt;
        }
        auto moved = model::ApplyToDocument(
            room, model::moves::CrownToAssassin{parsed.Players->front().UserId});
        if (!moved.Allowed()) {
            return std::nullopt;  // the Assassin holds the crown already
        }
        return std::move(moved.Value());
    } catch (const std::exception&) {
        return std::nullopt;  // the rules have judged the document; an unreadable game has no hunt
    }
}

}  // namespace valskarn::server::rules
