/*
 * Works out what one viewer may see of the roles in a room. RevealFor finds the viewer's own role,
 * takes the phase from getGameRoundStatus and builds one entry per character. SightDuringGame
 * supplies the marks that follow from the two roles, read from the role table through RowOf. What
 * the phase adds, the evil side shown during the Merlin hunt and the full roles at the end, is
 * laid on top in RevealFor.
 */
#include "model/Reveal.hpp"

#include "model/Hidden.hpp"
#include "model/Phase.hpp"
#include "model/Roles.hpp"
#include "model/Rules.hpp"

namespace valskarn::model {

namespace {

using C = GameCharacter;

// Whether a viewer holding `viewer` knows the seat holding `seen` to be evil.
bool KnowsAsEvil(C viewer, C seen) {
    // Merlin, for example, marks Morgana, Oberon and the Assassin but not Mordred; the Assassin
    // marks Morgana and Mordred but not Oberon, who is outside the circle. A value without a row
    // gives no knowledge.
    const RoleRow* from = RowOf(viewer);
    const RoleRow* of = RowOf(seen);
    if (from == nullptr || of == nullptr || of->Side != Side::Evil) {
        return false;
    }
    return (from->Seer && !of->HiddenFromSeer) ||
           (from->EvilCircle && of->EvilCircle && viewer != seen);
}

bool SeesCombined(C viewer, C seen) {
    const RoleRow* from = RowOf(viewer);
    const RoleRow* of = RowOf(seen);
    return from != nullptr && of != nullptr && from->CandidateSeer && of->Candidate;
}

bool IsGameOver(GameRoundStatus status) {
    return status == GameRoundStatus::GOOD_TEAM_WINS || status == GameRoundStatus::BAD_TEAM_WINS;
}

}  // namespace

RoleSight SightDuringGame(GameCharacter viewer, GameCharacter seen, bool self) {
    // A view has already put the viewer's knowledge of the seat into the placeholder.
    if (const auto hidden = AsHiddenRole(static_cast<std::int32_t>(seen)); hidden && !self) {
        return SightOf(*hidden);
    }
    RoleSight sight;
    if (self) {
        sight.ShowsRole = true;
        // KnowsAsEvil leaves out the viewer's own role, so an evil viewer's own seat is marked
        // here.
        sight.MarkedEvil = !IsGood(seen);
    }
    if (KnowsAsEvil(viewer, seen)) {
        sight.MarkedEvil = true;
    }
    if (SeesCombined(viewer, seen)) {
        sight.Combined = true;
    }
    return sight;
}

std::vector<SeatReveal> RevealFor(const Room& room, const std::string& viewerId) {
    std::vector<SeatReveal> reveals;
    if (!room.InGame || !room.GamePlay) {
        return reveals;
    }
    const auto viewer = CharacterOfUser(room, viewerId);
    if (!viewer) {
        throw RoomStateError("The viewer " + viewerId + " has no role at this table");
    }
    const GameRoundStatus status = getGameRoundStatus(room);
    const bool over = IsGameOver(status);
    const bool sideShown = over || status == GameRoundStatus::MERLIN_SELECT;
    const auto viewerRole = static_cast<C>(viewer->Character);

    reveals.reserve(room.GamePlay->Characters.size());
    for (const auto& entry : room.GamePlay->Characters) {
        const auto seen = static_cast<C>(entry.Character);
        const bool own = entry.UserId == viewerId;
        SeatReveal reveal{entry.UserId, entry.Character, own,
                          SightDuringGame(viewerRole, seen, own),
                          sideShown && !IsGood(entry.Character)};
        // MarkedEvil keeps what the viewer knew during play; the combined picture is dropped
        // because the exact role replaces it.
        if (over) {
            reveal.Sight.ShowsRole = true;
            reveal.Sight.Combined = false;
        }
        reveals.push_back(std::move(reveal));
    }
    return reveals;
}

}  // namespace valskarn::model
