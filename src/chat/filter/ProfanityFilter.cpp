/*
 * Finds listed words in text and masks them. The constructor folds the words, prefixes and
 * suffixes of the lists into three tries whose nodes carry one bit per list. Scan cuts text into
 * tokens, and Find accepts a token that a listed word fills, alone or with affixes from the same
 * list. ReplaceAll and HasProfanity both compose the text, run Scan over it and differ in what
 * their callback does with a match.
 */
#include "chat/filter/ProfanityFilter.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <optional>

#include <unicode/utf8.h>

#include "chat/filter/Folding.hpp"

namespace valskarn::chat {
namespace {

using ListMask = std::uint64_t;
constexpr ListMask kAllLists = std::numeric_limits<ListMask>::max();
constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

// Folded words, one letter per edge; a node ending a word records which lists hold it.
class Trie {
public:
    Trie() : nodes_(1) {}

    // Returns whether the word was new.
    bool Insert(std::u32string_view word, ListMask list) {
        // Node 0 is the root. Nodes refer to each other by index, which stays valid when the
        // vector grows.
        std::uint32_t node = 0;
        for (char32_t c : word) {
            auto& children = nodes_[node].children;
            auto at = std::lower_bound(children.begin(), children.end(), c,
                                       [](const auto& edge, char32_t x) { return edge.first < x; });
            if (at != children.end() && at->first == c) {
                node = at->second;
                continue;
            }
            auto next = static_cast<std::uint32_t>(nodes_.size());
            // The edge must go in before the node is appended: emplace_back may reallocate nodes_
            // and leave `children` dangling.
            children.insert(at, {c, next});
            nodes_.emplace_back();
            node = next;
        }
        // A node without list bits is new or was so far only the start of longer words. A word
        // that a second list repeats gains a bit but is not reported as new.
        bool added = nodes_[node].lists == 0;
        nodes_[node].lists |= list;
        return added;
    }

    std::uint32_t Child(std::uint32_t node, char32_t c) const {
        const auto& children = nodes_[node].children;
        auto at = std::lower_bound(children.begin(), children.end(), c,
                                   [](const auto& edge, char32_t x) { return edge.first < x; });
        return at != children.end() && at->first == c ? at->second : kNoNode;
    }

    // Stops at the first missing edge, since kNoNode must not be used as an index. With no letters
    // it returns the node itself, which is how a skipped character leaves a reading where it was.
    std::uint32_t Follow(std::uint32_t node, std::u32string_view letters) const {
        for (char32_t c : letters) {
            if ((node = Child(node, c)) == kNoNode) {
                break;
            }
        }
        return node;
    }

    ListMask Lists(std::uint32_t node) const { return nodes_[node].lists; }
    bool Empty() const { return nodes_[0].children.empty(); }

private:
    struct Node {
        std::vector<std::pair<char32_t, std::uint32_t>> children;  // sorted by letter
        ListMask lists = 0;
    };
    std::vector<Node> nodes_;
};

// One written word of the text: its characters' foldings and where each starts in the text.
struct Token {
    // These point into the folding tables or Scan's overflow, so a token must not outlive the Scan
    // that built it.
    std::vector<const FoldedChar*> chars;
    std::vector<std::size_t> offsets;  // one more than chars: the end of the last
    std::size_t Size() const { return chars.size(); }
    bool IsNumber() const {
        return std::all_of(chars.begin(), chars.end(), [](const auto* c) { return c->digit; });
    }
};

// Covers the listed word alone, without the prefix or suffix around it; `end` is one past its last
// character.
struct Match {
    std::size_t first = 0;  // character indices in the token
    std::size_t end = 0;
};

}  // namespace

struct ProfanityFilter::Tables {
    Folding folding;
    Trie words;
    Trie prefixes;
    Trie suffixes;
    std::size_t wordCount = 0;
    std::string replacement;

    // Calls `found(end, lists)` for every end of a trie word read from `token[from]` on, under
    // any reading of the swappable characters.
    template <class Found>
    void Walk(const Trie& trie, const Token& token, std::size_t from, Found&& found) const {
        // Holds every trie node that some reading of the characters so far leads to. The vectors
        // are local because Find starts a suffix walk from inside a word walk.
        std::vector<std::uint32_t> active{0}, next;
        for (std::size_t i = from; i < token.Size() && !active.empty(); ++i) {
            const auto& c = *token.chars[i];
            next.clear();
            auto add = [&next](std::uint32_t node) {
                // Readings that meet in one node are kept once, so repeats don't multiply from
                // character to character.
                if (node != kNoNode && std::find(next.begin(), next.end(), node) == next.end()) {
                    next.push_back(node);
                }
            };
            for (auto node : active) {
                add(trie.Follow(node, c.letters));
                for (char32_t swap : c.swaps) {
                    add(trie.Child(node, swap));
                }
            }
            active.swap(next);
            ListMask lists = 0;
            for (auto node : active) {
                lists |= trie.Lists(node);
            }
            if (lists != 0) {
                // Ends are reported in ascending order. A skipped character after a word reports
                // that word again with a larger end, so a trailing diacritic does not stop it from
                // filling the token.
                found(i + 1, lists);
            }
        }
    }

    // The listed word the token is, possibly with its list's prefix and suffix: the earliest
    // start, then the longest word.
    std::optional<Match> Find(const Token& token) const {
        // The bare start carries all bits, so the mask below leaves the word's own lists as they
        // are. Prefix ends follow in ascending order, which lets the loop stop at the first start
        // that gives a match.
        std::vector<std::pair<std::size_t, ListMask>> starts{{0, kAllLists}};
        if (!prefixes.Empty()) {
            Walk(prefixes, token, 0,
                 [&](std::size_t end, ListMask lists) { starts.emplace_back(end, lists); });
        }
        std::optional<Match> best;
        // Named copies, not a structured binding: clang 14 cannot capture bindings in a lambda.
        for (const auto& start : starts) {
            const std::size_t first = start.first;
            const ListMask prefixLists = start.second;
            if (best) {
                break;
            }
            Walk(words, token, first, [&](std::size_t end, ListMask wordLists) {
                // Prefix and word must share a list: a prefix with bits 01 and a word with bits 10
                // give 0, and the pair is refused.
                auto lists = prefixLists & wordLists;
                if (lists == 0 || (best && best->end >= end)) {
                    return;
                }
                // The word must reach the token's end or be followed by one suffix that does. In a
                // token of 6 characters, a word ending at 4 counts only if a suffix from a shared
                // list covers characters 4 and 5. This keeps a listed word inside a longer
                // harmless one from matching.
                bool whole = end == token.Size();
                if (!whole && !suffixes.Empty()) {
                    Walk(suffixes, token, end, [&](std::size_t suffixEnd, ListMask suffixLists) {
                        whole = whole || (suffixEnd == token.Size() && (lists & suffixLists));
                    });
                }
                if (whole) {
                    best = Match{first, end};
                }
            });
        }
        return best;
    }

    // Calls `onMatch(token, match)` for each listed word of `text`, in order, until it returns
    // false.
    void Scan(std::string_view text,
              const std::function<bool(const Token&, const Match&)>& onMatch) const {
        // A deque, because growing it at the back leaves the pointers gathered in `chars` valid.
        std::deque<FoldedChar> overflow;
        std::vector<const FoldedChar*> chars;
        std::vector<std::size_t> offsets;
        for (std::size_t at = 0; at < text.size();) {
            offsets.push_back(at);
            chars.push_back(&folding.Fold(NextCodePoint(text, at), overflow));
        }
        // The extra entry gives the last character an end and keeps offsets[i] valid when a token
        // runs to the end of the text.
        offsets.push_back(text.size());
        // A word starts at a letter; inside one, a symbol that stands for a letter carries it on
        // when a letter follows.
        auto continues = [&](std::size_t i) {
            // In "sh!t" the "!" has a letter after it and stays in the token. In "sh!!t" the first
            // "!" is followed by another, so the token ends at "sh" and "t" starts a new one.
            return chars[i]->role == CharRole::Letter ||
                   (chars[i]->role == CharRole::Inner && i + 1 < chars.size() &&
                    chars[i + 1]->role == CharRole::Letter);
        };
        Token token;
        for (std::size_t i = 0; i < chars.size();) {
            if (chars[i]->role != CharRole::Letter) {
                ++i;
                continue;
            }
            token.chars.clear();
            token.offsets.clear();
            for (; i < chars.size() && continues(i); ++i) {
                token.chars.push_back(chars[i]);
                token.offsets.push_back(offsets[i]);
            }
            token.offsets.push_back(offsets[i]);
            if (token.IsNumber()) {
                continue;
            }
            if (auto match = Find(token); match && !onMatch(token, *match)) {
                return;
            }
        }
    }
};

ProfanityFilter::ProfanityFilter(const std::vector<WordList>& lists, char32_t replacement) {
    if (lists.size() > kMaxLists) {
        throw WordListError("At most " + std::to_string(kMaxLists) + " word lists, not " +
                            std::to_string(lists.size()));
    }
    auto tables = std::make_shared<Tables>();
    for (std::size_t i = 0; i < lists.size(); ++i) {
        auto fold = [&](const std::string& word) {
            if (auto problem = WordProblem(word)) {
                throw WordListError("Word list \"" + lists[i].name + "\": " + *problem);
            }
            // Words are composed and folded just as Scan's text is; otherwise the same word typed
            // in two forms would not meet. Undecodable text becomes empty and is skipped below.
            return tables->folding.FoldWord(DecodeUtf8(Composed(word)).value_or(U""));
        };
        // Each list owns one bit of a 64-bit mask, so the shift needs an index below 64.
        const ListMask bit = ListMask{1} << i;
        for (const auto& word : lists[i].words) {
            // An empty folded word would mark the trie's root as a word. The count is of distinct
            // folded words, so spellings that fold alike count once.
            if (auto folded = fold(word); !folded.empty() && tables->words.Insert(folded, bit)) {
                ++tables->wordCount;
            }
        }
        for (const auto& prefix : lists[i].prefixes) {
            if (auto folded = fold(prefix); !folded.empty()) {
                tables->prefixes.Insert(folded, bit);
            }
        }
        for (const auto& suffix : lists[i].suffixes) {
            if (auto folded = fold(suffix); !folded.empty()) {
                tables->suffixes.Insert(folded, bit);
            }
        }
    }
    UChar32 c = static_cast<UChar32>(replacement);
    char utf8[4];
    std::int32_t length = 0;
    UBool invalid = false;
    U8_APPEND(utf8, length, 4, c, invalid);
    // A code point that UTF-8 cannot encode, such as a surrogate, falls back to "*".
    tables->replacement = invalid ? std::string("*") : std::string(utf8, length);
    tables_ = std::move(tables);
}

ProfanityFilter ProfanityFilter::FromFolder(const std::filesystem::path& folder,
                                            char32_t replacement) {
    return ProfanityFilter(LoadWordLists(folder), replacement);
}

// Offsets refer to the composed copy, so the result is built from that and may differ in bytes
// from the input even without a match. For a match of characters 2 to 5 (end excluded), three are
// masked, and copying resumes at offsets[5], leaving any prefix and suffix readable.
std::string ProfanityFilter::ReplaceAll(std::string_view text) const {
    const auto composed = Composed(text);
    std::string out;
    out.reserve(composed.size());
    std::size_t copied = 0;
    tables_->Scan(composed, [&](const Token& token, const Match& match) {
        auto first = token.offsets[match.first];
        out.append(composed, copied, first - copied);
        for (std::size_t i = match.first; i < match.end; ++i) {
            // Characters that fold to nothing are dropped without a mask, so the mask's length
            // follows the visible letters.
            if (!token.chars[i]->letters.empty()) {
                out += tables_->replacement;
            }
        }
        copied = token.offsets[match.end];
        return true;
    });
    out.append(composed, copied);
    return out;
}

bool ProfanityFilter::HasProfanity(std::string_view text) const {
    bool found = false;
    // The composed temporary lives until the end of this statement, long enough for the view Scan
    // reads. Returning false ends the scan at the first match.
    tables_->Scan(Composed(text), [&](const Token&, const Match&) {
        found = true;
        return false;
    });
    return found;
}

std::size_t ProfanityFilter::WordCount() const {
    return tables_->wordCount;
}

}  // namespace valskarn::chat
