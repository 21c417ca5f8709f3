// The profanity filter over the shipped lists, and the lists as an operator edits them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "chat/filter/ProfanityFilter.hpp"

namespace valskarn::testing {
namespace {

namespace fs = std::filesystem;
using chat::ProfanityFilter;
using chat::WordList;
using chat::WordListError;

const fs::path kShippedLists = chat::WordListsFolder(VALSKARN_TEST_ASSETS);

// Built on the first call and shared by the tests that only read it, so the lists are loaded once.
const ProfanityFilter& Shipped() {
    static const ProfanityFilter filter = ProfanityFilter::FromFolder(kShippedLists);
    return filter;
}

// The language only labels a failure; it selects no list, since the filter runs all its lists over
// every text.
struct Case {
    const char* language;
    std::string text;
    std::string shown;
};

// One row per situation; `shown` equal to `text` means the text must stay as written.
const Case kCases[] = {
    // whole words, case, symbol swaps, hidden characters, full-width forms
    {"en", "you are a fuck", "you are a ****"},
    {"en", "FUCK this, Shit.", "**** this, ****."},
    {"en", "sh1t happens", "**** happens"},
    {"en", "$hit and @ss and @$$", "**** and *** and ***"},
    {"en", "I scored 455, you 455s", "I scored 455, you 455s"},
    {"en", "sh!t! !shit sh!!t", "****! !**** sh!!t"},
    {"en", "a5sh0le", "*******"},
    {"en", "f\u200Buck", "****"},
    {"en", "\uFF26\uFF35\uFF23\uFF2B off", "**** off"},
    {"en", "Scunthorpe is a town", "Scunthorpe is a town"},
    {"en", "the assassin has a classic pass", "the assassin has a classic pass"},
    {"en", "fuckfuck", "fuckfuck"},
    {"en", "fuck_you", "****_you"},
    // diacritics either way
    {"fr", "Quel connard !", "Quel ******* !"},
    {"fr", "ENCULÉ", "******"},
    {"fr", "encule", "******"},
    {"fr", "un député réputé", "un député réputé"},
    {"fr", "putain de merde", "****** de *****"},
    {"it", "che cazzo dici", "che ***** dici"},
    {"it", "una scazzottata", "una scazzottata"},
    {"it", "vaff4nculo", "**********"},
    {"es", "¡Qué mierda!", "¡Qué ******!"},
    {"es", "la computadora disputa", "la computadora disputa"},
    {"es", "CABRON", "******"},
    {"es", "c0ño", "****"},
    // ß folds to ss; umlauts fold away
    {"de", "So eine Scheiße", "So eine *******"},
    {"de", "SCHEISSE", "********"},
    {"de", "ARSCHLOCHER", "***********"},
    {"de", "Der Marsch beginnt", "Der Marsch beginnt"},
    // syllable blocks, typed composed or as jamo; particles attached; inner matches kept
    {"ko", "씨발", "**"},
    {"ko", "\u110A\u1175\u1107\u1161\u11AF", "**"},
    {"ko", "이 병신아", "이 **아"},
    {"ko", "ㅅㅂ 진짜", "** 진짜"},
    {"ko", "시발점에서 출발", "시발점에서 출발"},
    {"ko", "병신력", "병신력"},
    // Cyrillic, with Latin look-alikes mixed in
    {"ru", "Ну ты и сука", "Ну ты и ****"},
    {"ru", "СУКА", "****"},
    {"ru", "c\u0443ka", "****"},
    {"ru", "ёбаный и ебаный", "****** и ******"},
    {"ru", "корабля и оскорблять", "корабля и оскорблять"},
    // vowel marks and tatweel are no letters; article and pronoun attached
    {"ar", "يا شرموطة", "يا ******"},
    {"ar", "شَرْمُوطَة", "******"},
    {"ar", "شـرموطة", "******"},
    {"ar", "الزب", "ال**"},
    {"ar", "ياشرموطة", "يا******"},
    {"ar", "طيزك", "***ك"},
    {"ar", "كسرة خبز", "كسرة خبز"},
    // every list applies to every message
    {"mixed", "merde, you shit, сука", "*****, you ****, ****"},
};

// Masks count the letters a reader sees, not bytes or code points: "fuck" with a zero-width space
// inside is five code points but gives four stars, and two Korean syllables typed as five jamo
// give two.
TEST(ProfanityFilterTest, ReplacesWholeListedWordsInEveryLanguage) {
    for (const auto& c : kCases) {
        EXPECT_EQ(Shipped().ReplaceAll(c.text), c.shown) << c.language << ": " << c.text;
        // A row whose two texts are equal also checks that nothing is reported, so the harmless
        // words guard both calls against matching inside a longer word.
        EXPECT_EQ(Shipped().HasProfanity(c.text), c.shown != c.text)
            << c.language << ": " << c.text;
    }
}

TEST(ProfanityFilterTest, ShipsAListForEachLanguage) {
    auto lists = chat::LoadWordLists(kShippedLists);
    std::vector<std::string> names;
    for (const auto& list : lists) {
        EXPECT_FALSE(list.words.empty()) << list.name;
        names.push_back(list.name);
    }
    // The comparison is exact, so a new shipped list must be added here, in alphabetical order.
    EXPECT_EQ(names, (std::vector<std::string>{"ar", "de", "en", "es", "fr", "it", "ko", "ru"}));
}

TEST(ProfanityFilterTest, KeepsInvalidBytesAndTakesAnyReplacement) {
    // The stray byte is not valid UTF-8, yet it comes through unchanged and does not stop the word
    // before it from being masked.
    EXPECT_EQ(Shipped().ReplaceAll("fuck \xFF ok"), "**** \xFF ok");
    EXPECT_EQ(Shipped().ReplaceAll(""), "");
    // Both the listed word and the text are folded for case, so "Grobian" matches "GROBIAN" and
    // its seven letters become seven bullets.
    ProfanityFilter dotted({WordList{"x", {"Grobian"}, {}, {}}}, U'\u2022');
    EXPECT_EQ(dotted.ReplaceAll("du GROBIAN"), "du \u2022\u2022\u2022\u2022\u2022\u2022\u2022");
}

TEST(ProfanityFilterTest, ListsMadeInCodeAreCheckedLikeFiles) {
    EXPECT_THROW(ProfanityFilter({WordList{"x", {"two words"}, {}, {}}}), WordListError);
    // The word is fine here; the suffix is what gets refused, as it holds no letter.
    EXPECT_THROW(ProfanityFilter({WordList{"x", {"frob"}, {}, {"-"}}}), WordListError);
    // Each of the 65 lists is valid by itself, so it is their number that is refused.
    EXPECT_THROW(ProfanityFilter(std::vector<WordList>(65, WordList{"x", {"frob"}, {}, {}})),
                 WordListError);
}

TEST(ProfanityFilterTest, AffixesApplyOnlyToTheirOwnList) {
    // The suffix "z" belongs to list "a" alone: "frobz" is masked up to the suffix, which stays,
    // while "grobz" is left whole. Affixes do not add to the word count.
    ProfanityFilter filter({WordList{"a", {"frob"}, {}, {"z"}}, WordList{"b", {"grob"}, {}, {}}});
    EXPECT_EQ(filter.ReplaceAll("frobz grobz frob grob"), "****z grobz **** ****");
    EXPECT_EQ(filter.WordCount(), 2u);
}

TEST(WordListTest, ReadsWordsDirectivesAndSkipsTheRest) {
    // The byte order mark has to go before the first line is read, or that line would not start
    // with "#". The rest mixes both line endings, an empty line, padding around a word and a space
    // before a colon.
    auto list = chat::ParseWordList(
        "\xEF\xBB\xBF# comment\r\nfrob\r\n\n  grob  \nprefix: al\nsuffix : ka\n", "x", "x.txt");
    EXPECT_EQ(list.name, "x");
    EXPECT_EQ(list.words, (std::vector<std::string>{"frob", "grob"}));
    EXPECT_EQ(list.prefixes, (std::vector<std::string>{"al"}));
    EXPECT_EQ(list.suffixes, (std::vector<std::string>{"ka"}));
}

TEST(WordListTest, MalformedLinesAreRefusedWithFileAndLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"ok\ntwo words\n", "bad.txt:2: \"two words\" is not a single word"},
        {"sh*t\n", "bad.txt:1: \"sh*t\" is not a single word"},
        {"ok\n\nfr\xFFob\n", "bad.txt:3: not valid UTF-8"},
        {"colour: red\n", "bad.txt:1: unknown directive \"colour\""},
        {"suffix:\n", "bad.txt:1: \"suffix:\" needs letters"},
        {"\u0301\n", "bad.txt:1: \"\u0301\" has no letters"},
    };
    for (const auto& [text, message] : cases) {
        try {
            chat::ParseWordList(text, "bad", "bad.txt");
            // Reached only when nothing was thrown; the failure is recorded and the remaining rows
            // still run.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const WordListError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(message)) << e.what();
        }
    }
}

struct ListsFolderTest : ::testing::Test {
    // The process id and test name keep runs in parallel from sharing a folder. The running test
    // is already known when the fixture is constructed.
    fs::path dir = fs::temp_directory_path() /
                   ("valskarn-profanity-" + std::to_string(::getpid()) + "-" +
                    std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));

    void SetUp() override {
        // Clears what an interrupted run may have left; a missing folder is no error.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    void Append(const std::string& file, const std::string& text) {
        // Append mode creates a missing file, so this both extends a list and starts one. The
        // temporary stream closes at the end of the statement, so the text is written before a
        // filter reads it.
        std::ofstream(dir / file, std::ios::app | std::ios::binary) << text;
    }
};

TEST_F(ListsFolderTest, AnOperatorExtendsTheListsWithoutARebuild) {
    fs::copy(kShippedLists, dir);
    // Shows that neither word is listed yet; without this the matches below would prove nothing
    // about the added lines.
    ASSERT_FALSE(ProfanityFilter::FromFolder(dir).HasProfanity("du Grobian, frobnicator"));

    // This relies on the copied file ending in a newline, or the word would run on from its last
    // line.
    Append("de.txt", "grobian\n");
    Append("local.txt", "# added by the operator\nfrobnicator\n");
    Append("notes.md", "not a list: ignored\n");

    auto extended = ProfanityFilter::FromFolder(dir);
    EXPECT_EQ(extended.ReplaceAll("du Grobian, frobnicator"), "du *******, ***********");
    // The shipped German words still apply after the addition; "ß" counts as one letter, giving
    // seven stars.
    EXPECT_EQ(extended.ReplaceAll("scheiße"), "*******");
}

TEST_F(ListsFolderTest, AFolderWithoutUsableListsIsAnError) {
    auto message = [](const fs::path& folder) -> std::string {
        try {
            ProfanityFilter::FromFolder(folder);
        } catch (const WordListError& e) {
            return e.what();
        }
        return "accepted";
    };
    // This must come before the first Append, while the folder is still empty.
    EXPECT_EQ(message(dir), "No word lists (*.txt) in " + dir.string());
    EXPECT_TRUE(message(dir / "missing").starts_with("Cannot read the word lists in "));
    Append("en.txt", "frob\n");
    Append("fr.txt", "ok\nmot composé\n");
    // One bad line fails the whole load although en.txt is valid, and the message gives the bare
    // file name without its folder.
    EXPECT_EQ(message(dir), "fr.txt:2: \"mot composé\" is not a single word");
}

}  // namespace
}  // namespace valskarn::testing
