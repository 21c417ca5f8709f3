// The checks made before anything is sent, and the created-time format of the list.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "screens/NameRules.hpp"
#include "screens/RoomTime.hpp"

namespace valskarn::screens {
namespace {

TEST(DisplayNameRuleTest, CountsSixteenBitUnitsAsTyped) {
    struct Case {
        std::string name;
        std::optional<NameProblem> problem;
    };
    for (const auto& c : std::vector<Case>{
             {"", NameProblem::Empty},
             {"a", NameProblem::TooShort},
             {"ab", NameProblem::TooShort},
             {"abc", std::nullopt},  // three is enough although the message says "more than 3"
             {"abcdefgh", std::nullopt},
             {"abcdefghi", NameProblem::TooLong},
             {"  a", std::nullopt},          // no trimming
             {"éé", NameProblem::TooShort},  // two characters, four bytes
             {"한국어", std::nullopt},       // three characters, nine bytes
             {"\xF0\x9F\x98\x80"
              "a",
              std::nullopt},  // an emoji counts two units
             {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
              "a",
              NameProblem::TooLong},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckDisplayName(c.name), c.problem);
    }
}

TEST(DisplayNameRuleTest, MessagesFollowTheLanguageWithEnglishForOtherCodes) {
    EXPECT_EQ(NameMessage(NameProblem::TooShort, "en"),
              "Name should contain more than 3 characters");
    EXPECT_EQ(NameMessage(NameProblem::TooLong, "de"),
              "Der Name sollte nicht mehr als 8 Zeichen enthalten");
    EXPECT_EQ(NameMessage(NameProblem::Empty, "ar"), "يرجى إدخال اسمك");
    EXPECT_EQ(NameMessage(NameProblem::Empty, "pt"), "Please enter your name");
    EXPECT_EQ(NameMessage(NameProblem::Empty, ""), "Please enter your name");
}

TEST(RoomIdRuleTest, SixLettersOrDigits) {
    for (const char* good : {"ABC123", "abc123", "ZZZZZZ", "000000"}) {
        EXPECT_TRUE(IsRoomIdShape(good)) << good;
    }
    for (const char* bad : {"", "ABC12", "ABC1234", "AB C12", "ABC-12", "ÄBC12", "../../"}) {
        EXPECT_FALSE(IsRoomIdShape(bad)) << bad;
    }
}

TEST(UpperCaseTest, CoversTheScriptsNamesAreTypedIn) {
    EXPECT_EQ(ToUpperText("abc123xyz"), "ABC123XYZ");
    EXPECT_EQ(ToUpperText("çàéñü"), "ÇÀÉÑÜ");
    EXPECT_EQ(ToUpperText("иван ёж"), "ИВАН ЁЖ");
    EXPECT_EQ(ToUpperText("łódź"), "ŁÓDŹ");
    EXPECT_EQ(ToUpperText("한국어 عربي"), "한국어 عربي");
    EXPECT_EQ(ToUpperText("\xFF"
                          "a"),
              "\xFF"
              "A");  // bytes that are no text pass through
}

std::tm At(int hour, int minute, int weekday) {
    std::tm t{};
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_wday = weekday;
    return t;
}

TEST(RoomTimeTest, TwelveHourClockWithTheCulturesNames) {
    struct Case {
        std::tm time;
        const char* lang;
        const char* shown;
    };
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
        EXPECT_EQ(FormatRoomClock(c.time, c.lang), c.shown) << c.lang;
    }
}

TEST(RoomTimeTest, CreatedTimeIsShownInTheDevicesTimeZone) {
    const char* before = std::getenv("TZ");
    std::string saved = before ? before : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(FormatCreatedAt(1767042300, "en"), "9:05 PM Mon");  // 2025-12-29 21:05 UTC
    setenv("TZ", "Asia/Seoul", 1);
    tzset();
    EXPECT_EQ(FormatCreatedAt(1767042300, "en"), "6:05 AM Tue");
    before ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace valskarn::screens
