#pragma once
// When a listed room was made, as the public list shows it: "h:mm tt ddd" in the device's local
// time (hour on the 12-hour clock without a leading zero, two-digit minutes, the AM or PM
// designator and the abbreviated weekday), with the designators and day names of the current
// language's culture.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace valskarn::screens {

// `local` is a broken-down local time (tm_hour, tm_min, tm_wday are read).
std::string FormatRoomClock(const std::tm& local, std::string_view lang);
// Unix seconds converted to the device's local time zone, then formatted as above.
std::string FormatCreatedAt(std::int64_t unixSeconds, std::string_view lang);

}  // namespace valskarn::screens
