// Random names for players without one.

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "chat/filter/RandomName.hpp"

namespace valskarn::testing {
namespace {

using chat::NameParts;
using chat::ProfanityFilter;
using chat::RandomNameGenerator;
using chat::WordList;

TEST(RandomNameTest, ManyDrawsAreNamesOfThreeToEightLettersThatTheFilterKeeps) {
    auto filter = ProfanityFilter::FromFolder(chat::WordListsFolder(VALSKARN_TEST_ASSETS));
    RandomNameGenerator generator(filter, chat::NorseNameParts(), 15);
    std::set<std::string> seen;
    for (int draw = 0; draw < 20000; ++draw) {
        auto name = generator.Next();
        ASSERT_GE(name.size(), 3u) << name;
        ASSERT_LE(name.size(), 8u) << name;
        // The cast matters because the character functions are undefined for negative char values.
        ASSERT_TRUE(std::isupper(static_cast<unsigned char>(name[0]))) << name;
        for (char c : name) {
            ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << name;
        }
        ASSERT_FALSE(filter.HasProfanity(name)) << name;
        seen.insert(name);
    }
    // Repeats collapse in the set, so a generator that cycled through a few valid names would pass
    // the loop but fail here.
    EXPECT_GT(seen.size(), 300u);
}

// Four pairings exist: "Fuck" and "Arck" are listed, which leaves "Fune" and "Arne". Exact
// equality also requires both of those to turn up within the 2000 draws.
TEST(RandomNameTest, NeverDrawsAPairingTheFilterWouldReplace) {
    ProfanityFilter filter({WordList{"x", {"fuck", "arck"}, {}, {}}});
    RandomNameGenerator generator(filter, NameParts{{"Fu", "Ar"}, {"ck", "ne"}}, 7);
    std::set<std::string> seen;
    for (int draw = 0; draw < 2000; ++draw) {
        seen.insert(generator.Next());
    }
    EXPECT_EQ(seen, (std::set<std::string>{"Arne", "Fune"}));
}

TEST(RandomNameTest, PartsThatCannotMakeANameAreRefused) {
    ProfanityFilter filter({WordList{"x", {"frob"}, {}, {}}});
    // The only pairing has twelve letters, over the limit of eight, so construction fails.
    EXPECT_THROW(RandomNameGenerator(filter, NameParts{{"Ragnarbjorn"}, {"a"}}),
                 std::invalid_argument);
    EXPECT_THROW(RandomNameGenerator(filter, NameParts{{}, {"a"}}), std::invalid_argument);
    // "Frob" has a fitting length, so construction succeeds; the filter rejects the only pairing,
    // and Next throws instead of looping forever.
    RandomNameGenerator onlyBad(filter, NameParts{{"Fr"}, {"ob"}}, 1);
    EXPECT_THROW(onlyBad.Next(), std::runtime_error);
}

}  // namespace
}  // namespace valskarn::testing
