#pragma once
// The operators' one announcement, as kept in the realtime tree (protocol::tree::Announcements),
// and the rule that picks its text for a language.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "protocol/Records.hpp"

namespace valskarn::app {

using Announcement = protocol::Announcement;

// A text longer than this is treated as absent: a ticker line, not a page.
inline constexpr std::size_t MaxAnnouncementTextBytes = Announcement::MaxTextBytes;

// Reads a record. A record that is not a map throws std::invalid_argument; within a map, a field
// of the wrong type, an over-long text or a language outside the eight is left out, so that one
// bad field never hides the others.
Announcement ParseAnnouncement(const boost::json::value& record);

// The text for `local` by exact key, else the default; `usedDefault` tells which.
std::string AnnouncementTextFor(const Announcement& announcement, std::string_view local,
                                bool* usedDefault = nullptr);

}  // namespace valskarn::app
