/*
 * Turns one due move into calls on the game service, each awaited before the next starts, so a
 * confirm never runs ahead of the write it confirms.
 */
#include "game/DueMove.hpp"

namespace valskarn::game {

using model::MoveKind;

Task<void> MakeDueMove(std::shared_ptr<GameOperations> game, MoveKind move, model::Room room,
                       std::string userId, MoveChoice choice) {
    // The snapshot must hold a GamePlay; its round, not a fresher one, goes with the picks and
    // votes.
    const std::int32_t round = room.GamePlay->CurrentRound;
    switch (move) {
        case MoveKind::PickTeam:
            co_await game->SelectPlayers(choice.Team, round);
            co_await game->SelectPlayersFinished(true, round, userId);
            break;
        case MoveKind::VoteTeam:
            co_await game->AcceptOrReject(round, userId, choice.Vote);
            break;
        case MoveKind::VoteQuest:
            co_await game->PassOrFail(round, userId, choice.Vote);
            break;
        case MoveKind::NameMerlin:
            co_await game->MerlinSelect(choice.MerlinGuess);
            co_await game->MerlinSelectConfirm(true);
            break;
    }
}

// Has to agree with the switch in MakeDueMove.
std::int32_t ServiceCallsOf(MoveKind move) {
    return (move == MoveKind::PickTeam || move == MoveKind::NameMerlin) ? 2 : 1;
}

}  // namespace valskarn::game
