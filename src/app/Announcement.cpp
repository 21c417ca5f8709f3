/*
 * Turns the announcement's JSON record into an Announcement and picks the text to show for a
 * language. ParseAnnouncement insists on a JSON object, then reads its fields through TextAt and
 * IdAt, which answer an unusable field with nothing or 0 instead of throwing. AnnouncementTextFor
 * later searches the per-language map that parsing filled and falls back to the default text.
 */
#include "app/Announcement.hpp"

#include <array>
#include <limits>
#include <stdexcept>

namespace valskarn::app {

namespace {

// The order the record's languages are read in; every code the app offers.
constexpr std::array<std::string_view, 8> RecordLanguages = {"ar", "fr", "de", "it",
                                                             "ko", "ru", "es", "en"};

std::optional<std::string> TextAt(const boost::json::object& record, std::string_view key) {
    const auto* found = record.if_contains(key);
    // The limit counts UTF-8 bytes, not characters: 2048 bytes pass, 2049 make the field absent.
    if (found == nullptr || !found->is_string() ||
        found->get_string().size() > MaxAnnouncementTextBytes) {
        return std::nullopt;
    }
    return std::string(found->get_string());
}

std::int32_t IdAt(const boost::json::object& record) {
    const auto* found = record.if_contains("id");
    if (found == nullptr) {
        return 0;
    }
    // Only a JSON integer counts, and it must fit 32 bits: 3000000000 gives 0 rather than a
    // wrapped negative id.
    if (found->is_int64()) {
        const auto id = found->get_int64();
        if (id >= std::numeric_limits<std::int32_t>::min() &&
            id <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(id);
        }
    }
    return 0;
}

}  // namespace

Announcement ParseAnnouncement(const boost::json::value& record) {
    if (!record.is_object()) {
        throw std::invalid_argument("The announcement record is not a map");
    }
    const auto& fields = record.get_object();
    Announcement announcement;
    announcement.id = IdAt(fields);
    announcement.text = TextAt(fields, "text").value_or("");
    announcement.defaultText = TextAt(fields, "default_text").value_or("");
    const auto* local = fields.if_contains("local_text");
    if (local != nullptr && local->is_object()) {
        for (const auto code : RecordLanguages) {
            if (auto text = TextAt(local->get_object(), code)) {
                announcement.localisedText.emplace(std::string(code), std::move(*text));
            }
        }
    }
    return announcement;
}

std::string AnnouncementTextFor(const Announcement& announcement, std::string_view local,
                                bool* usedDefault) {
    // The map has no lookup by view, hence the copy. A language stored with an empty text still
    // counts as found, so the default does not replace it.
    const auto found = announcement.localisedText.find(std::string(local));
    const bool fallback = found == announcement.localisedText.end();
    if (usedDefault != nullptr) {
        *usedDefault = fallback;
    }
    return fallback ? announcement.defaultText : found->second;
}

}  // namespace valskarn::app
