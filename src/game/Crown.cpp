#include "game/Crown.hpp"

#include "model/Moves.hpp"
#include "model/Phase.hpp"

namespace valskarn::game {

namespace {

// The crown rules are the moves' own; a room that cannot pass the crown is a failed lookup
// to the game's callers.
template <typename Pass>
std::vector<model::CharacterPlayerMap> LookUp(Pass pass) {
    try {
        return pass();
    } catch (const model::RoomStateError& error) {
        throw LookupError(error.what());
    }
}

}  // namespace

std::vector<model::CharacterPlayerMap> PassCrown(const model::Room& room) {
    return LookUp([&] { return model::CharactersWithCrownPassed(room); });
}

std::vector<model::CharacterPlayerMap> CrownToAssassin(const model::Room& room) {
    return LookUp([&] { return model::CharactersWithCrownOnAssassin(room); });
}

}  // namespace valskarn::game
