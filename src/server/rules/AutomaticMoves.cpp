#include "server/rules/AutomaticMoves.hpp"

#include "model/Moves.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"

namespace valskarn::server::rules {

namespace {

// The one automatic move the room's phase calls for, if any.
std::optional<model::Move> DueMove(const model::Room& room) {
    if (!room.InGame || !room.GamePlay || !room.Players || room.Players->empty()) {
        return std::nullopt;
    }
    const auto& by = room.Players->front().UserId;
    switch (model::getGameRoundStatus(room)) {
        case model::GameRoundStatus::TEAM_SELECT_VOTE_FINISHED:
            if (model::IsTeamRejected(room)) {
                return model::moves::SkipTeam{by};
            }
            return std::nullopt;
        case model::GameRoundStatus::ROUND_FINISHED:
            return model::moves::NextRound{by};
        case model::GameRoundStatus::MERLIN_SELECT:
            return model::moves::CrownToAssassin{by};
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<boost::json::object> AfterServerMoves(const boost::json::object& room) {
    std::optional<boost::json::object> moved;
    try {
        // One write calls for one move today; the bound keeps a broken room from looping.
        for (int step = 0; step < 4; ++step) {
            const auto& current = moved ? *moved : room;
            const auto move = DueMove(model::RoomFromJson(current));
            if (!move) {
                break;
            }
            auto outcome = model::ApplyToDocument(current, *move);
            if (!outcome.Allowed()) {
                break;  // made already (the Assassin holds the crown), or the last round ended
            }
            moved = std::move(outcome.Value());
        }
    } catch (const std::exception&) {
        // The rules have judged the document; a game that cannot be read has no move to make.
    }
    return moved;
}

}  // namespace valskarn::server::rules
