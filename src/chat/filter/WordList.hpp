#pragma once
// The profanity word lists: plain text files, one per language, that an operator can extend
// without a rebuild. Every "*.txt" file of the lists folder is one list, named by its file stem.
//
// A list holds one word per line. Blank lines and lines starting with "#" are skipped. Two kinds
// of line declare the endings a word takes inside the same written word, for languages that
// attach them (Korean particles, Arabic articles and pronouns); they apply to that list's words:
//   prefix: <letters>
//   suffix: <letters>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace valskarn::chat {

// A list that cannot be used; the message names the file and line.
class WordListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WordList {
    std::string name;  // the file stem, e.g. "en"
    std::vector<std::string> words;
    std::vector<std::string> prefixes;
    std::vector<std::string> suffixes;
};

// Why `word` cannot be a listed word, prefix or suffix (not one word, no letters, invalid
// UTF-8); nothing when it can.
std::optional<std::string> WordProblem(std::string_view word);

// Reads one list; `origin` names it in errors ("en.txt"). A line that is not one word (spaces
// inside, punctuation, invalid UTF-8) or an unknown "name:" directive throws WordListError.
WordList ParseWordList(std::string_view text, std::string name, std::string_view origin);

// Every list of `folder`, in file-name order. A missing folder, a folder without lists, an
// unreadable file or a malformed list throws WordListError.
std::vector<WordList> LoadWordLists(const std::filesystem::path& folder);

// Where the lists live under the assets folder.
std::filesystem::path WordListsFolder(const std::filesystem::path& assets);

}  // namespace valskarn::chat
