/*
 * Folds characters to a common form so that different spellings of a word can be compared. Each
 * code point gets a role, its folded letters, a digit flag and the look-alikes it may stand for.
 * The constructor computes this for the common scripts, and Fold looks it up there or computes it
 * on demand. The UTF-8 helpers at the end turn text into the code points that folding works on.
 */
#include "chat/filter/Folding.hpp"

#include <stdexcept>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace valskarn::chat {
namespace {

// ICU owns these shared instances, so they must not be deleted.
struct Normalizers {
    const icu::Normalizer2* foldCase;   // NFKC with case folding: width, ligatures, case
    const icu::Normalizer2* decompose;  // NFD, to take the diacritics off
    const icu::Normalizer2* compose;    // NFC, to put Hangul syllables back together
};

Normalizers GetNormalizers() {
    // ICU functions do nothing once the status holds a failure, so a single check after the three
    // calls covers them all.
    UErrorCode status = U_ZERO_ERROR;
    Normalizers n{icu::Normalizer2::getNFKCCasefoldInstance(status),
                  icu::Normalizer2::getNFDInstance(status),
                  icu::Normalizer2::getNFCInstance(status)};
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("Unicode normalisation unavailable: ") +
                                 u_errorName(status));
    }
    return n;
}

// Letters that normalisation keeps apart but readers do not: Arabic spelling variants and Latin
// letters with a stroke or ligature that have no decomposition.
std::u32string_view LetterVariant(char32_t c) {
    switch (c) {
        case U'\u0649':
            return U"\u064A";  // alef maksura → yeh
        case U'\u06CC':
            return U"\u064A";  // Farsi yeh → yeh
        case U'\u0629':
            return U"\u0647";  // teh marbuta → heh
        case U'\u06A9':
            return U"\u0643";  // keheh → kaf
        case U'\u0640':
            return U"";  // tatweel stretches a word, it is no letter
        case U'ø':
            return U"o";
        case U'đ':
            return U"d";
        case U'ð':
            return U"d";
        case U'ł':
            return U"l";
        case U'ħ':
            return U"h";
        case U'ı':
            return U"i";
        case U'æ':
            return U"ae";
        case U'œ':
            return U"oe";
        default:
            return {};
    }
}

bool IsVariant(char32_t c) {
    // Tatweel is tested by name because its replacement is the empty string, which LetterVariant
    // also returns for characters it does not know.
    return c == U'\u0640' || !LetterVariant(c).empty();
}

// Digits and symbols read as letters, and Latin and Cyrillic letters that look the same.
std::u32string_view Swaps(char32_t folded) {
    // The argument must already be folded, as only lower-case letters are listed. Each character
    // of the result is a separate alternative, not a sequence: '1' may be read as i or as l. Latin
    // and Cyrillic twins are listed in both directions, so either one leads to the other.
    switch (folded) {
        case U'0':
            return U"oо";
        case U'1':
            return U"il";
        case U'3':
            return U"eз";
        case U'4':
            return U"aч";
        case U'5':
            return U"s";
        case U'6':
            return U"bб";
        case U'7':
            return U"t";
        case U'8':
            return U"b";
        case U'9':
            return U"g";
        case U'@':
            return U"aа";
        case U'$':
            return U"s";
        case U'!':
            return U"i";
        case U'|':
            return U"l";
        case U'a':
            return U"а";
        case U'b':
            return U"в";
        case U'c':
            return U"с";
        case U'e':
            return U"е";
        case U'h':
            return U"н";
        case U'k':
            return U"к";
        case U'm':
            return U"м";
        case U'o':
            return U"о";
        case U'p':
            return U"р";
        case U't':
            return U"т";
        case U'x':
            return U"х";
        case U'y':
            return U"у";
        case U'а':
            return U"a";
        case U'в':
            return U"b";
        case U'с':
            return U"c";
        case U'е':
            return U"e";
        case U'н':
            return U"h";
        case U'к':
            return U"k";
        case U'м':
            return U"m";
        case U'о':
            return U"o";
        case U'р':
            return U"p";
        case U'т':
            return U"t";
        case U'х':
            return U"x";
        case U'у':
            return U"y";
        default:
            return {};
    }
}

bool IsDiacritic(UChar32 c) {
    auto type = u_charType(c);
    // Format characters count as marks here so that zero-width joiners and soft hyphens vanish
    // from the letters. Spacing combining marks are not included and therefore stay.
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR;
}

icu::UnicodeString Normalize(const icu::Normalizer2* normalizer, const icu::UnicodeString& s) {
    UErrorCode status = U_ZERO_ERROR;
    auto result = normalizer->normalize(s, status);
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("Unicode normalisation failed: ") +
                                 u_errorName(status));
    }
    return result;
}

// Folds case and width, splits off the accents, drops them, replaces variants and composes what is
// left. 'É' becomes é, then e plus U+0301, then e. The result may hold several letters, as the
// ligature U+FB01 gives "fi", or none, as a lone accent does.
std::u32string FoldLetters(const Normalizers& n, char32_t c) {
    if (IsVariant(c)) {
        return std::u32string(LetterVariant(c));
    }
    auto decomposed =
        Normalize(n.decompose, Normalize(n.foldCase, icu::UnicodeString(static_cast<UChar32>(c))));
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 part = decomposed.char32At(i);
        i += U16_LENGTH(part);
        if (IsDiacritic(part)) {
            continue;
        }
        // Variants are looked up again because case folding can produce one: 'Ø' is not in the
        // table, but it folds to 'ø', which becomes o.
        if (IsVariant(static_cast<char32_t>(part))) {
            for (char32_t v : LetterVariant(static_cast<char32_t>(part))) {
                bare.append(static_cast<UChar32>(v));
            }
        } else {
            bare.append(part);
        }
    }
    // The decomposition also splits Hangul syllables into jamo, which are no diacritics and so
    // survive the loop; composing joins them again.
    auto composed = Normalize(n.compose, bare);
    std::u32string letters;
    for (int32_t i = 0; i < composed.length();) {
        UChar32 part = composed.char32At(i);
        i += U16_LENGTH(part);
        letters.push_back(static_cast<char32_t>(part));
    }
    return letters;
}

// Full-width U+FF15 shows the parts together: its role is Letter, its letters are "5", digit is
// true and its swaps are "s". A separator returns early with no letters.
FoldedChar Compute(const Normalizers& n, char32_t c) {
    FoldedChar folded;
    folded.role = RoleOf(c);
    if (folded.role == CharRole::Separator) {
        return folded;
    }
    folded.letters = FoldLetters(n, c);
    folded.digit = u_isdigit(static_cast<UChar32>(c));
    // Look-alikes are defined for one character at a time, so 'æ', which folds to "ae", gets none.
    if (folded.letters.size() == 1) {
        folded.swaps = std::u32string(Swaps(folded.letters[0]));
    }
    return folded;
}

constexpr char32_t kHangulFirst = 0xAC00;
constexpr char32_t kHangulLast = 0xD7A3;

}  // namespace

CharRole RoleOf(char32_t c) {
    // These symbols are handled before the Unicode category, which would make them separators and
    // cut a word such as "c@t" in two.
    if (c == U'@' || c == U'$') {
        return CharRole::Letter;
    }
    if (c == U'!' || c == U'|') {
        return CharRole::Inner;
    }
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_FORMAT_CHAR:  // zero-width joiners and soft hyphens hide inside words
            return CharRole::Letter;
        default:
            return CharRole::Separator;
    }
}

Folding::Folding() {
    const auto n = GetNormalizers();
    // Latin, Greek and Cyrillic; Arabic; Hangul jamo; Latin extended additional, Greek
    // extended and the general punctuation (invisible joiners); Hangul compatibility jamo;
    // Arabic presentation forms and full-width Latin. Other scripts are folded on demand.
    const std::pair<char32_t, char32_t> tables[] = {{0x0000, 0x0530}, {0x0600, 0x0900},
                                                    {0x1100, 0x1200}, {0x1E00, 0x2070},
                                                    {0x3130, 0x3190}, {0xFB50, 0xFFF0}};
    // The ranges are half-open and stored without gaps, so a character's place in its table is its
    // code point minus `first`.
    for (auto [first, end] : tables) {
        Range range{first, {}};
        range.chars.reserve(end - first);
        for (char32_t c = first; c < end; ++c) {
            range.chars.push_back(Compute(n, c));
        }
        ranges_.push_back(std::move(range));
    }
}

// The reference points either into the tables, which live as long as this object, or into
// `overflow`, which the caller must keep alive. A deque is needed there because adding at its end
// leaves references to earlier elements valid, so a caller can hold several results at once.
const FoldedChar& Folding::Fold(char32_t c, std::deque<FoldedChar>& overflow) const {
    for (const auto& range : ranges_) {
        // The first comparison keeps the unsigned subtraction from wrapping. U+0905 lies 0x305
        // past 0x0600, beyond that table's 0x300 entries, so the search moves on.
        if (c >= range.first && c - range.first < range.chars.size()) {
            return range.chars[c - range.first];
        }
    }
    if (c >= kHangulFirst && c <= kHangulLast) {
        // Syllable blocks have no case and no marks: each is its own folding.
        return overflow.emplace_back(FoldedChar{CharRole::Letter, std::u32string(1, c), {}});
    }
    return overflow.emplace_back(Compute(GetNormalizers(), c));
}

// Separators have no letters and drop out, while one character may add two: "Æ-1" gives "ae1".
// Swaps are not applied.
std::u32string Folding::FoldWord(std::u32string_view word) const {
    std::deque<FoldedChar> overflow;
    std::u32string folded;
    for (char32_t c : word) {
        folded += Fold(c, overflow).letters;
    }
    return folded;
}

// Reads one code point and moves `next` past it; `next` must be below the text's size on entry. An
// ill-formed sequence yields U+FFFD and still advances, so a loop over bad input ends.
char32_t NextCodePoint(std::string_view text, std::size_t& next) {
    UChar32 c = 0;
    auto i = static_cast<int32_t>(next);
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
    next = static_cast<std::size_t>(i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// Unlike NextCodePoint, this gives up on the whole text at the first ill-formed sequence. Empty
// text is valid and gives an empty string, not nullopt.
std::optional<std::u32string> DecodeUtf8(std::string_view text) {
    std::u32string decoded;
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c = 0;
        auto at = static_cast<int32_t>(i);
        U8_NEXT(text.data(), at, static_cast<int32_t>(text.size()), c);
        if (c < 0) {
            return std::nullopt;
        }
        i = static_cast<std::size_t>(at);
        decoded.push_back(static_cast<char32_t>(c));
    }
    return decoded;
}

std::string Composed(std::string_view text) {
    const auto* nfc = GetNormalizers().compose;
    UErrorCode status = U_ZERO_ERROR;
    icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    // Text that is already composed is returned as it stands, without running the normaliser.
    if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) {
        return std::string(text);
    }
    // A failure left over from the check would make the next ICU call return at once, so the
    // status is cleared.
    status = U_ZERO_ERROR;
    std::string composed;
    icu::StringByteSink<std::string> sink(&composed, static_cast<int32_t>(text.size()));
    nfc->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) {
        return std::string(text);  // invalid UTF-8: read as it is
    }
    return composed;
}

}  // namespace valskarn::chat
