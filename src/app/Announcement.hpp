#pragma once
// The operators' one announcement, as kept under "announcements" in the realtime tree, and the
// rule that picks its text for a language.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace valskarn::app {

struct Announcement {
    std::int32_t id = 0;
    std::string text;
    std::map<std::string, std::string> localisedText;  // language code -> text
    std::string defaultText;
};

// A text longer than this is treated as absent: a ticker line, not a page.
inline constexpr std::size_t MaxAnnouncementTextBytes = 2048;

// Reads a record. A record that is not a map throws std::invalid_argument; within a map, a field
// of the wrong type, an over-long text or a language outside the eight is left out, so that one
// bad field never hides the others.
Announcement ParseAnnouncement(const boost::json::value& record);

// The text for `local` by exact key, else the default; `usedDefault` tells which.
std::string AnnouncementTextFor(const Announcement& announcement, std::string_view local,
                                bool* usedDefault = nullptr);

}  // namespace valskarn::app
