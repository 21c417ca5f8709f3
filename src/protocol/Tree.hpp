#pragma once
// The locations of the realtime tree that the game uses, as functions, and the fixed keys they
// are made of. Clients build their references from the functions; the server's rules classify
// a written path by the keys. Ids passed in are not checked here: the caller checks them.
//
//   room/ROOM                      a room's presence record (RoomPresenceOptions beside it)
//   room/ROOM/players/USER/online  true while that player is connected
//   onlinePlayers/USER             true while that player is on the find-a-room screen
//   chat/public/KEY                a ChatMessage of the public channel, under a push key
//   chat/room/ROOM/KEY             a ChatMessage of a room's channel
//   announcements                  the operators' Announcement
//   update/PLATFORM                the operators' UpdateNotice for one device platform
//   url                            the operators' StoreUrls
//   bans/USER                      true while the operators ban that user (the server writes it)
//   reports/KEY                    a ChatReport, under a push key; only operators read them

#include <cstddef>
#include <string>
#include <string_view>

namespace valskarn::protocol::tree {

namespace key {
inline constexpr std::string_view Rooms = "room";
inline constexpr std::string_view Players = "players";
inline constexpr std::string_view Online = "online";
inline constexpr std::string_view OnlinePlayers = "onlinePlayers";
inline constexpr std::string_view Chat = "chat";
inline constexpr std::string_view PublicChat = "public";
inline constexpr std::string_view RoomChat = "room";
inline constexpr std::string_view Announcements = "announcements";
inline constexpr std::string_view Updates = "update";
inline constexpr std::string_view StoreUrls = "url";
inline constexpr std::string_view Bans = "bans";
inline constexpr std::string_view Reports = "reports";
}  // namespace key

// This connection's own flag, true while it reaches the server; kept by the client alone, so
// no write or listener for it is ever sent.
inline constexpr std::string_view Connected = ".info/connected";
// The first step of every such local path.
inline constexpr std::string_view LocalRoot = ".info";

// A key made by a client's push: PushKeyLength characters of the alphabet, whose first
// PushKeyTimeLength give the time of making in microseconds and the rest are random. The
// alphabet is in ascending byte order, so the text order of keys is their time order.
inline constexpr std::string_view PushKeyAlphabet =
    "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
inline constexpr std::size_t PushKeyLength = 20;
inline constexpr std::size_t PushKeyTimeLength = 10;

// Every room's presence record (the operators list them), and one room's.
std::string AllPresence();
std::string Presence(std::string_view roomId);
// The players connected to a room, one player's entry there, and that entry's flag.
std::string PresencePlayers(std::string_view roomId);
std::string PresenceEntry(std::string_view roomId, std::string_view userId);
std::string PresenceFlag(std::string_view roomId, std::string_view userId);

std::string OnlinePlayers();
std::string OnlineEntry(std::string_view userId);

namespace chat {
std::string Root();
std::string Public();
std::string Room(std::string_view roomId);
// Every room's channel, by room id.
std::string AllRooms();
}  // namespace chat

std::string Announcements();
// One language's text inside the announcement.
std::string AnnouncementText(std::string_view language);
std::string Updates();
std::string Update(std::string_view platform);
std::string StoreUrls();
std::string Ban(std::string_view userId);
// Every chat report, and one by its push key.
std::string Reports();
std::string Report(std::string_view key);

}  // namespace valskarn::protocol::tree
