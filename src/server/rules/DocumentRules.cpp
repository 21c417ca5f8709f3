/*
 * Judges one client write of a room document by comparing the stored document with the one to be
 * written, and answers with a verdict. CheckDocumentWrite hands the pair to CheckRoomWrite, which
 * takes a missing stored document as a creation and anything else as a change. A change is first
 * narrowed to the top-level fields that differ in the raw JSON. Both documents are then parsed,
 * and the changed parts go to the player and owner checks here or to detail::CheckGamePlayChange.
 * A broken rule travels up as a RuleRefusal, which becomes the refused verdict at the entry point.
 * Nothing is kept between calls, but a creation that passes uses up its room id through
 * claimRoomId.
 */
#include "server/rules/DocumentRules.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "model/FieldPaths.hpp"
#include "model/RoomJson.hpp"
#include "model/RoomOptions.hpp"
#include "model/Rules.hpp"
#include "model/SitIn.hpp"
#include "server/rules/RoomRuleParts.hpp"

namespace valskarn::server::rules {

namespace json = boost::json;

namespace detail {

// Works on the raw JSON so that the refusal can name the stray key. It looks only at the keys of
// this one object; nested objects need a call of their own, as RequireKnownPlayerKeys makes for
// each player entry.
void RequireKnownKeys(const json::value& value, FieldNames allowed, std::string_view what) {
    if (!value.is_object()) {
        return;  // the document conversion reports values of the wrong type
    }
    for (const auto& entry : value.get_object()) {
        const bool known = std::find(allowed.begin(), allowed.end(), entry.key()) != allowed.end();
        Require(known,
                "\"" + std::string(entry.key()) + "\" is not a field of " + std::string(what));
    }
}

// An empty id is never a member, even if some player entry holds an empty UserId.
bool IsMember(const model::Room& room, std::string_view userId) {
    if (!room.Players || userId.empty()) {
        return false;
    }
    return std::any_of(room.Players->begin(), room.Players->end(),
                       [&](const model::Player& player) { return player.UserId == userId; });
}

// The owner the document names: the role passes on when its holder is gone, so it need not
// sit in the first seat.
std::string OwnerOf(const model::Room& room) {
    // A room without an owner yields an empty id. CheckRoomWrite turns away callers with an empty
    // id, so in the checks below no caller can match it.
    if (!room.RoomOwner) {
        return {};
    }
    return room.RoomOwner->UserId;
}

}  // namespace detail

namespace {

using detail::FieldNames;
using detail::IsMember;
using detail::OwnerOf;
using detail::RequireKnownKeys;

namespace fields = model::fields;

// Used for creations and for changes alike: a room field left out of this list makes a client's
// write fail when it creates a room with that field or changes it.
constexpr std::string_view kRoomFields[] = {fields::RoomId,   fields::RoomOwner, fields::Players,
                                            fields::GamePlay, fields::InGame,    fields::CreatedAt,
                                            fields::Version,  fields::Options};
// SitIn and SitInHunts are legal keys because clients write whole entries back as they read them.
// Whether their values may stand is decided separately, through HasSitIn.
constexpr std::string_view kPlayerFields[] = {fields::Name,    fields::UserId, fields::Online,
                                              fields::IsReady, fields::SitIn,  fields::SitInHunts};
// Written once by the room's creator and never again.
constexpr std::string_view kCreationFields[] = {fields::RoomId, fields::CreatedAt, fields::Version,
                                                fields::Options};

bool IsAbsent(const json::value* value) {
    return value == nullptr || value->is_null();
}

// A null value reads as absent, so writing null over a missing key changes nothing.
bool SameField(const json::object& before, const json::object& after, std::string_view key) {
    const json::value* old = before.if_contains(key);
    const json::value* now = after.if_contains(key);
    if (IsAbsent(old) || IsAbsent(now)) {
        return IsAbsent(old) && IsAbsent(now);
    }
    // JSON objects compare equal whatever the order of their keys, while arrays must match in
    // order. A document sent back with its keys rearranged is therefore no change, but reordered
    // players are.
    return *old == *now;
}

// Ordered by name, looked up by the field names.
using FieldSet = std::set<std::string, std::less<>>;

// Takes the keys of both documents, so a removed field counts as changed just as an added one
// does. With {InGame: false} before and {InGame: false, GamePlay: null} after the result is empty;
// dropping a stored Players list gives {Players}. Only top-level names are reported, however deep
// the difference lies.
FieldSet ChangedFields(const json::object& before, const json::object& after) {
    std::set<std::string> keys;
    for (const auto* object : {&before, &after}) {
        for (const auto& entry : *object) {
            keys.emplace(entry.key());
        }
    }
    FieldSet changed;
    for (const auto& key : keys) {
        if (!SameField(before, after, key)) {
            changed.insert(key);
        }
    }
    return changed;
}

// Turns the model's format error into a refusal, so that a malformed document ends as a verdict.
// `which` tells the reader of the message whether the stored or the written document was at fault.
model::Room ParseRoom(const json::object& document, std::string_view which) {
    try {
        return model::RoomFromJson(json::value(document));
    } catch (const model::DocumentFormatError& error) {
        throw RuleRefusal(std::string(which) + " room document is malformed: " + error.what());
    }
}

// Covers the entries of all players, not just the caller's. RoomOwner is held to the same list
// because it is a copy of a player entry.
void RequireKnownPlayerKeys(const json::object& document) {
    if (const auto* players = document.if_contains(fields::Players);
        players && players->is_array()) {
        for (const auto& player : players->get_array()) {
            RequireKnownKeys(player, kPlayerFields, "a player entry");
        }
    }
    if (const auto* owner = document.if_contains(fields::RoomOwner)) {
        RequireKnownKeys(*owner, kPlayerFields, fields::RoomOwner);
    }
}

void RequireDisplayName(const model::Player& player) {
    Require(model::IsDisplayName(player.Name), "a player's Name holds 3 to 8 characters");
}

// A view shows a hidden vote as null, which the model reads as a pass or accept; a stored vote
// always holds its true value.
void RequireBooleanVotes(const json::object& document) {
    const auto* gamePlay = document.if_contains(fields::GamePlay);
    const auto* rounds = gamePlay && gamePlay->is_object()
                             ? gamePlay->get_object().if_contains(fields::GameRounds)
                             : nullptr;
    // Levels that are missing or have another shape are passed over here and further down: this
    // function judges only the votes it finds, and its callers have already parsed the document.
    if (rounds == nullptr || !rounds->is_object()) {
        return;
    }
    for (const auto& round : rounds->get_object()) {
        if (!round.value().is_object()) {
            continue;
        }
        for (const auto* list : {round.value().get_object().if_contains(fields::AcceptOrReject),
                                 round.value().get_object().if_contains(fields::PassFail)}) {
            if (list == nullptr || !list->is_array()) {
                continue;
            }
            for (const auto& element : list->get_array()) {
                if (!element.is_object()) {
                    continue;
                }
                // An element maps a voter's id to the vote, so {"u1": true} passes and {"u1":
                // null} is refused.
                for (const auto& vote : element.get_object()) {
                    Require(vote.value().is_bool(), "a vote is true or false");
                }
            }
        }
    }
}

// The bot mark belongs to bots, and a bot takes its name as it joins: a room's creator and a
// renamed entry never carry it, and a joining name that carries it has the whole bot form.
void RequirePersonName(const model::Player& player) {
    RequireDisplayName(player);
    Require(!model::HasBotMark(player.Name), "the bot mark is reserved for bots joining a room");
}
void RequireJoiningName(const model::Player& player) {
    RequireDisplayName(player);
    Require(!model::HasBotMark(player.Name) || model::IsBotName(player.Name),
            "a bot's name is the bot mark followed by 2 to 7 letters");
}

// ---- creation ---------------------------------------------------------------------------------

void RequireOptionsOfNewRoom(const model::Room& room) {
    // Options may be left out altogether; a key outside the three named ones refuses the creation.
    for (const auto& entry : room.Options) {
        if (entry.key() == fields::GraceSeconds || entry.key() == fields::TurnSeconds) {
            continue;  // judged below, by the model's own reading
        }
        Require(entry.key() == fields::Public,
                "the room options are \"Public\", \"GraceSeconds\" and \"TurnSeconds\"");
        Require(entry.value().is_bool(), "the room option \"Public\" is a boolean");
    }
    // Both are called only for the exception they throw on a value the model cannot read; the
    // results are dropped.
    try {
        (void)model::GraceSeconds(room);
        (void)model::TurnSeconds(room);
    } catch (const model::DocumentFormatError& error) {
        throw RuleRefusal(error.what());
    }
}

// The SitInHunts flag counts by itself, so a client cannot set it on an entry that has no sit-in
// yet.
bool HasSitIn(const model::Player& player) {
    return player.SitIn.has_value() || player.SitInHunts;
}

// The order matters: unknown keys are looked for in the raw JSON before parsing, and the check for
// exactly one player comes before the later uses of Players->front(). The owner is compared as a
// whole entry, so a RoomOwner with the creator's id but another Name is refused. Without a
// claimRoomId function no room can be created.
void CheckCreation(const Caller& caller, std::string_view id, const json::object& after,
                   const RoomIdClaim& claimRoomId) {
    RequireKnownKeys(json::value(after), kRoomFields, "a room");
    RequireKnownPlayerKeys(after);
    const auto room = ParseRoom(after, "the new");
    Require(room.RoomId == id, "RoomId must equal the document id");
    Require(id.size() == model::RoomIdLength, "a room id holds 6 characters");
    Require(
        room.Players && room.Players->size() == 1 && room.Players->front().UserId == caller.userId,
        "a new room holds its creator as its only player");
    Require(room.RoomOwner && *room.RoomOwner == room.Players->front(),
            "RoomOwner of a new room must be its creator's player entry");
    Require(!room.InGame, "InGame is set by the game functions only");
    Require(!room.GamePlay, "the game state is created by the game functions only");
    RequireOptionsOfNewRoom(room);
    Require(!HasSitIn(room.Players->front()), "sit-ins are seated by the server only");
    RequirePersonName(room.Players->front());
    // Last: a granted claim uses the id up.
    Require(claimRoomId && claimRoomId(id, caller.userId),
            "a room is created only under an id the server issued to its creator");
}

// ---- players ----------------------------------------------------------------------------------

using PlayerList = std::vector<model::Player>;

bool Contains(const PlayerList& players, std::string_view userId) {
    return std::any_of(players.begin(), players.end(),
                       [&](const model::Player& player) { return player.UserId == userId; });
}

// Relies on CheckPlayerList having found `now` exactly one entry longer than `old`: std::equal
// reads old.size() entries of `now`, and now.back() is then the newcomer.
void CheckJoin(const Caller& caller, const model::Room& before, const PlayerList& old,
               const PlayerList& now) {
    Require(std::equal(old.begin(), old.end(), now.begin()),
            "joining adds an entry at the end and leaves the others as they are");
    Require(now.back().UserId == caller.userId, "a player joins only as themselves");
    Require(!Contains(old, caller.userId), "this player is already in the room");
    Require(!HasSitIn(now.back()), "sit-ins are seated by the server only");
    Require(!before.InGame, "no one joins a room during a game");
    // The newcomer is already counted in now.size(), so a room may reach the maximum but not pass
    // it.
    Require(now.size() <= static_cast<std::size_t>(model::MAX_PLAYER_COUNT_PER_ROOM),
            "the room is full");
    RequireJoiningName(now.back());
}

void CheckKick(const Caller& caller, const model::Room& before, const PlayerList& old,
               const PlayerList& now) {
    Require(caller.userId == OwnerOf(before), "only the room owner removes a player");
    Require(!before.InGame, "no player is removed during a game");
    // The first place where the lists part is the removed seat. From A, B, C to A, C they part at
    // index 1, so B was removed. If the last entry went, the comparison runs to the end of `now`
    // and gives old.size() - 1, which is still a valid index because `old` is one longer.
    const auto firstDifference = static_cast<std::size_t>(
        std::mismatch(now.begin(), now.end(), old.begin()).second - old.begin());
    // The caller is the owner at this point, so this also stops owners from removing themselves.
    Require(old[firstDifference].UserId != OwnerOf(before), "the room owner cannot be removed");
    // Rebuilding the expected list catches edits slipped in with the removal: from A, B, C to A, X
    // the lists part at index 1, the expected result is A, C, and the write is refused.
    PlayerList expected = old;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(firstDifference));
    Require(expected == now, "a removal takes out one entry and leaves the others as they are");
}

// Members change their own Name and IsReady; the owner may renew their own entry whole.
void CheckEntryEdits(const Caller& caller, const model::Room& before, const PlayerList& old,
                     const PlayerList& now) {
    const bool callerIsOwner = caller.userId == OwnerOf(before);
    for (std::size_t i = 0; i < old.size(); ++i) {
        // Entries are compared seat by seat, so swapping two players fails here even though the
        // same people remain.
        Require(now[i].UserId == old[i].UserId, "players keep their seats");
        if (now[i] == old[i]) {
            continue;
        }
        Require(now[i].UserId == caller.userId, "a player changes only their own entry");
        // A player back at their seat may send its sit-in away; only the server seats one.
        Require(!HasSitIn(now[i]) ||
                    (now[i].SitIn == old[i].SitIn && now[i].SitInHunts == old[i].SitInHunts),
                "sit-ins are seated by the server only");
        // An unchanged name is held only to the display name rule. An entry that joined under a
        // bot name can thus still change its IsReady, while a rename may not bring in the mark.
        if (now[i].Name == old[i].Name) {
            RequireDisplayName(now[i]);
        } else {
            RequirePersonName(now[i]);
        }
        if (callerIsOwner) {
            continue;
        }
        // UserId is already held equal and a sit-in can only be cleared, so pinning Online leaves
        // just Name and IsReady free to change.
        Require(now[i].Online == old[i].Online, "a player changes only Name and IsReady");
    }
}

// The difference in length decides which kind of write this is, and each kind refuses the others'
// changes: a join cannot also edit an entry. One is added to the shorter side because subtracting
// from an unsigned size could wrap around.
void CheckPlayerList(const Caller& caller, const model::Room& before, const PlayerList& old,
                     const PlayerList& now) {
    if (now.size() == old.size() + 1) {
        CheckJoin(caller, before, old, now);
    } else if (now.size() + 1 == old.size()) {
        CheckKick(caller, before, old, now);
    } else if (now.size() == old.size()) {
        CheckEntryEdits(caller, before, old, now);
    } else {
        throw RuleRefusal("one write adds or removes at most one player");
    }
}

void CheckPlayersAndOwner(const Caller& caller, const model::Room& before, const model::Room& after,
                          bool playersChanged, bool ownerChanged) {
    // Both lists must exist and hold someone before they are dereferenced below, even when only
    // RoomOwner changed.
    Require(before.Players && !before.Players->empty(), "the room has no players");
    Require(after.Players && !after.Players->empty(), "the player list cannot be emptied");
    if (playersChanged) {
        CheckPlayerList(caller, before, *before.Players, *after.Players);
    }
    // The owner may also change their own entry alone (their ready flag, say); RoomOwner is
    // then renewed at their next re-entry. Only the server hands the role to someone else.
    if (ownerChanged) {
        Require(caller.userId == OwnerOf(before), "only the room owner changes RoomOwner");
        // Searches the written player list, so the owner can renew their entry and RoomOwner in
        // one write as long as the two match. A missing RoomOwner gives end() and is refused by
        // the same check as one that matches no entry.
        const auto own = after.RoomOwner ? std::find(after.Players->begin(), after.Players->end(),
                                                     *after.RoomOwner)
                                         : after.Players->end();
        Require(own != after.Players->end() && own->UserId == caller.userId,
                "RoomOwner must equal the owner's own player entry");
    }
}

// ---- the whole document -----------------------------------------------------------------------

// The record is the server's account of the game, written with the commit that makes each fact
// known; a client carries it as read and never changes it.
void RequireRecordUnchanged(const json::object& before, const json::object& after) {
    const auto* old = before.if_contains(fields::GamePlay);
    const auto* now = after.if_contains(fields::GamePlay);
    if (old == nullptr || now == nullptr || !old->is_object() || !now->is_object()) {
        return;  // the game state's own rules answer for a GamePlay made or removed
    }
    // Null and absent count as the same here, so writing a null Record where none was stored is
    // not refused.
    Require(SameField(old->get_object(), now->get_object(), fields::Record),
            "GamePlay.Record is written by the server only");
}

// Sees only the fields that differ. A creation field carried back unchanged passes, while altering
// or removing it is refused.
void RefuseFieldsClientsNeverChange(const FieldSet& changed) {
    for (const auto& key : changed) {
        const bool known = std::ranges::find(kRoomFields, key) != std::end(kRoomFields);
        Require(known, "\"" + key + "\" is not a field of a room");
        const bool creationOnly =
            std::ranges::find(kCreationFields, key) != std::end(kCreationFields);
        Require(!creationOnly, key + " is written only when the room is created");
        Require(key != model::paths::InGame, "InGame is set by the game functions only");
    }
}

// The raw comparison comes first, so a write that changes nothing is allowed without parsing
// either document. The sit-in branch comes before the ordinary checks and returns, so a caller who
// sits in for someone is judged only by that seat's rules.
void CheckChange(const Caller& caller, const json::object& beforeJson,
                 const json::object& afterJson) {
    const auto changed = ChangedFields(beforeJson, afterJson);
    if (changed.empty()) {
        return;
    }
    RefuseFieldsClientsNeverChange(changed);
    // Of the room's fields only these three can still be in `changed`, as the call above has
    // refused the rest.
    const bool playersChanged = changed.contains(fields::Players);
    const bool ownerChanged = changed.contains(fields::RoomOwner);
    const bool gameChanged = changed.contains(fields::GamePlay);
    // Player keys are checked only when one of these fields changed, so a move in the game is not
    // turned down over entries it leaves alone.
    if (playersChanged || ownerChanged) {
        RequireKnownPlayerKeys(afterJson);
    }
    const auto before = ParseRoom(beforeJson, "the stored");
    const auto after = ParseRoom(afterJson, "the written");
    if (const auto* seat = model::SeatSatInBy(before, caller.userId)) {
        // A sit-in makes its seat's moves, as that seat's player, and nothing else; the final
        // pick of the hunt only once the server lets it.
        Require(changed.size() == 1 && gameChanged, "a sit-in only makes its seat's moves");
        // Must come before the comparison below, which dereferences both game states.
        Require(before.GamePlay && after.GamePlay, "a sit-in plays only a running game");
        // A pick is recognised by a change in either field, so setting one without the other
        // counts too.
        const bool picks = before.GamePlay->MerlinId != after.GamePlay->MerlinId ||
                           before.GamePlay->MerlinSelected != after.GamePlay->MerlinSelected;
        Require(!picks || seat->SitInHunts, "the hunt waits for its player");
        RequireBooleanVotes(afterJson);
        // The game rules are given the seat's user id instead of the caller's, so they judge the
        // move as if the seat's own player had made it.
        detail::CheckGamePlayChange(Caller{seat->UserId, false}, before, after, afterJson);
        return;
    }
    if (playersChanged || ownerChanged) {
        CheckPlayersAndOwner(caller, before, after, playersChanged, ownerChanged);
    }
    // Not an alternative to the player checks: a write that changes both players and game state
    // has to pass both.
    if (gameChanged) {
        RequireRecordUnchanged(beforeJson, afterJson);
        RequireBooleanVotes(afterJson);
        detail::CheckGamePlayChange(caller, before, after, afterJson);
    }
}

// An empty caller id is refused first because the later checks compare it with ids from the
// document, which may be empty as well. A missing `after` means a deletion and is refused before
// `after` is dereferenced.
void CheckRoomWrite(const Caller& caller, std::string_view id,
                    const std::optional<json::object>& before,
                    const std::optional<json::object>& after, const RoomIdClaim& claimRoomId) {
    Require(!caller.userId.empty(), "sign in before writing");
    Require(after.has_value(), "no client deletes a room document");
    if (!before) {
        CheckCreation(caller, id, *after, claimRoomId);
        return;
    }
    CheckChange(caller, *before, *after);
}

}  // namespace

// Only a RuleRefusal becomes a refused verdict, with its message as the reason; other exceptions
// go on to the caller. Judging a creation is not repeatable: once allowed, its room id is used up,
// so a second call for the same write asks for a claim already spent.
RuleVerdict CheckDocumentWrite(const Caller& caller, std::string_view collection,
                               std::string_view id, const std::optional<json::object>& before,
                               const std::optional<json::object>& after,
                               const RoomIdClaim& claimRoomId) {
    if (collection != model::paths::RoomCollection) {
        return RuleVerdict::Refused("clients write only room documents");
    }
    try {
        CheckRoomWrite(caller, id, before, after, claimRoomId);
        return RuleVerdict::Allowed();
    } catch (const RuleRefusal& refusal) {
        return RuleVerdict::Refused(refusal.what());
    }
}

}  // namespace valskarn::server::rules
