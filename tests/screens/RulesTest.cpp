// The checks made before anything is sent.

#include <gtest/gtest.h>

#include "screens/NameRules.hpp"

namespace valskarn::screens {
namespace {

// The accepted range is 3 to 8 units of UTF-16. An emoji outside the basic plane takes two, so one
// emoji and "a" make 3 and pass, while four and "a" make 9 and are too long.
TEST(DisplayNameRuleTest, CountsSixteenBitUnitsAsTyped) {
    struct Case {
        std::string name;
        std::optional<NameProblem> problem;
    };
    // The "a" after an emoji stands in its own literal, because a hex escape would otherwise take
    // it in as another digit.
    for (const auto& c : std::vector<Case>{
             {"", NameProblem::Empty},
             {"a", NameProblem::TooShort},
             {"ab", NameProblem::TooShort},
             {"abc", std::nullopt},  // three is enough, as the message says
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

// "pt" and the empty code have no messages of their own here and get the English one.
TEST(DisplayNameRuleTest, MessagesFollowTheLanguageWithEnglishForOtherCodes) {
    EXPECT_EQ(NameMessage(NameProblem::TooShort, "en"),
              "Name should contain at least 3 characters");
    EXPECT_EQ(NameMessage(NameProblem::TooLong, "de"),
              "Der Name sollte nicht mehr als 8 Zeichen enthalten");
    EXPECT_EQ(NameMessage(NameProblem::Empty, "ar"), "يرجى إدخال اسمك");
    EXPECT_EQ(NameMessage(NameProblem::Empty, "pt"), "Please enter your name");
    EXPECT_EQ(NameMessage(NameProblem::Empty, ""), "Please enter your name");
}

// Several bad ids are exactly six bytes long, including "ÄBC12", where Ä takes two, so checking
// the length alone would let them through.
TEST(RoomIdRuleTest, SixLettersOrDigits) {
    for (const char* good : {"ABC123", "abc123", "ZZZZZZ", "000000"}) {
        EXPECT_TRUE(IsRoomIdShape(good)) << good;
    }
    for (const char* bad : {"", "ABC12", "ABC1234", "AB C12", "ABC-12", "ÄBC12", "../../"}) {
        EXPECT_FALSE(IsRoomIdShape(bad)) << bad;
    }
}

// Hangul and Arabic have no case and must come back unchanged. A byte that can't occur in UTF-8 is
// kept, and the letter after it is still raised.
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

}  // namespace
}  // namespace valskarn::screens
