/*
 * Formats a time as clock, day-half marker and weekday in one of eight languages. LocalClockText
 * converts Unix seconds to local time and hands the result to ClockText, which takes its words
 * from the Cultures table.
 */
#include "app/screens/ClockText.hpp"

#include <array>
#include <cstdio>

#include "app/Localised.hpp"

namespace valskarn::app {

namespace {

struct Culture {
    std::string_view am;
    std::string_view pm;
    std::array<std::string_view, 7> days;  // Sunday first, as tm_wday counts
};

// In the order of LanguageCodes: en, fr, it, es, de, ko, ru, ar.
constexpr std::array<Culture, 8> Cultures = {{
    {"AM", "PM", {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}},
    {"AM", "PM", {"dim.", "lun.", "mar.", "mer.", "jeu.", "ven.", "sam."}},
    {"AM", "PM", {"dom", "lun", "mar", "mer", "gio", "ven", "sab"}},
    {"a. m.", "p. m.", {"dom", "lun", "mar", "mié", "jue", "vie", "sáb"}},
    {"AM", "PM", {"So.", "Mo.", "Di.", "Mi.", "Do.", "Fr.", "Sa."}},
    {"오전", "오후", {"일", "월", "화", "수", "목", "금", "토"}},
    {"AM", "PM", {"вс", "пн", "вт", "ср", "чт", "пт", "сб"}},
    {"ص", "م", {"الأحد", "الاثنين", "الثلاثاء", "الأربعاء", "الخميس", "الجمعة", "السبت"}},
}};

// The index found in LanguageCodes is used directly in Cultures, so both must keep the same order
// and length. An unknown code gets the English row.
const Culture& CultureOf(std::string_view lang) {
    for (std::size_t i = 0; i < LanguageCodes.size(); ++i) {
        if (LanguageCodes[i] == lang) {
            return Cultures[i];
        }
    }
    return Cultures[0];
}

}  // namespace

std::string ClockText(const std::tm& local, std::string_view lang) {
    const Culture& culture = CultureOf(lang);
    // Hours 0 and 12 both show as 12, while 13 shows as 1: Wednesday 13:05 in "en" gives "1:05 PM
    // Wed".
    const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char clock[16];
    std::snprintf(clock, sizeof clock, "%d:%02d", hour12, local.tm_min);
    std::string text = clock;
    text += ' ';
    text += local.tm_hour < 12 ? culture.am : culture.pm;
    text += ' ';
    text += culture.days[static_cast<std::size_t>(local.tm_wday % 7)];
    return text;
}

std::string LocalClockText(std::int64_t unixSeconds, std::string_view lang) {
    std::time_t seconds = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    // localtime_r fills the caller's own tm, so concurrent calls share no result buffer.
    if (localtime_r(&seconds, &local) == nullptr) {
        return {};
    }
    return ClockText(local, lang);
}

}  // namespace valskarn::app
