/*
 * Turns stored records (room presence, chat messages, chat reports, announcements, update notices
 * and store links) into protocol maps and back. Chat messages and reports have two readers: Decode
 * treats absent or null members as unset and throws std::invalid_argument for wrong types, while
 * DecodeWritten wants the exact set of fields and throws a bad-request error. Both check only
 * shape; limits on content belong to BoundBroken, which returns the first broken rule as text, or
 * nothing. The announcement reader instead drops members it cannot use, and the update and
 * store-link readers throw std::runtime_error.
 */
#include "protocol/Records.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "model/Rules.hpp"
#include "protocol/ServiceError.hpp"
#include "protocol/Tree.hpp"

namespace valskarn::protocol {

namespace {

// A chat record's member; null reads as absent.
const Value* ChatField(const Object& record, std::string_view key) {
    const auto* found = record.if_contains(key);
    return found == nullptr || found->is_null() ? nullptr : found;
}

// Absent and null both give an empty string, so a caller cannot tell them from a stored empty
// text; only a present value of another type throws.
std::string ChatString(const Object& record, std::string_view key) {
    const auto* value = ChatField(record, key);
    if (value == nullptr) {
        return {};
    }
    if (!value->is_string()) {
        throw std::invalid_argument("Chat field " + std::string(key) + " is not a string");
    }
    return std::string(value->get_string());
}

// Boost.JSON keeps signed and unsigned integers as separate kinds, so both have to be accepted
// here. A double is refused even when it is whole, such as 5.0.
bool IsInteger(const Value& value) {
    return value.is_int64() || value.is_uint64();
}

// Call this only after IsInteger has accepted the value, since whatever is not int64 is read as
// uint64.
std::int64_t IntegerOf(const Value& value) {
    return value.is_int64() ? value.get_int64() : static_cast<std::int64_t>(value.get_uint64());
}

// Returns the error and leaves the throw to the caller. `what` states what the member must be, not
// what was found: passing "a string" produces a text ending in "is a string".
ServiceError ChatFault(std::string_view key, std::string_view what) {
    return BadRequest("a chat message's " + std::string(key) + " is " + std::string(what));
}

// A text over the limit is dropped whole rather than cut, which could split a UTF-8 character; one
// of exactly MaxTextBytes bytes is kept. Nothing is returned for an absent member or a wrong type
// either, so callers choose the fallback.
std::optional<std::string> AnnouncementTextAt(const Object& record, std::string_view key) {
    const auto* found = record.if_contains(key);
    if (found == nullptr || !found->is_string() ||
        found->get_string().size() > Announcement::MaxTextBytes) {
        return std::nullopt;
    }
    return std::string(found->get_string());
}

std::int32_t AnnouncementIdAt(const Object& record) {
    const auto* found = record.if_contains(Announcement::IdKey);
    if (found == nullptr || !found->is_int64()) {
        return 0;
    }
    // The range is checked before narrowing, so an id that does not fit reads as 0 instead of
    // wrapping into some other id: 2147483647 is kept, 2147483648 becomes 0.
    const auto id = found->get_int64();
    if (id < std::numeric_limits<std::int32_t>::min() ||
        id > std::numeric_limits<std::int32_t>::max()) {
        return 0;
    }
    return static_cast<std::int32_t>(id);
}

}  // namespace

Object RoomPresenceOptions::Encode() const {
    return Object{{PublicKey, Public}, {VersionKey, Version}, {CreatedAtKey, CreatedAt}};
}

// The entry ListsOnline looks for under a player's id; the two must agree on the key and on the
// value being a bool.
Object PresenceEntryRecord() {
    return Object{{tree::key::Online, true}};
}

// Walks players, then the user's entry, then the online flag, and answers false as soon as a level
// is missing or has the wrong type, so a damaged presence never throws. Only a real true counts: a
// number 1 or the string "true" reads as offline.
bool ListsOnline(const Value& presence, std::string_view userId) {
    const auto* record = presence.if_object();
    const auto* players = record ? record->if_contains(tree::key::Players) : nullptr;
    if (players == nullptr || !players->is_object()) {
        return false;
    }
    const auto* entry = players->get_object().if_contains(userId);
    if (entry == nullptr || !entry->is_object()) {
        return false;
    }
    const auto* online = entry->get_object().if_contains(tree::key::Online);
    return online != nullptr && online->is_bool() && online->get_bool();
}

Object ChatMessage::Encode() const {
    return Object{
        {CreatedAtKey, CreatedAt}, {NameKey, Name}, {UserIdKey, UserId}, {MessageKey, Message}};
}

// Lenient about gaps: a member that is absent or null keeps its initial value, and unknown members
// are ignored. A member of the wrong type still throws.
ChatMessage ChatMessage::Decode(const Value& value) {
    const auto* record = value.if_object();
    if (record == nullptr) {
        throw std::invalid_argument("A chat record must be a map");
    }
    ChatMessage chat;
    if (const auto* createdAt = ChatField(*record, CreatedAtKey)) {
        if (!IsInteger(*createdAt)) {
            throw std::invalid_argument("Chat field CreatedAt is not an integer");
        }
        chat.CreatedAt = IntegerOf(*createdAt);
    }
    chat.Name = ChatString(*record, NameKey);
    chat.UserId = ChatString(*record, UserIdKey);
    chat.Message = ChatString(*record, MessageKey);
    return chat;
}

// Unlike Decode, this accepts no gaps: each member must be present with the right type, and null
// fails the type check. Unknown keys are refused first, so a record with both a stray key and a
// missing member is answered with the stray key.
ChatMessage ChatMessage::DecodeWritten(const Object& record) {
    for (const auto& entry : record) {
        bool known = false;
        for (const auto key : Keys) {
            known = known || entry.key() == key;
        }
        if (!known) {
            throw BadRequest("\"" + std::string(entry.key()) +
                             "\" is not a field of a chat message");
        }
    }
    const auto* createdAt = record.if_contains(CreatedAtKey);
    if (createdAt == nullptr || !IsInteger(*createdAt)) {
        throw ChatFault(CreatedAtKey, "an integer");
    }
    ChatMessage chat;
    chat.CreatedAt = IntegerOf(*createdAt);
    // Each pair holds a pointer into `chat`, so the copied pairs still write to the message being
    // built. Their order decides which fault is reported when several members are wrong.
    for (auto [key, field] : {std::pair{NameKey, &chat.Name}, std::pair{UserIdKey, &chat.UserId},
                              std::pair{MessageKey, &chat.Message}}) {
        const auto* value = record.if_contains(key);
        if (value == nullptr || !value->is_string()) {
            throw ChatFault(key, "a string");
        }
        *field = std::string(value->get_string());
    }
    return chat;
}

std::optional<std::string> ChatMessage::BoundBroken() const {
    if (!model::IsDisplayName(Name)) {
        return "a chat message's Name holds 3 to 8 characters";
    }
    if (model::HasBotMark(Name)) {
        return "bots do not write in the chat";
    }
    // No length means the text is not valid UTF-8; this has to be ruled out before the length is
    // dereferenced below.
    const auto length = model::Utf16Length(Message);
    if (!length) {
        return "a chat message's text is not valid UTF-8";
    }
    if (*length < 1 || *length > model::MaxChatMessageLength) {
        return "a chat message holds 1 to " + std::to_string(model::MaxChatMessageLength) +
               " characters";
    }
    return std::nullopt;
}

namespace {

ServiceError ReportFault(std::string_view key, std::string_view what) {
    return BadRequest("a chat report's " + std::string(key) + " is " + std::string(what));
}

// A user id or room id as one step of a tree path: printable, no separator or dot.
bool IsPathStep(std::string_view text, std::size_t maxBytes) {
    if (text.empty() || text.size() > maxBytes) {
        return false;
    }
    // The byte is compared as unsigned because char may be signed: the bytes of a non-ASCII
    // character, 0x80 and up, would then be negative and fall under the `<= 0x20` test. As written
    // they pass, while space, control characters and DEL are refused.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '/' || c == '.' || c == '#' || c == '$' ||
            c == '[' || c == ']') {
            return false;
        }
    }
    return true;
}

}  // namespace

Object ChatReport::Encode() const {
    return Object{{CreatedAtKey, CreatedAt},
                  {ReporterKey, Reporter},
                  {ReportedKey, Reported},
                  {MessageKey, Message},
                  {RoomIdKey, RoomId}};
}

// Reads as leniently as ChatMessage::Decode: absent or null members keep their initial values, and
// wrong types throw.
ChatReport ChatReport::Decode(const Value& value) {
    const auto* record = value.if_object();
    if (record == nullptr) {
        throw std::invalid_argument("A chat report must be a map");
    }
    ChatReport report;
    if (const auto* createdAt = ChatField(*record, CreatedAtKey)) {
        if (!IsInteger(*createdAt)) {
            throw std::invalid_argument("Report field createdAt is not an integer");
        }
        report.CreatedAt = IntegerOf(*createdAt);
    }
    for (auto [key, field] :
         {std::pair{ReporterKey, &report.Reporter}, std::pair{ReportedKey, &report.Reported},
          std::pair{MessageKey, &report.Message}, std::pair{RoomIdKey, &report.RoomId}}) {
        if (const auto* found = ChatField(*record, key)) {
            if (!found->is_string()) {
                throw std::invalid_argument("Report field " + std::string(key) +
                                            " is not a string");
            }
            *field = std::string(found->get_string());
        }
    }
    return report;
}

// All members are required, roomId included: a report without a room has to send it as an empty
// string, which BoundBroken accepts, rather than leave it out.
ChatReport ChatReport::DecodeWritten(const Object& record) {
    for (const auto& entry : record) {
        if (std::find(Keys.begin(), Keys.end(), entry.key()) == Keys.end()) {
            throw BadRequest("\"" + std::string(entry.key()) +
                             "\" is not a field of a chat report");
        }
    }
    const auto* createdAt = record.if_contains(CreatedAtKey);
    if (createdAt == nullptr || !IsInteger(*createdAt)) {
        throw ReportFault(CreatedAtKey, "an integer");
    }
    ChatReport report;
    report.CreatedAt = IntegerOf(*createdAt);
    for (auto [key, field] :
         {std::pair{ReporterKey, &report.Reporter}, std::pair{ReportedKey, &report.Reported},
          std::pair{MessageKey, &report.Message}, std::pair{RoomIdKey, &report.RoomId}}) {
        const auto* value = record.if_contains(key);
        if (value == nullptr || !value->is_string()) {
            throw ReportFault(key, "a string");
        }
        *field = std::string(value->get_string());
    }
    return report;
}

std::optional<std::string> ChatReport::BoundBroken() const {
    // As long as the longest user id a sign-in gives out, with room to spare.
    constexpr std::size_t MaxUserIdBytes = 128;
    if (!IsPathStep(Reported, MaxUserIdBytes)) {
        return "a chat report names the reported user's id";
    }
    if (Reported == Reporter) {
        return "nobody reports themselves";
    }
    // `!length` comes first so that invalid UTF-8 is refused without dereferencing an empty
    // optional. The bounds are those of a chat message, since the report quotes one.
    const auto length = model::Utf16Length(Message);
    if (!length || *length < 1 || *length > model::MaxChatMessageLength) {
        return "a chat report quotes a message of 1 to " +
               std::to_string(model::MaxChatMessageLength) + " characters";
    }
    // An empty room id is allowed; otherwise it must be usable as a single path step, as the
    // reported user's id must.
    if (!RoomId.empty() && !IsPathStep(RoomId, MaxRoomIdBytes)) {
        return "a chat report's roomId is empty or a room id";
    }
    return std::nullopt;
}

Object Announcement::Encode() const {
    Object record{{IdKey, id}, {TextKey, text}, {DefaultTextKey, defaultText}};
    // The map of translations is left out when there are none; Decode reads its absence as no
    // translations.
    if (!localisedText.empty()) {
        Object local;
        for (const auto& [code, localText] : localisedText) {
            local[code] = localText;
        }
        record[LocalTextKey] = std::move(local);
    }
    return record;
}

// Only a record that is not a map throws. An unusable id becomes 0, an unusable text becomes
// empty, and an unusable translation is skipped, so one bad member does not lose the rest.
Announcement Announcement::Decode(const Value& record) {
    if (!record.is_object()) {
        throw std::invalid_argument("The announcement record is not a map");
    }
    const auto& fields = record.get_object();
    Announcement announcement;
    announcement.id = AnnouncementIdAt(fields);
    announcement.text = AnnouncementTextAt(fields, TextKey).value_or("");
    announcement.defaultText = AnnouncementTextAt(fields, DefaultTextKey).value_or("");
    const auto* local = fields.if_contains(LocalTextKey);
    if (local != nullptr && local->is_object()) {
        // Goes through the known languages rather than the record's keys, so translations under
        // other codes are ignored. An empty translation is still a string and is kept as an entry.
        for (const auto code : Languages) {
            if (auto localText = AnnouncementTextAt(local->get_object(), code)) {
                announcement.localisedText.emplace(std::string(code), std::move(*localText));
            }
        }
    }
    return announcement;
}

Object UpdateNotice::Encode() const {
    return Object{{"current", Current}, {"available", Available}};
}

// Both members are required and there is no fallback. `current` must be held as a signed integer,
// so 3 is accepted and 3.0 is not.
UpdateNotice UpdateNotice::Decode(const Value& record) {
    const auto* object = record.if_object();
    if (object == nullptr) {
        throw std::runtime_error("The update record is not a map");
    }
    const auto* current = object->if_contains("current");
    const auto* available = object->if_contains("available");
    if (current == nullptr || !current->is_int64()) {
        throw std::runtime_error("The update record's \"current\" is not a whole number");
    }
    if (available == nullptr || !available->is_bool()) {
        throw std::runtime_error("The update record's \"available\" is not true or false");
    }
    return {current->get_int64(), available->get_bool()};
}

StoreUrls StoreUrls::Decode(const Value& record) {
    const auto* links = record.if_object();
    if (links == nullptr) {
        throw std::runtime_error("The store links record is not a map");
    }
    // Keeps three cases apart: an absent key gives no value, a string gives its text, and anything
    // else, null included, gives an empty string. A present but unusable link therefore does not
    // look like a missing one.
    const auto link = [links](std::string_view key) -> std::optional<std::string> {
        const auto* value = links->if_contains(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        return value->is_string() ? std::string(value->get_string()) : std::string();
    };
    return {link(PlayStoreKey), link(AppleStoreKey)};
}

// Tests whether a link has a value, not whether it is empty, so an empty link is written out and
// reads back as present, while an absent one stays absent.
Object StoreUrls::Encode() const {
    Object children;
    if (PlayStore) {
        children[PlayStoreKey] = *PlayStore;
    }
    if (AppleStore) {
        children[AppleStoreKey] = *AppleStore;
    }
    return children;
}

}  // namespace valskarn::protocol
