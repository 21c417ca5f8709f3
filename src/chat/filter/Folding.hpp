#pragma once
// How the filter sees one code point: whether it belongs to a word, and the letters it stands for
// once case, compatibility forms, diacritics and look-alike swaps are set aside. The same folding
// is applied to the word lists and to the text, so they meet on the folded form.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace valskarn::chat {

enum class CharRole : std::uint8_t {
    Separator,  // ends a word: spaces, punctuation, symbols
    Letter,     // letters, digits, marks, and symbols that stand for letters (@ $)
    Inner,      // counts as a letter only between two word characters (sh!t), else a separator
};

struct FoldedChar {
    CharRole role = CharRole::Separator;
    // The folded letters; empty for a character that is skipped inside a word (a diacritic, a
    // tatweel, an invisible joiner).
    std::u32string letters;
    // Single letters the character is also read as (1 → i or l, Latin a → Cyrillic а).
    std::u32string swaps;
    // A decimal digit: a run of digits alone is a number, never read as a word.
    bool digit = false;
};

// The role of `c` in a word, before folding.
CharRole RoleOf(char32_t c);

class Folding {
public:
    // Builds the tables for the scripts of the eight languages; others are folded on demand.
    Folding();

    // The folding of `c`. Characters outside the tables are computed and kept in `overflow`,
    // which owns them for as long as the caller holds the reference.
    const FoldedChar& Fold(char32_t c, std::deque<FoldedChar>& overflow) const;

    // The folded form of a whole word, for building the lists: the first letters of each
    // character (swaps are for reading text, not for building lists).
    std::u32string FoldWord(std::u32string_view word) const;

private:
    struct Range {
        char32_t first;
        std::vector<FoldedChar> chars;
    };
    std::vector<Range> ranges_;
};

// The code point at `next` in UTF-8 `text`, advancing `next` past it; an invalid sequence reads
// as U+FFFD and is stepped over.
char32_t NextCodePoint(std::string_view text, std::size_t& next);
// The code points of `text`; nothing when it is not valid UTF-8.
std::optional<std::u32string> DecodeUtf8(std::string_view text);

// `text` recomposed (NFC) when it is not already, so that a syllable typed as separate jamo or a
// letter typed with a separate accent reads as one character.
std::string Composed(std::string_view text);

}  // namespace valskarn::chat
