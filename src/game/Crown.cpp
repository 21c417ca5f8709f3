/*
 * Works out who holds the crown next by combining two lists of a room: Characters carries the
 * IsTurn flag, Players gives the seat order, and UserId links them. Both moves find an index into
 * Characters and hand it to one helper that sets the flag. The results are changed copies, so the
 * room passed in stays as it was and storing the new list is left to the caller.
 */
#include "game/Crown.hpp"

#include <algorithm>

namespace valskarn::game {

namespace {

const model::GamePlay& GamePlayOf(const model::Room& room) {
    if (!room.GamePlay) {
        throw LookupError("Room " + room.RoomId + " has no GamePlay");
    }
    return *room.GamePlay;
}

// Takes the list by value, so the caller's copy is untouched. Clearing every flag first leaves
// exactly one crown even if several were set. `holder` must be a valid index, as it is not checked
// here.
std::vector<model::CharacterPlayerMap> WithCrownAt(std::vector<model::CharacterPlayerMap> entries,
                                                   std::size_t holder) {
    for (auto& entry : entries) {
        entry.IsTurn = false;
    }
    entries[holder].IsTurn = true;
    return entries;
}

}  // namespace

std::vector<model::CharacterPlayerMap> PassCrown(const model::Room& room) {
    const auto& characters = GamePlayOf(room).Characters;
    const auto holder = std::find_if(characters.begin(), characters.end(),
                                     [](const auto& entry) { return entry.IsTurn; });
    if (holder == characters.end()) {
        throw LookupError("Nobody holds the crown in room " + room.RoomId);
    }
    if (!room.Players || room.Players->empty()) {
        throw LookupError("Room " + room.RoomId + " has no players");
    }
    const auto& players = *room.Players;
    const auto seat = std::find_if(players.begin(), players.end(), [&](const auto& player) {
        return player.UserId == holder->UserId;
    });
    // A holder who is not seated gives position -1, so the crown goes to position 0.
    const auto position = seat == players.end() ? -1 : seat - players.begin();
    // With 4 players, seat 3 gives (3 + 1) % 4 = 0, and an unseated holder gives (-1 + 1) % 4 = 0.
    // The empty check above keeps the divisor from being zero.
    const auto next = static_cast<std::size_t>((position + 1) % static_cast<long>(players.size()));
    const auto& nextId = players[next].UserId;
    const auto entry = std::find_if(characters.begin(), characters.end(),
                                    [&](const auto& e) { return e.UserId == nextId; });
    if (entry == characters.end()) {
        throw LookupError("Player " + nextId + " has no Characters entry in room " + room.RoomId);
    }
    return WithCrownAt(characters, static_cast<std::size_t>(entry - characters.begin()));
}

std::vector<model::CharacterPlayerMap> CrownToAssassin(const model::Room& room) {
    const auto& characters = GamePlayOf(room).Characters;
    const auto assassin = std::find_if(characters.begin(), characters.end(), [](const auto& e) {
        return e.Character == static_cast<std::int32_t>(model::GameCharacter::Assassin);
    });
    if (assassin == characters.end()) {
        throw LookupError("No Assassin is dealt in room " + room.RoomId);
    }
    return WithCrownAt(characters, static_cast<std::size_t>(assassin - characters.begin()));
}

}  // namespace valskarn::game
