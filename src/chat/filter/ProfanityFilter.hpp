#pragma once
// The profanity filter applied to chat text on display. It replaces every listed word of every
// list, wherever it stands as a whole word, by one replacement character per letter. Matching
// ignores case (Unicode case folding), diacritics and compatibility forms (full-width letters,
// Arabic presentation forms), Arabic tatweel and invisible joiners, and reads common symbol
// swaps (0 → o, 1 → i or l, 3 → e, 4 → a, 5 → s, 7 → t, @ → a, $ → s, ! → i, …) and Latin
// letters that look like Cyrillic ones. A listed word inside a longer word is left alone, unless
// the longer word is the listed word with one of its list's declared prefixes or suffixes.
//
// The filter is immutable once built: copies share their tables, and every member is safe to
// call from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/filter/WordList.hpp"

namespace valskarn::chat {

class ProfanityFilter {
public:
    // The default stands in for each letter so that readers see that, and how much, was taken
    // out, and the line keeps its length and shape in every script.
    static constexpr char32_t kDefaultReplacement = U'*';
    // At most this many lists, since a match is tracked per list.
    static constexpr std::size_t kMaxLists = 64;

    // Throws WordListError for more than kMaxLists lists or a word that is not one word.
    explicit ProfanityFilter(const std::vector<WordList>& lists,
                             char32_t replacement = kDefaultReplacement);

    // The filter over every list of `folder` (see LoadWordLists); throws WordListError.
    static ProfanityFilter FromFolder(const std::filesystem::path& folder,
                                      char32_t replacement = kDefaultReplacement);

    // `text` with each listed word replaced in place. Text that is not valid UTF-8 keeps its
    // invalid bytes; the text is returned in composed form (NFC).
    std::string ReplaceAll(std::string_view text) const;

    // Whether ReplaceAll would change anything in `text`.
    bool HasProfanity(std::string_view text) const;

    // How many distinct folded words the lists hold.
    std::size_t WordCount() const;

private:
    struct Tables;
    std::shared_ptr<const Tables> tables_;
};

}  // namespace valskarn::chat
