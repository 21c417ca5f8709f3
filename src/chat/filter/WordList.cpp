/*
 * Reads word lists from text files and rejects entries the filter could not use. LoadWordLists
 * collects and sorts the files, then passes each one's text to ParseWordList, which goes through
 * it line by line. Entries pass through CheckedWord, which turns a WordProblem into an error with
 * file and line. The first bad line throws, so a caller gets all the lists or none.
 */
#include "chat/filter/WordList.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <unicode/uchar.h>

#include "chat/filter/Folding.hpp"

namespace valskarn::chat {
namespace {

// The "\r" lets files with Windows line ends work, as they are read in binary mode. "\n" is absent
// because lines are already split on it.
constexpr std::string_view kWhitespace = " \t\r\f\v";

std::string_view Trimmed(std::string_view line) {
    auto first = line.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = line.find_last_not_of(kWhitespace);
    return line.substr(first, last - first + 1);
}

[[noreturn]] void Fail(std::string_view origin, std::size_t lineNumber, const std::string& why) {
    throw WordListError(std::string(origin) + ":" + std::to_string(lineNumber) + ": " + why);
}

std::string CheckedWord(std::string_view word, std::string_view origin, std::size_t lineNumber) {
    if (auto problem = WordProblem(word)) {
        Fail(origin, lineNumber, *problem);
    }
    return std::string(word);
}

}  // namespace

// The word must be one unbroken word as the filter reads text, or it could never match.
std::optional<std::string> WordProblem(std::string_view word) {
    auto decoded = DecodeUtf8(word);
    if (!decoded) {
        return "not valid UTF-8";
    }
    bool hasLetters = false;
    for (char32_t c : *decoded) {
        if (RoleOf(c) == CharRole::Separator) {
            return "\"" + std::string(word) + "\" is not a single word";
        }
        // Symbols that stand for letters pass the role check but do not count here, so "$$" is
        // refused as having no letters.
        hasLetters = hasLetters || u_isalnum(static_cast<UChar32>(c));
    }
    if (!hasLetters) {
        return "\"" + std::string(word) + "\" has no letters";
    }
    return std::nullopt;
}

WordList ParseWordList(std::string_view text, std::string name, std::string_view origin) {
    WordList list{std::move(name), {}, {}, {}};
    // Left in place, the mark would become part of the first line, and a "#" there would no longer
    // start it.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);  // a byte-order mark left by an editor
    }
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so the number in an error is the
        // line's real place in the file.
        ++lineNumber;
        auto end = text.find('\n');
        auto line = Trimmed(text.substr(0, end));
        // The last line may lack a "\n"; then the whole rest is removed, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.starts_with('#')) {
            continue;
        }
        // A colon makes the line a directive, whatever stands before it. Both sides are trimmed,
        // so "prefix : al" also gives the prefix "al".
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            auto directive = Trimmed(line.substr(0, colon));
            auto value = Trimmed(line.substr(colon + 1));
            if (directive != "prefix" && directive != "suffix") {
                Fail(origin, lineNumber,
                     "unknown directive \"" + std::string(directive) +
                         "\" (expected \"prefix:\" or \"suffix:\")");
            }
            if (value.empty()) {
                Fail(origin, lineNumber, "\"" + std::string(directive) + ":\" needs letters");
            }
            (directive == "prefix" ? list.prefixes : list.suffixes)
                .push_back(CheckedWord(value, origin, lineNumber));
            continue;
        }
        list.words.push_back(CheckedWord(line, origin, lineNumber));
    }
    return list;
}

std::vector<WordList> LoadWordLists(const std::filesystem::path& folder) {
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".txt" && it->is_regular_file()) {
            files.push_back(it->path());
        }
    }
    if (error) {
        throw WordListError("Cannot read the word lists in " + folder.string() + ": " +
                            error.message());
    }
    if (files.empty()) {
        throw WordListError("No word lists (*.txt) in " + folder.string());
    }
    // Directory order is unspecified; sorting keeps the order of the lists, and which bad file is
    // reported first, the same from run to run.
    std::sort(files.begin(), files.end());
    std::vector<WordList> lists;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A file that did not open reads as empty text, so is_open is what tells it from an empty
        // file, which is a valid list without words.
        if (!in.is_open() || in.bad()) {
            throw WordListError("Cannot read the word list " + file.string());
        }
        lists.push_back(ParseWordList(text, file.stem().string(), file.filename().string()));
    }
    return lists;
}

std::filesystem::path WordListsFolder(const std::filesystem::path& assets) {
    return assets / "profanity";
}

}  // namespace valskarn::chat
