/*
 * Spells out the slash-separated paths of the realtime tree, one function for each location.
 * Functions for a fixed top-level location copy its key, while the deeper ones hand their keys and
 * ids, outermost first, to one joining helper. Nothing is looked up or kept between calls.
 */
#include "protocol/Tree.hpp"

#include <initializer_list>

#include "protocol/Records.hpp"

namespace valskarn::protocol::tree {

namespace {

// A slash goes in only once the path has text, so no path starts with one: "room", "r1", "players"
// gives "room/r1/players". Steps go in as they are, so an empty id after "room" gives "room/", and
// an id holding a slash would add a level.
std::string Join(std::initializer_list<std::string_view> steps) {
    std::string path;
    for (const auto step : steps) {
        if (!path.empty()) {
            path += '/';
        }
        path += step;
    }
    return path;
}

}  // namespace

std::string AllPresence() {
    return std::string(key::Rooms);
}
std::string Presence(std::string_view roomId) {
    return Join({key::Rooms, roomId});
}
std::string PresencePlayers(std::string_view roomId) {
    return Join({key::Rooms, roomId, key::Players});
}
std::string PresenceEntry(std::string_view roomId, std::string_view userId) {
    return Join({key::Rooms, roomId, key::Players, userId});
}
std::string PresenceFlag(std::string_view roomId, std::string_view userId) {
    return Join({key::Rooms, roomId, key::Players, userId, key::Online});
}

std::string OnlinePlayers() {
    return std::string(key::OnlinePlayers);
}
std::string OnlineEntry(std::string_view userId) {
    return Join({key::OnlinePlayers, userId});
}

namespace chat {
std::string Root() {
    return std::string(key::Chat);
}
std::string AllRooms() {
    return Join({key::Chat, key::RoomChat});
}
std::string Public() {
    return Join({key::Chat, key::PublicChat});
}
std::string Room(std::string_view roomId) {
    return Join({key::Chat, key::RoomChat, roomId});
}
}  // namespace chat

std::string Announcements() {
    return std::string(key::Announcements);
}
// Takes its middle step from the record's own key, so "fr" gives "announcements/local_text/fr",
// inside the Announcement.
std::string AnnouncementText(std::string_view language) {
    return Join({key::Announcements, Announcement::LocalTextKey, language});
}
std::string Updates() {
    return std::string(key::Updates);
}
std::string Update(std::string_view platform) {
    return Join({key::Updates, platform});
}
std::string StoreUrls() {
    return std::string(key::StoreUrls);
}

std::string Ban(std::string_view userId) {
    return Join({key::Bans, userId});
}

std::string Reports() {
    return std::string(key::Reports);
}
std::string Report(std::string_view key) {
    return Join({key::Reports, key});
}

}  // namespace valskarn::protocol::tree
