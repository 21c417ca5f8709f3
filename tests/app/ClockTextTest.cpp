// The "h:mm tt ddd" clock that the public list and the chat panel show.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "app/screens/ClockText.hpp"

namespace valskarn::app {
namespace {

// Fields not set here are zero. The weekday counts from 0 for Sunday and is passed by hand, since
// no date is given from which it could be derived.
std::tm At(int hour, int minute, int weekday) {
    std::tm t{};
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_wday = weekday;
    return t;
}

TEST(ClockTextTest, TwelveHourClockWithTheCulturesNames) {
    struct Case {
        std::tm time;
        const char* lang;
        const char* shown;
    };
    // Hours 0 and 12 are the edges: both show as 12, and only the marker tells them apart. The
    // unknown code "xx" gets the English names.
    for (const auto& c : std::vector<Case>{
             {At(21, 5, 2), "en", "9:05 PM Tue"},
             {At(0, 7, 0), "en", "12:07 AM Sun"},
             {At(12, 0, 6), "en", "12:00 PM Sat"},
             {At(9, 30, 1), "fr", "9:30 AM lun."},
             {At(21, 5, 2), "ko", "9:05 오후 화"},
             {At(21, 5, 5), "ar", "9:05 م الجمعة"},
             {At(8, 1, 3), "es", "8:01 a. m. mié"},
             {At(21, 5, 2), "xx", "9:05 PM Tue"},
         }) {
        EXPECT_EQ(ClockText(c.time, c.lang), c.shown) << c.lang;
    }
}

TEST(ClockTextTest, UnixSecondsAreShownInTheDevicesTimeZone) {
    const char* before = std::getenv("TZ");
    // Copied at once, because the setenv calls below may invalidate the string that getenv
    // returned.
    std::string saved = before ? before : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(LocalClockText(1767042300, "en"), "9:05 PM Mon");  // 2025-12-29 21:05 UTC
    setenv("TZ", "Asia/Seoul", 1);
    tzset();
    // Seoul is nine hours ahead of UTC, so 21:05 on Monday becomes 6:05 on Tuesday.
    EXPECT_EQ(LocalClockText(1767042300, "en"), "6:05 AM Tue");
    // The zone belongs to the whole process, so it is put back for later tests. A variable that
    // was unset is removed again, since an empty TZ is not the same as none.
    before ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace valskarn::app
