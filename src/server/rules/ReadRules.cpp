/*
 * Decides whether a caller may run a document get, a query or a tree read, and answers with a
 * verdict. Each public check runs its tests inside Judged, where the first failed Require throws
 * and becomes the refusal. Tree reads are sorted by their first key and, for a room's presence or
 * chat, by what the stored room document says about the caller. RoomOfTreeRead names the room such
 * a decision rests on, so its path shapes must stay in step with those in JudgeTreeRead.
 */
#include "server/rules/ReadRules.hpp"

#include <algorithm>
#include <vector>

#include "model/FieldPaths.hpp"
#include "model/RoomJson.hpp"
#include "protocol/Tree.hpp"
#include "server/Paths.hpp"

namespace valskarn::server::rules {

namespace {

namespace json = boost::json;
namespace key = protocol::tree::key;

bool IsSignedIn(const Caller& caller) {
    return !caller.userId.empty();
}

void RequireSignedIn(const Caller& caller) {
    Require(IsSignedIn(caller), "sign in first");
}

// Only RuleRefusal becomes a verdict; any other exception, such as one thrown by the room lookup,
// passes through to the caller.
template <typename Judge>
RuleVerdict Judged(Judge judge) {
    try {
        judge();
        return RuleVerdict::Allowed();
    } catch (const RuleRefusal& refusal) {
        return RuleVerdict::Refused(refusal.what());
    }
}

struct RoomFacts {
    bool Member = false;
    bool Public = false;
};

// Starts from "not a member, not public" and sets a fact only when the document has the expected
// shape. A missing lookup, an unknown room or a malformed field therefore leads to a refusal, and
// an unknown room is refused with the same words as a private one.
RoomFacts FactsOf(const RoomLookup& rooms, std::string_view roomId, std::string_view userId) {
    RoomFacts facts;
    const auto stored = rooms ? rooms(roomId) : std::nullopt;
    if (!stored) {
        return facts;
    }
    if (const auto* players = stored->if_contains(model::fields::Players);
        players && players->is_array()) {
        facts.Member = std::any_of(
            players->get_array().begin(), players->get_array().end(), [&](const json::value& p) {
                const auto* id =
                    p.is_object() ? p.get_object().if_contains(model::fields::UserId) : nullptr;
                return id && id->is_string() && id->get_string() == userId;
            });
    }
    if (const auto* options = stored->if_contains(model::fields::Options);
        options && options->is_object()) {
        const auto* flag = options->get_object().if_contains(model::fields::Public);
        facts.Public = flag && flag->is_bool() && flag->get_bool();
    }
    return facts;
}

bool IsOperatorData(std::string_view top) {
    return top == key::Announcements || top == key::Updates || top == key::StoreUrls;
}

void JudgeTreeRead(const Caller& caller, const std::vector<std::string>& path,
                   const RoomLookup& rooms) {
    Require(!path.empty(), "the whole tree cannot be read");
    const auto& top = path.front();
    if (IsOperatorData(top)) {
        Require(IsSignedIn(caller) || caller.isOperator, "sign in first");
        return;
    }
    // Reports name who reported whom: for the operators alone, never back to players.
    if (top == key::Reports) {
        Require(caller.isOperator, "chat reports are read only by the operators");
        return;
    }
    // The operators' tool lists the rooms and who is online.
    if (caller.isOperator && (top == key::OnlinePlayers || top == key::Rooms)) {
        // Returns before RequireSignedIn because an operators' connection may have no user id.
        return;
    }
    RequireSignedIn(caller);
    if (top == key::OnlinePlayers) {
        return;
    }
    if (top == key::Rooms) {
        Require(path.size() >= 2, "the presence of every room cannot be read at once");
        // The room alone decides, so a deeper path such as room/ID/players/UID gets the same
        // answer as room/ID.
        const auto facts = FactsOf(rooms, path[1], caller.userId);
        Require(facts.Member || facts.Public,
                "the presence of a private room is read only by its players");
        return;
    }
    if (top == key::Chat) {
        Require(path.size() >= 2, "every chat channel cannot be read at once");
        if (path[1] == key::PublicChat) {
            return;
        }
        Require(path[1] == key::RoomChat && path.size() >= 3,
                "every room's chat cannot be read at once");
        Require(FactsOf(rooms, path[2], caller.userId).Member,
                "a room's chat is read only by its players");
        return;
    }
    // Any first key not handled above ends here, so a new branch of the tree is closed to players
    // until a rule is added for it.
    Require(false, "nothing is kept at \"" + top + "\" for players to read");
}

}  // namespace

RuleVerdict CheckDocumentRead(const Caller& caller, std::string_view collection) {
    return Judged([&] {
        Require(IsSignedIn(caller) || caller.isOperator, "sign in first");
        Require(collection == model::paths::RoomCollection, "clients read only room documents");
    });
}

RuleVerdict CheckDocumentQuery(const Caller& caller, const QueryShape& query) {
    return Judged([&] {
        RequireSignedIn(caller);
        // Every part has to match. An optional that was left out never equals a string, so a query
        // without a filter or an order fails here. The limit is inclusive at both ends: 1 and 100
        // pass, while 0, 101 and a missing limit are refused.
        const bool publicList =
            query.Collection == model::paths::RoomCollection &&
            query.WherePath == std::string(model::paths::OptionsPublic) && query.WhereValue &&
            query.WhereValue->is_bool() && query.WhereValue->get_bool() &&
            query.OrderBy == std::string(model::paths::CreatedAt) && query.LimitToLast &&
            *query.LimitToLast >= 1 && *query.LimitToLast <= kMaxPublicRoomsPerQuery;
        Require(publicList,
                "the only query is the public room list's: public rooms by creation time, the "
                "last 1 to 100");
    });
}

RuleVerdict CheckTreeRead(const Caller& caller, std::string_view path, const RoomLookup& rooms) {
    return Judged([&] { JudgeTreeRead(caller, server::SplitPath(path, '/'), rooms); });
}

// For example, room/ID/players and chat/room/ID/KEY both give ID, while chat/public gives none
// because no room decides that read.
std::optional<std::string> RoomOfTreeRead(std::string_view path) {
    const auto parts = server::SplitPath(path, '/');
    if (parts.size() >= 2 && parts[0] == key::Rooms) {
        return parts[1];
    }
    if (parts.size() >= 3 && parts[0] == key::Chat && parts[1] == key::RoomChat) {
        return parts[2];
    }
    return std::nullopt;
}

}  // namespace valskarn::server::rules
