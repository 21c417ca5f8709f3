#pragma once
// What a per-recipient view of the room document puts where the recipient may not see the
// truth. A hidden role becomes a placeholder that carries exactly what the viewer knows of the
// seat (nothing, evil, or one of Percival's two candidates, and whether the Merlin hunt shows
// it on the evil side); a hidden vote becomes an empty value. The values are chosen so that
// the reveal, the marks and the phase worked out from a view equal those worked out from the
// whole document for the same viewer.

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/Reveal.hpp"

namespace valskarn::model {

// Stored in CharacterPlayerMap::Character in place of the role. The good-looking placeholders
// lie below 0 and the evil-looking ones above the last role, so IsGood gives the side the
// viewer is shown and no placeholder names a role.
enum class HiddenRole : std::int32_t {
    Unknown = -1,             // nothing known
    Candidate = -2,           // Merlin or Morgana, to Percival
    ShownEvil = 10,           // on the evil side, shown by the Merlin hunt only
    MarkedEvil = 11,          // known to the viewer as evil
    CandidateShownEvil = 12,  // Percival's candidate that the Merlin hunt shows as evil
};

// The placeholder a Character value holds; none for a role (or any other value).
std::optional<HiddenRole> AsHiddenRole(std::int32_t character);
std::int32_t CharacterValue(HiddenRole role);

// The placeholder that tells a viewer `sight` of a seat whose side is shown to all when
// `sideShown`; `sight.ShowsRole` must be false.
HiddenRole HiddenRoleFor(const RoleSight& sight, bool sideShown);
// What a placeholder tells its viewer: the marks of RoleSight.
RoleSight SightOf(HiddenRole role);

// Names for logs, tools and tests: "unknown", "unknown, Merlin or Morgana", "unknown, shown
// evil", "unknown, marked evil", "unknown, Merlin or Morgana, shown evil".
std::string_view HiddenRoleName(HiddenRole role);
std::optional<HiddenRole> HiddenRoleFromName(std::string_view name);

// A vote whose value the viewer may not see travels as null. It reads as a pass or accept:
// nothing counts a vote nobody has seen as a reject or a fail, and every count that decides a
// phase or a board waits until the values are shown.
inline constexpr bool HiddenVoteReadsAs = true;

// The voter key of a finished quest vote: the values are shown, never whose they are. No user
// id is empty, so the key names nobody.
inline constexpr std::string_view AnonymousVoter = "";

}  // namespace valskarn::model
