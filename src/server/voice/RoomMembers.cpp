/*
 * Turns a stored room document into a map of its players and answers membership questions from it.
 * MemberName fetches the room's document anew for each question and looks the user up in the map
 * that RoomMembers builds.
 */
#include "server/voice/RoomMembers.hpp"

#include "model/FieldPaths.hpp"

namespace valskarn::server::voice {

std::map<std::string, std::string> RoomMembers(const DocumentState& room) {
    std::map<std::string, std::string> members;
    if (!room.Exists) {
        return members;
    }
    const auto* players = room.Data.if_contains(model::fields::Players);
    if (players == nullptr || !players->is_array()) {
        return members;
    }
    for (const auto& entry : players->get_array()) {
        if (!entry.is_object()) {
            continue;
        }
        const auto* id = entry.get_object().if_contains(model::fields::UserId);
        const auto* name = entry.get_object().if_contains(model::fields::Name);
        // An entry without a non-empty string id is skipped, since no user could be matched to it.
        // A missing or non-string name still leaves the player a member, with an empty name.
        if (id != nullptr && id->is_string() && !id->get_string().empty()) {
            members[std::string(id->get_string())] =
                name != nullptr && name->is_string() ? std::string(name->get_string()) : "";
        }
    }
    return members;
}

std::optional<std::string> MemberName(DocumentTable& documents, const std::string& roomId,
                                      const std::string& userId) {
    const auto members =
        RoomMembers(documents.Get(std::string(model::paths::RoomCollection), roomId));
    const auto found = members.find(userId);
    if (found == members.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace valskarn::server::voice
