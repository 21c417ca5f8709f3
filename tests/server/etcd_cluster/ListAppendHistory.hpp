#pragma once
// A list-append history and its checker. Clients append unique elements to lists (one list per
// key); readers record every version of a list they are shown. The history is sound when the
// store behaved as one list per key changed in one order:
// - every list shown holds each element once, and only elements appended to that key by an
//   append that was not refused;
// - each reader sees a key's versions in increasing order, each list extending the one before;
// - all readers together agree: one version is one list, and of two versions the later one
//   extends the earlier one;
// - a final read (taken after every append has returned) holds every acknowledged append.
// Appends whose outcome the client never learnt (the connection died) may be present or not.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace valskarn::testing {

enum class AppendOutcome {
    Acknowledged,
    // The server said it did not apply the append.
    Refused,
    // The client lost its connection before the answer.
    Unknown,
};

struct AppendOp {
    std::string Key;
    std::string Element;
    AppendOutcome Outcome = AppendOutcome::Unknown;
};

struct ListVersion {
    std::int64_t Version = 0;
    std::vector<std::string> Elements;
};

struct ReaderLog {
    std::string Name;
    // What the reader was shown of each key, in the order it was shown.
    std::map<std::string, std::vector<ListVersion>> Shown;
    // Read after every append returned: its last version of each key must hold every
    // acknowledged append of that key.
    bool Final = false;
};

struct ListAppendHistory {
    std::vector<AppendOp> Appends;
    std::vector<ReaderLog> Readers;
};

// Every fault of the history, one sentence each; empty when it is sound.
std::vector<std::string> CheckListAppend(const ListAppendHistory& history);

}  // namespace valskarn::testing
