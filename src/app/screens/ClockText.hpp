#pragma once
// A moment as the screens show it (the public list's rooms, the chat's messages): "h:mm tt ddd"
// in the device's local time (hour on the 12-hour clock without a leading zero, two-digit
// minutes, the AM or PM designator and the abbreviated weekday), with the designators and day
// names of the current language's culture.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace valskarn::app {

// `local` is a broken-down local time (tm_hour, tm_min, tm_wday are read).
std::string ClockText(const std::tm& local, std::string_view lang);
// Unix seconds converted to the device's local time zone, then formatted as above; empty when
// the time cannot be converted.
std::string LocalClockText(std::int64_t unixSeconds, std::string_view lang);

}  // namespace valskarn::app
