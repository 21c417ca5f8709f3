#include "table/AutoMoves.hpp"

namespace valskarn::table {

AutoMoveEvent EventOf(model::MoveKind move, const model::Room& room) {
    const std::int32_t round = room.GamePlay->CurrentRound;
    switch (move) {
        case model::MoveKind::SkipAndPassCrown:
            return {move, round, model::GetRound(room, round).SkipCount};
        case model::MoveKind::NextRound:
            return {move, round, 0};
        default:
            // The hunt for Merlin happens once a game.
            return {move, 0, 0};
    }
}

}  // namespace valskarn::table
