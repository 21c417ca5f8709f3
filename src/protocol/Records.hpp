#pragma once
// The records kept at the realtime tree's locations (Tree.hpp), each with its keys, its bounds
// and one encode/decode pair. Writers encode; the app decodes leniently, as its screens read
// what operators and other players left there; the server's rules read chat messages strictly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/Frames.hpp"

namespace valskarn::protocol {

// Beside the players of room/ROOM: written once by the owner when the room is made.
struct RoomPresenceOptions {
    static constexpr std::string_view PublicKey = "public";
    static constexpr std::string_view VersionKey = "version";
    // The server puts its own time here (and in a chat message's CreatedAt).
    static constexpr std::string_view CreatedAtKey = "createdAt";
    static bool IsKey(std::string_view key) {
        return key == PublicKey || key == VersionKey || key == CreatedAtKey;
    }

    bool Public = false;
    std::int64_t Version = 0;
    std::int64_t CreatedAt = 0;
    Object Encode() const;
};

// room/ROOM/players/USER: a connected player's entry, {"online": true}.
Object PresenceEntryRecord();
// Whether a room's presence record, as read back, lists `userId` online.
bool ListsOnline(const Value& presence, std::string_view userId);

// chat/public/KEY and chat/room/ROOM/KEY.
struct ChatMessage {
    static constexpr std::string_view CreatedAtKey = "CreatedAt";
    static constexpr std::string_view NameKey = "Name";
    static constexpr std::string_view UserIdKey = "UserId";
    static constexpr std::string_view MessageKey = "Message";
    // In the order they are stored.
    static constexpr std::array<std::string_view, 4> Keys = {CreatedAtKey, NameKey, UserIdKey,
                                                             MessageKey};

    std::int64_t CreatedAt = 0;  // Unix seconds, the server's
    std::string Name;
    std::string UserId;
    std::string Message;
    bool operator==(const ChatMessage&) const = default;

    Object Encode() const;
    // The app's reading: missing keys read as defaults; a value that is no map, or a key of the
    // wrong type, throws std::invalid_argument naming the key.
    static ChatMessage Decode(const Value& value);
    // The server's reading of a written message: every key with its type and no other. Throws
    // a bad-request ServiceError whose message names the first fault.
    static ChatMessage DecodeWritten(const Object& record);
    // The first bound a sent message breaks, as the refusal says it: a display name of 3 to 8
    // characters without the bots' mark, a text of 1 to 160 UTF-16 units; none when it keeps
    // them all.
    std::optional<std::string> BoundBroken() const;
};

// reports/KEY: a player's report of a chat message, as the chat panel saw it, for the operators.
struct ChatReport {
    static constexpr std::string_view CreatedAtKey = "createdAt";
    static constexpr std::string_view ReporterKey = "reporter";
    static constexpr std::string_view ReportedKey = "reported";
    static constexpr std::string_view MessageKey = "message";
    static constexpr std::string_view RoomIdKey = "roomId";
    static constexpr std::array<std::string_view, 5> Keys = {CreatedAtKey, ReporterKey, ReportedKey,
                                                             MessageKey, RoomIdKey};
    // Longer than any room id, so that a report never carries a page of text in that field.
    static constexpr std::size_t MaxRoomIdBytes = 64;

    std::int64_t CreatedAt = 0;  // Unix seconds, the server's
    std::string Reporter;        // user ids
    std::string Reported;
    std::string Message;  // as it was sent, before the profanity filter
    std::string RoomId;   // empty for the public channel
    bool operator==(const ChatReport&) const = default;

    Object Encode() const;
    // The operators' reading: missing keys read as defaults; a value that is no map, or a key of
    // the wrong type, throws std::invalid_argument naming the key.
    static ChatReport Decode(const Value& value);
    // The server's reading of a written report: every key with its type and no other. Throws a
    // bad-request ServiceError whose message names the first fault.
    static ChatReport DecodeWritten(const Object& record);
    // The first bound a written report breaks: a reported user id, a message of 1 to 160 UTF-16
    // units, a short room id; none when it keeps them all.
    std::optional<std::string> BoundBroken() const;
};

// announcements: the operators' one ticker line, in the app's languages.
struct Announcement {
    static constexpr std::string_view IdKey = "id";
    static constexpr std::string_view TextKey = "text";
    static constexpr std::string_view DefaultTextKey = "default_text";
    static constexpr std::string_view LocalTextKey = "local_text";
    // The languages a text may be given in, in the order a record is read.
    static constexpr std::array<std::string_view, 8> Languages = {"ar", "fr", "de", "it",
                                                                  "ko", "ru", "es", "en"};
    // A longer text is treated as absent: a ticker line, not a page.
    static constexpr std::size_t MaxTextBytes = 2048;

    std::int32_t id = 0;
    std::string text;
    std::map<std::string, std::string> localisedText;  // language code -> text
    std::string defaultText;

    // "local_text" only when some language has its text.
    Object Encode() const;
    // A record that is not a map throws std::invalid_argument; within a map, a field of the
    // wrong type, an over-long text or a language outside the eight is left out, so that one
    // bad field never hides the others.
    static Announcement Decode(const Value& record);
};

// update/PLATFORM: the newest version for that platform, and whether it is offered.
struct UpdateNotice {
    std::int64_t Current = 0;
    bool Available = false;
    Object Encode() const;
    // Throws std::runtime_error for a record that is not a map or lacks either member.
    static UpdateNotice Decode(const Value& record);
};

// url: the two store pages the app links to; either may be absent.
struct StoreUrls {
    static constexpr std::string_view PlayStoreKey = "play_store";
    static constexpr std::string_view AppleStoreKey = "apple_store";
    static constexpr std::size_t MaxUrlBytes = 2048;

    std::optional<std::string> PlayStore;
    std::optional<std::string> AppleStore;
    // Only the links given, as an update of the record's children.
    Object Encode() const;
    // Throws std::runtime_error for a record that is not a map. A link that is no string reads
    // as empty, which opens nothing, so the reader refuses it as it would a bad address.
    static StoreUrls Decode(const Value& record);
};

}  // namespace valskarn::protocol
