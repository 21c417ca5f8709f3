/*
 * Translates between what a viewer knows of a seat and the number stored in place of its role.
 * HiddenRoleFor packs a RoleSight into a placeholder, and AsHiddenRole followed by SightOf unpacks
 * it again.
 */
#include "model/Hidden.hpp"

#include <array>
#include <utility>

namespace valskarn::model {

namespace {

// AsHiddenRole searches this table, so an enumerator left out here would be read as a role.
constexpr std::array<std::pair<HiddenRole, std::string_view>, 5> Names = {{
    {HiddenRole::Unknown, "unknown"},
    {HiddenRole::Candidate, "unknown, Merlin or Morgana"},
    {HiddenRole::ShownEvil, "unknown, shown evil"},
    {HiddenRole::MarkedEvil, "unknown, marked evil"},
    {HiddenRole::CandidateShownEvil, "unknown, Merlin or Morgana, shown evil"},
}};

}  // namespace

std::optional<HiddenRole> AsHiddenRole(std::int32_t character) {
    for (const auto& [role, name] : Names) {
        if (CharacterValue(role) == character) {
            return role;
        }
    }
    return std::nullopt;
}

std::int32_t CharacterValue(HiddenRole role) {
    return static_cast<std::int32_t>(role);
}

HiddenRole HiddenRoleFor(const RoleSight& sight, bool sideShown) {
    if (sight.Combined) {
        return sideShown ? HiddenRole::CandidateShownEvil : HiddenRole::Candidate;
    }
    // The shown side adds nothing here: a viewer who already knows the seat as evil gets 11 either
    // way.
    if (sight.MarkedEvil) {
        return HiddenRole::MarkedEvil;
    }
    return sideShown ? HiddenRole::ShownEvil : HiddenRole::Unknown;
}

// ShownEvil yields no marks, because that side was not learned by the viewer's role; RevealFor
// reads it from the number through IsGood.
RoleSight SightOf(HiddenRole role) {
    RoleSight sight;
    sight.MarkedEvil = role == HiddenRole::MarkedEvil;
    sight.Combined = role == HiddenRole::Candidate || role == HiddenRole::CandidateShownEvil;
    return sight;
}

std::string_view HiddenRoleName(HiddenRole role) {
    for (const auto& [candidate, name] : Names) {
        if (candidate == role) {
            return name;
        }
    }
    return "unknown";
}

std::optional<HiddenRole> HiddenRoleFromName(std::string_view name) {
    for (const auto& [role, candidate] : Names) {
        if (candidate == name) {
            return role;
        }
    }
    return std::nullopt;
}

}  // namespace valskarn::model
