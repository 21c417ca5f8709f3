/*
 * Leaves decoding to the protocol type and picks an announcement's text by exact language key,
 * falling back to the default text.
 */
#include "app/Announcement.hpp"

namespace valskarn::app {

Announcement ParseAnnouncement(const boost::json::value& record) {
    return Announcement::Decode(record);
}

std::string AnnouncementTextFor(const Announcement& announcement, std::string_view local,
                                bool* usedDefault) {
    const auto found = announcement.localisedText.find(std::string(local));
    const bool fallback = found == announcement.localisedText.end();
    // The flag is optional, so null is accepted here.
    if (usedDefault != nullptr) {
        *usedDefault = fallback;
    }
    return fallback ? announcement.defaultText : found->second;
}

}  // namespace valskarn::app
