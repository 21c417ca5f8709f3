/*
 * Judges a client's write to the tree by comparing the value before and after it. The path is
 * classified by its shape; a container is taken apart child by child, so a broad write passes only
 * if each changed entry below it would pass by itself, and the first refusal ends the whole
 * judgement. Ownership and membership come from the stored room document, found through the
 * context, and not from the tree. Removals on disconnect go through the same judge, and
 * StampServerTimes uses the same classification to find the creation times it overwrites.
 */
#include "server/rules/TreeRules.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "model/RoomJson.hpp"
#include "model/Rules.hpp"
#include "protocol/Records.hpp"
#include "protocol/ServiceError.hpp"
#include "protocol/Tree.hpp"
#include "server/Paths.hpp"
#include "server/rules/RoomRuleParts.hpp"

namespace valskarn::server::rules {

namespace json = boost::json;
namespace key = protocol::tree::key;
using protocol::ChatMessage;
using protocol::ChatReport;
using protocol::RoomPresenceOptions;

namespace {

using Segments = std::vector<std::string>;

// What a location holds. Containers hold other users' entries and are judged child by child.
enum class Node {
    Container,
    RoomOption,     // room/ID/public, version, createdAt
    PresenceEntry,  // room/ID/players/UID
    PresenceFlag,   // room/ID/players/UID/online
    OnlineEntry,    // onlinePlayers/UID
    PublicMessage,  // chat/public/KEY
    RoomMessage,    // chat/room/ID/KEY
    Report,         // reports/KEY
    OperatorData,   // announcements, update, url and everything below them
    Unknown,
};

// Throws RuleRefusal on an empty step, so it belongs inside Judged. StampServerTimes runs outside
// it and therefore calls server::SplitPath directly.
Segments SplitPath(std::string_view path) {
    auto segments = server::SplitPath(path, '/');
    for (const auto& segment : segments) {
        Require(!segment.empty(), "the path \"" + std::string(path) + "\" has an empty step");
    }
    return segments;
}

std::string Join(const Segments& segments) {
    std::string path;
    for (const auto& segment : segments) {
        if (!path.empty()) {
            path += '/';
        }
        path += segment;
    }
    return path;
}

// Depth is tested first, then the keys. With four steps, room/ID/players/UID is a presence entry,
// while any other third key at that depth is Unknown and so refused.
Node ClassifyRoomBranch(const Segments& s) {
    switch (s.size()) {
        case 1:
        case 2:
            return Node::Container;
        case 3:
            if (RoomPresenceOptions::IsKey(s[2])) {
                return Node::RoomOption;
            }
            return s[2] == key::Players ? Node::Container : Node::Unknown;
        case 4:
            return s[2] == key::Players ? Node::PresenceEntry : Node::Unknown;
        case 5:
            return s[2] == key::Players && s[4] == key::Online ? Node::PresenceFlag : Node::Unknown;
        default:
            return Node::Unknown;
    }
}

Node ClassifyChatBranch(const Segments& s) {
    if (s.size() == 1) {
        return Node::Container;
    }
    if (s[1] == key::PublicChat) {
        if (s.size() == 2) {
            return Node::Container;
        }
        return s.size() == 3 ? Node::PublicMessage : Node::Unknown;
    }
    if (s[1] == key::RoomChat) {
        // Covers chat/room and chat/room/ID, the latter holding one room's messages by key.
        if (s.size() <= 3) {
            return Node::Container;
        }
        return s.size() == 4 ? Node::RoomMessage : Node::Unknown;
    }
    return Node::Unknown;
}

Node Classify(const Segments& s) {
    // A write at the root is split into its top keys, each judged by its own rule.
    if (s.empty()) {
        return Node::Container;
    }
    const auto& top = s.front();
    // Matches at any depth and is not a container, so a single credential check covers the whole
    // subtree.
    if (top == key::Announcements || top == key::Updates || top == key::StoreUrls) {
        return Node::OperatorData;
    }
    if (top == key::Rooms) {
        return ClassifyRoomBranch(s);
    }
    if (top == key::OnlinePlayers) {
        if (s.size() == 1) {
            return Node::Container;
        }
        return s.size() == 2 ? Node::OnlineEntry : Node::Unknown;
    }
    if (top == key::Chat) {
        return ClassifyChatBranch(s);
    }
    if (top == key::Reports) {
        if (s.size() == 1) {
            return Node::Container;
        }
        return s.size() == 2 ? Node::Report : Node::Unknown;
    }
    return Node::Unknown;
}

// The tree holds no null and no empty map: both mean that nothing is there.
bool IsAbsent(const json::value& value) {
    return value.is_null() || (value.is_object() && value.get_object().empty());
}

// Treats null and {} as equal, at the top level only. {"a": {}} against null counts as a
// difference here, but in a container JudgeChildren then compares {} with null for "a" and finds
// nothing to judge.
bool SameValue(const json::value& a, const json::value& b) {
    if (IsAbsent(a) || IsAbsent(b)) {
        return IsAbsent(a) && IsAbsent(b);
    }
    return a == b;
}

// Boost.JSON holds whole numbers as either of two kinds. A double is not accepted, even a whole
// one such as 3.0.
bool IsInteger(const json::value& value) {
    return value.is_int64() || value.is_uint64();
}

// Holds references to the caller and the context, so it must not outlive the check that creates
// it. Its methods return when a write is allowed and throw RuleRefusal when it is not.
class TreeJudge {
public:
    TreeJudge(const Caller& caller, const TreeRuleContext& context)
        : caller_(caller), context_(context) {}

    // Calls itself through JudgeChildren until it reaches something other than a container. No
    // container lies deeper than three steps, so that recursion ends by the fourth. Containers
    // skip the sign-in test because each changed entry below them meets it in its own call.
    void Judge(const Segments& path, const json::value& before, const json::value& after) const {
        const auto node = Classify(path);
        // The operators' credential alone opens the operators' data; everything else is
        // written in a signed-in player's name.
        if (node != Node::Container && node != Node::OperatorData) {
            Require(!caller_.userId.empty(), "sign in before writing");
        }
        switch (node) {
            case Node::Container:
                JudgeChildren(path, before, after);
                return;
            case Node::RoomOption:
                JudgeRoomOption(path, before, after);
                return;
            // An entry and its flag share one rule and differ only in the value they must hold:
            // the whole record here, plain true for the flag.
            case Node::PresenceEntry:
                JudgePresence(path, after, protocol::PresenceEntryRecord());
                return;
            case Node::PresenceFlag:
                JudgePresence(path, after, json::value(true));
                return;
            case Node::OnlineEntry:
                JudgeOnlineEntry(path, after);
                return;
            case Node::PublicMessage:
                JudgeMessage(path.back(), before, after);
                return;
            case Node::RoomMessage:
                // Membership is tested here because JudgeMessage receives only the message key and
                // never learns the room.
                Require(IsMemberOfRoom(path[2]), "only players of the room write in its chat");
                JudgeMessage(path.back(), before, after);
                return;
            case Node::Report:
                JudgeReport(path.back(), before, after);
                return;
            case Node::OperatorData:
                JudgeOperatorData(path);
                return;
            case Node::Unknown:
                // Leaves the switch for the refusal below, so a location stays closed to clients
                // until Classify gives it a kind.
                break;
        }
        throw RuleRefusal("clients may not write \"" + Join(path) + "\"");
    }

    // The old value is taken to be true and the new one null. Chat messages, reports and room
    // options demand that nothing was there before, so they are refused; what can pass is the
    // caller's own presence or online entry, and operators' data for an operator.
    void JudgeDisconnectRemoval(const Segments& path) const {
        const auto node = Classify(path);
        Require(node != Node::Container,
                "a removal on disconnect names a single entry, not \"" + Join(path) + "\"");
        // Someone else's entry would stay or go with the caller's connection, not their own.
        if (node == Node::PresenceEntry || node == Node::PresenceFlag) {
            // Needed on top of JudgePresence, which would also let the room's owner remove another
            // player's entry.
            Require(path[3] == caller_.userId,
                    "a removal on disconnect names only the caller's own entries");
        }
        // Judged as the removal of whatever will be there when the connection ends.
        Judge(path, json::value(true), json::value(nullptr));
    }

private:
    // An absent `after` clears the container, which makes every entry in `before` a removal to be
    // judged. Writing null over chat/public is thus refused as soon as it holds one message.
    void JudgeChildren(const Segments& path, const json::value& before,
                       const json::value& after) const {
        Require(after.is_object() || IsAbsent(after),
                "\"" + Join(path) + "\" holds entries, not a plain value");
        // Keys come from both sides so that removals are seen as well as additions. From {a, b} to
        // {b, c}, a is judged as removed, c as added, and b only if its value differs. The set's
        // sorted order also fixes which refusal is reported first.
        std::set<std::string> keys;
        for (const auto* value : {&before, &after}) {
            if (value->is_object()) {
                for (const auto& entry : value->get_object()) {
                    keys.emplace(entry.key());
                }
            }
        }
        for (const auto& key : keys) {
            const auto& old = ChildOf(before, key);
            const auto& now = ChildOf(after, key);
            // Other users' untouched entries must be skipped, or rewriting a container with one
            // new entry of one's own would be refused because of theirs.
            if (SameValue(old, now)) {
                continue;
            }
            Segments child = path;
            child.push_back(key);
            Judge(child, old, now);
        }
    }

    // Returns a reference into `value`, or to a static null when there is no such child, so the
    // result stays valid as long as `value` does.
    static const json::value& ChildOf(const json::value& value, const std::string& key) {
        static const json::value kNothing;
        if (!value.is_object()) {
            return kNothing;
        }
        const auto* child = value.get_object().if_contains(key);
        return child ? *child : kNothing;
    }

    // room/ID/players/UID[/online]: a member sets only their own flag; a member's entry is
    // removed by the member or, after a kick, by the room's owner.
    void JudgePresence(const Segments& path, const json::value& after,
                       const json::value& online) const {
        // Both kinds of node that lead here have at least four steps, so path[3] exists.
        const auto& roomId = path[1];
        const auto& userId = path[3];
        if (IsAbsent(after)) {
            // Players remove their own entry without any room lookup, so it works even after the
            // room is gone or they have left it.
            Require(userId == caller_.userId || IsOwnerOfRoom(roomId),
                    "only the player or the room owner removes a player's presence");
            return;
        }
        Require(userId == caller_.userId, "a player sets only their own presence");
        Require(after == online, "a presence entry holds exactly \"online\": true");
        // Comes last because it fetches and parses the room document, which the plain comparisons
        // above can make needless.
        Require(IsMemberOfRoom(roomId), "only players of an existing room set presence in it");
    }

    void JudgeRoomOption(const Segments& path, const json::value& before,
                         const json::value& after) const {
        Require(IsAbsent(before) && !IsAbsent(after),
                "room options are written once, when the room is created");
        // The owner is read from the stored room document, so that document has to exist before
        // its options are written.
        Require(IsOwnerOfRoom(path[1]), "only the room owner writes its options");
        const auto& option = path[2];
        if (option == RoomPresenceOptions::PublicKey) {
            Require(after.is_bool(), "the option \"" + option + "\" is a boolean");
        } else {
            // Classify lets only keys known to RoomPresenceOptions through, and each of them but
            // the public flag is held to be an integer.
            Require(IsInteger(after), "the option \"" + option + "\" is an integer");
        }
    }

    void JudgeOnlineEntry(const Segments& path, const json::value& after) const {
        Require(path[1] == caller_.userId, "a player sets only their own online entry");
        // An absent value is the player's entry being removed; false is not a way to say offline
        // and is refused.
        Require(IsAbsent(after) || after == json::value(true),
                "an online entry holds exactly true");
    }

    void JudgeMessage(const std::string& key, const json::value& before,
                      const json::value& after) const {
        Require(IsAbsent(before) && !IsAbsent(after),
                "a chat message is never changed or removed once written");
        // The key carries its own time, which has to fall in the window around the server's clock
        // that the context sets.
        Require(IsRecentPushKey(key, context_.Now, context_.KeyClockSkew, context_.KeyAhead),
                "a chat message is written under a fresh push key");
        Require(after.is_object(), "a chat message is a record");
        ChatMessage message;
        try {
            message = ChatMessage::DecodeWritten(after.get_object());
        } catch (const protocol::ServiceError& malformed) {
            // Judged catches only RuleRefusal, so a decoding error has to be translated or it
            // would escape the check as an exception.
            throw RuleRefusal(malformed.what());
        }
        Require(message.UserId == caller_.userId,
                "a chat message carries its sender's own user id");
        const auto broken = message.BoundBroken();
        // Both arguments are evaluated even when no bound is broken, which is why value_or is used
        // and not a dereference.
        Require(!broken, broken.value_or(""));
    }

    // Like a chat message: made once, under a fresh key, in the reporter's own name. Its fields
    // are only what the reporter's panel showed, so nothing is checked against the chat.
    void JudgeReport(const std::string& key, const json::value& before,
                     const json::value& after) const {
        Require(IsAbsent(before) && !IsAbsent(after),
                "a chat report is never changed or removed by a client");
        Require(IsRecentPushKey(key, context_.Now, context_.KeyClockSkew, context_.KeyAhead),
                "a chat report is written under a fresh push key");
        Require(after.is_object(), "a chat report is a record");
        ChatReport report;
        try {
            // As with a chat message, a decoding error is turned into a refusal carrying the
            // decoder's own text.
            report = ChatReport::DecodeWritten(after.get_object());
        } catch (const protocol::ServiceError& malformed) {
            throw RuleRefusal(malformed.what());
        }
        Require(report.Reporter == caller_.userId,
                "a chat report carries its reporter's own user id");
        const auto broken = report.BoundBroken();
        Require(!broken, broken.value_or(""));
    }

    void JudgeOperatorData(const Segments& path) const {
        Require(caller_.isOperator,
                "\"" + path.front() + "\" is written only with the operators' credential");
    }

    // Gives none when there is no lookup, the id has the wrong length, no document is stored or
    // the document does not parse. Both callers read none as "no", so doubt about a room ends in
    // refusal. The length is tested first to spare a lookup for an id that cannot exist.
    std::optional<model::Room> RoomOf(const std::string& roomId) const {
        if (!context_.Rooms || roomId.size() != model::RoomIdLength) {
            return std::nullopt;
        }
        const auto document = context_.Rooms(roomId);
        if (!document) {
            return std::nullopt;
        }
        try {
            return model::RoomFromJson(json::value(*document));
        } catch (const model::DocumentFormatError&) {
            return std::nullopt;
        }
    }

    bool IsOwnerOfRoom(const std::string& roomId) const {
        const auto room = RoomOf(roomId);
        // OwnerOf is empty for a room without players, so an empty user id must be ruled out or it
        // would match as the owner.
        return room && !caller_.userId.empty() && detail::OwnerOf(*room) == caller_.userId;
    }

    bool IsMemberOfRoom(const std::string& roomId) const {
        const auto room = RoomOf(roomId);
        return room && detail::IsMember(*room, caller_.userId);
    }

    const Caller& caller_;
    const TreeRuleContext& context_;
};

using protocol::tree::PushKeyAlphabet;
using protocol::tree::PushKeyLength;
using protocol::tree::PushKeyTimeLength;

// Changes `value` in place, replacing whatever creation time the client sent. A message or report
// that is not an object is left alone, since the judge refuses it anyway.
void StampAt(const Segments& path, json::value& value, std::int64_t nowSeconds) {
    switch (Classify(path)) {
        case Node::PublicMessage:
        case Node::RoomMessage:
            if (auto* record = value.if_object()) {
                (*record)[ChatMessage::CreatedAtKey] = nowSeconds;
            }
            return;
        case Node::Report:
            if (auto* record = value.if_object()) {
                (*record)[protocol::ChatReport::CreatedAtKey] = nowSeconds;
            }
            return;
        case Node::RoomOption:
            // A null stays null, so that a removal is not turned into a write of the current time.
            if (path[2] == RoomPresenceOptions::CreatedAtKey && !value.is_null()) {
                value = nowSeconds;
            }
            return;
        case Node::Container:
            if (auto* children = value.if_object()) {
                // Only the children's values change, never this object's own set of keys, so the
                // iteration stays valid.
                for (auto& child : *children) {
                    Segments below = path;
                    below.emplace_back(child.key());
                    StampAt(below, child.value(), nowSeconds);
                }
            }
            return;
        default:
            return;
    }
}

RuleVerdict Judged(const std::function<void()>& judge) {
    try {
        judge();
        return RuleVerdict::Allowed();
    } catch (const RuleRefusal& refusal) {
        return RuleVerdict::Refused(refusal.what());
    }
}

}  // namespace

RuleVerdict CheckTreeWrite(const Caller& caller, std::string_view path, const json::value& before,
                           const json::value& after, const TreeRuleContext& context) {
    return Judged([&] {
        // The path is split before the comparison, so a path with an empty step is refused even
        // when the write would change nothing.
        const auto segments = SplitPath(path);
        if (SameValue(before, after)) {
            return;  // nothing changes
        }
        TreeJudge(caller, context).Judge(segments, before, after);
    });
}

RuleVerdict CheckTreeDisconnectRemoval(const Caller& caller, std::string_view path,
                                       const TreeRuleContext& context) {
    return Judged([&] { TreeJudge(caller, context).JudgeDisconnectRemoval(SplitPath(path)); });
}

// Meant to run before CheckTreeWrite, so that the value judged is the stamped one. It reports no
// error itself.
void StampServerTimes(std::string_view path, json::value& after, std::int64_t nowSeconds) {
    const auto segments = server::SplitPath(path, '/');
    if (std::any_of(segments.begin(), segments.end(), [](const auto& s) { return s.empty(); })) {
        return;  // refused when judged
    }
    StampAt(segments, after, nowSeconds);
}

// Reads the first PushKeyTimeLength characters as a base-64 number of microseconds since the
// epoch, most significant digit first, and tests it against a window around `now`.
bool IsRecentPushKey(std::string_view key, std::chrono::system_clock::time_point now,
                     std::chrono::seconds skew, std::chrono::seconds ahead) {
    if (key.size() != PushKeyLength) {
        return false;
    }
    std::int64_t micros = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto digit = PushKeyAlphabet.find(key[i]);
        // The characters after the time part add nothing to the number but must still belong to
        // the alphabet.
        if (digit == std::string_view::npos) {
            return false;
        }
        if (i < PushKeyTimeLength) {
            // Leading digits 1 and 2, for instance, give 1 * 64 + 2 = 66 before the next digit is
            // added.
            micros = micros * 64 + static_cast<std::int64_t>(digit);
        }
    }
    using std::chrono::microseconds;
    const auto nowMicros = std::chrono::duration_cast<microseconds>(now.time_since_epoch()).count();
    const auto skewMicros = std::chrono::duration_cast<microseconds>(skew).count();
    const auto aheadMicros = std::chrono::duration_cast<microseconds>(ahead).count();
    // Both ends are included. With `now` at 1000 s, a skew of 60 s and 5 s ahead, keys from 940 s
    // to 1005 s pass.
    return micros >= nowMicros - skewMicros && micros <= nowMicros + aheadMicros;
}

}  // namespace valskarn::server::rules
