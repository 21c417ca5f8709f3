/*
 * Checks which writes to the data tree the rules allow, which removals may be registered for a
 * disconnect, and how server times are stamped into written values. Two tables pair a caller and a
 * path with the expected verdict, and one parameterised test per table runs the matching rule
 * function over its rows. Both judge against Rooms(): two made-up rooms and the fixed instant
 * kNow. The push keys in the paths come from that same instant, so the real clock has no say in
 * the results. Plain tests at the end cover the refusal text, the stamping and the UTF-16 length
 * of text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "RoomDocuments.hpp"
#include "model/Rules.hpp"
#include "server/rules/TreeRules.hpp"

namespace valskarn::server::rules {
namespace {

using namespace testing;
using model::Utf16Length;

// ROOM01: u0 owns it, u1..u4 are members. OTHER1 belongs to u9.
RoomLookup RoomsLookup() {
    // The transparent comparator std::less<> lets find() below take a string_view without building
    // a std::string first.
    std::map<std::string, json::object, std::less<>> rooms;
    rooms["ROOM01"] = Doc(LobbyRoom(5));
    auto other = LobbyRoom(1);
    other.RoomId = "OTHER1";
    (*other.Players)[0].UserId = "u9";
    // Assigned after the user id has changed, so the owner is u9 like the player. In the other
    // order u0 could remain the owner, and the case of another room's owner would no longer test a
    // stranger to ROOM01.
    other.RoomOwner = other.Players->front();
    rooms["OTHER1"] = Doc(other);
    // The lambda captures the map by value, because the lookup is used after this function has
    // returned. A reference to the local map would dangle.
    return [rooms](std::string_view id) -> std::optional<json::object> {
        const auto found = rooms.find(id);
        if (found == rooms.end()) {
            return std::nullopt;
        }
        // Gives back a copy of the document, so a caller that changes it cannot affect later
        // lookups.
        return found->second;
    };
}

// The single instant that both the rules and the push keys go by. Constants in this file are
// initialised from top to bottom, so kNow must stay above kKey, and kKey above the paths built
// from it.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

// Builds a fresh context at each call, so one case cannot leave anything behind for the next. The
// table's accepted key is one minute old and its refused key one hour old, 60 and 3600 seconds, on
// either side of the 300 given here. A key 30 seconds ahead is refused as well, so the window is
// not the same in both directions.
TreeRuleContext Rooms() {
    return {RoomsLookup(), kNow, std::chrono::seconds(300)};
}

// A push key as the client makes one at `time`: ten digits of its microseconds, then ten more.
std::string PushKeyAt(std::chrono::system_clock::time_point time) {
    // The 64 characters stand in ascending ASCII order, with '-' as digit zero. Keys of equal
    // length therefore sort as text in the order of their times.
    constexpr std::string_view alphabet =
        "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    // The microseconds of kNow are 1.8e15, which needs nine base-64 digits. The tenth, leading
    // digit is therefore '-', and the next is 6, written '5', so kKey starts with "-5".
    auto micros = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
    std::string key(10, '-');
    // Fills the digits from the last to the first, since the remainder by 64 yields the lowest
    // digit. Going forwards would reverse the number, and the key would stand for another time.
    for (int i = 9; i >= 0; --i) {
        key[static_cast<std::size_t>(i)] = alphabet[micros % 64];
        micros /= 64;
    }
    // The tail is fixed, so the same time gives the same 20-character key. Cases that need two
    // different keys must use two different times.
    return key + "abcdefghij";
}

// A key made exactly at kNow, so its age is zero and a case using it is refused for some reason
// other than the key's time.
const std::string kKey = PushKeyAt(kNow);
const std::string kPublicMessage = "chat/public/" + kKey;
const std::string kRoomMessage = "chat/room/ROOM01/" + kKey;

// Builds a complete chat record with its four keys. CreatedAt lies 100,000,000 below the seconds
// of kNow, and accepted cases carry it, so it is the age of the push key and not this field that
// the time cases vary.
json::value Message(const std::string& userId, const std::string& text) {
    return json::object{
        {"CreatedAt", 1'700'000'000}, {"Name", "name"}, {"UserId", userId}, {"Message", text}};
}

// Takes a valid message by user 1 and alters one key, so that a refusal can be put down to that
// key. The author is fixed, so the caller in such a case has to be As(1), or the write would also
// be in another's name.
json::value MessageWith(const std::string& key, json::value value) {
    auto record = Message(User(1), "hello").as_object();
    // Null means "leave the key out", as with CreatedAt given nullptr. A record that holds an
    // explicit null therefore cannot be made with this helper.
    if (value.is_null()) {
        record.erase(key);
    } else {
        // Indexing adds a key that is not there yet, which is how "Colour" becomes the fifth key
        // of the record.
        record[key] = std::move(value);
    }
    return record;
}

const std::string kReport = "reports/" + kKey;

// The counterpart of MessageWith for reports: user 1 reports user 2 about ROOM01, with one key
// replaced, added or, for null, removed. Replacing "reporter" with user 2 makes a report of
// oneself.
json::value ReportWith(const std::string& key, json::value value) {
    json::object record{{"createdAt", 1'700'000'000},
                        {"reporter", User(1)},
                        {"reported", User(2)},
                        {"message", "you lost us the game"},
                        {"roomId", "ROOM01"}};
    if (value.is_null()) {
        record.erase(key);
    } else {
        record[key] = std::move(value);
    }
    return record;
}
// Sets roomId to the value it already has, which yields the unaltered, valid record.
const json::value kReportRecord = ReportWith("roomId", "ROOM01");

// The reported user stays user 2 from ReportWith, so passing that same id here would turn the
// record into a report of oneself.
json::value PublicReportBy(const std::string& userId) {
    auto record = ReportWith("reporter", json::string(userId));
    record.as_object()["roomId"] = "";
    return record;
}

// The count is of copies, not of bytes or UTF-16 units: a four-byte emoji repeated 80 times takes
// 320 bytes but 160 units. A count of zero or less gives an empty string.
std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// A default-made value is null and stands for "no data here". As the state before a write it makes
// the case a creation, and as the state after it a removal.
const json::value kNothing;
// The full presence entry of a player: an object whose one key is the flag. Cases that write the
// flag itself use a path one step deeper and a bare true.
const json::value kOnline = json::object{{"online", true}};

// One write to be judged. The values before and after are those at the path itself, not of the
// whole tree, so a deeper path needs a smaller value.
struct TreeCase {
    std::string description;
    Caller caller;
    std::string path;
    json::value before;
    json::value after;
    bool refused;
};

// GoogleTest finds this operator by argument-dependent lookup and prints a row by its description
// instead of its raw bytes. It has to stay in the namespace of TreeCase for that.
std::ostream& operator<<(std::ostream& out, const TreeCase& row) {
    return out << row.description;
}

// Carries the operators' credential but no user id. The table uses it to show that the credential
// opens the operators' data, yet neither writes chat nor clears the reports.
const Caller kOperator{"", true};

// A signed-in player without the operators' credential. The number chooses the part played: 0 owns
// ROOM01, 1 to 4 are members, 9 owns the other room, and 7 and 8 belong to neither.
Caller As(int user) {
    return {User(user), false};
}

// Lists the writes in the field order of TreeCase, so the last value of a row is true when the
// write must be refused. Many refused rows differ from an accepted one in a single respect, such
// as the caller, the path or one key. Keep that when adding rows, since the verdict alone does not
// tell which rule refused.
std::vector<TreeCase> TreeCases() {
    // The map with users 1 and 2 present. User 3 may write it back whole with their own entry
    // added, and user 8 may write it back unchanged, so a write to the map is judged by the
    // entries that differ, not by its path alone.
    const json::value players = json::object{{User(1), kOnline}, {User(2), kOnline}};
    // Separates the possible ways of counting length. Eighty of these make 160 units and pass,
    // while 81 make 162 and are refused, although 81 characters would be well under the limit.
    // Eight of them as a Name count 16 and are refused too.
    const auto emoji = std::string("\xF0\x9F\x98\x80");  // U+1F600: two UTF-16 units
    // The rows for limits sit on both sides of the edge: 160 units of text pass and 161 fail, a
    // Name of 3 characters passes while 2 and 9 fail, and a key 3 seconds ahead passes while 30
    // seconds ahead fails. The 160 two-byte characters take 320 bytes and still pass, so bytes are
    // not what is counted.
    return {
        // Presence.
        {"a player sets their own flag", As(1), "room/ROOM01/players/u1/online", kNothing, true,
         false},
        {"a player who is not a member sets a flag", As(7), "room/ROOM01/players/u7/online",
         kNothing, true, true},
        {"a flag in a room that does not exist", As(1), "room/NOROOM/players/u1/online", kNothing,
         true, true},
        {"a player sets their own entry", As(1), "room/ROOM01/players/u1", kNothing, kOnline,
         false},
        {"a player removes their own flag", As(1), "room/ROOM01/players/u1/online", true, kNothing,
         false},
        {"the owner removes a kicked member's entry", As(0), "room/ROOM01/players/u2", kOnline,
         kNothing, false},
        {"the whole presence map rewritten with one's own entry added", As(3),
         "room/ROOM01/players", players,
         json::object{{User(1), kOnline}, {User(2), kOnline}, {User(3), kOnline}}, false},
        {"counting the online players changes nothing", As(8), "room/ROOM01/players", players,
         players, false},
        {"set another player's flag", As(1), "room/ROOM01/players/u2/online", kNothing, true, true},
        {"set one's flag to false", As(1), "room/ROOM01/players/u1/online", kNothing, false, true},
        {"an entry with another key", As(1), "room/ROOM01/players/u1", kNothing,
         json::object{{"online", true}, {"admin", true}}, true},
        {"a member removes another's entry", As(1), "room/ROOM01/players/u2", kOnline, kNothing,
         true},
        {"the owner of another room removes an entry here", As(9), "room/ROOM01/players/u2",
         kOnline, kNothing, true},
        {"remove the whole presence map", As(0), "room/ROOM01/players", players, kNothing, false},
        {"a member removes the whole presence map", As(1), "room/ROOM01/players", players, kNothing,
         true},
        {"write below a flag", As(1), "room/ROOM01/players/u1/online/x", kNothing, true, true},

        // Room options.
        {"the owner writes the options at creation", As(0), "room/ROOM01", kNothing,
         json::object{{"public", true}, {"version", 11}, {"createdAt", 1'700'000'000}}, false},
        {"the options beside an existing presence map", As(0), "room/ROOM01",
         json::object{{"players", json::object{{User(0), kOnline}}}},
         json::object{{"players", json::object{{User(0), kOnline}}},
                      {"public", false},
                      {"version", 11},
                      {"createdAt", 1'700'000'000}},
         false},
        {"a member writes the options", As(1), "room/ROOM01/public", kNothing, true, true},
        {"options of a room that does not exist", As(0), "room/NOROOM/public", kNothing, true,
         true},
        {"the owner rewrites an option", As(0), "room/ROOM01/public", false, true, true},
        {"the owner removes an option", As(0), "room/ROOM01/version", 11, kNothing, true},
        {"an option of the wrong type", As(0), "room/ROOM01/version", kNothing, "11", true},
        {"an unknown child of a room", As(0), "room/ROOM01/secret", kNothing, 1, true},
        {"a plain value in place of a room", As(0), "room/ROOM01", kNothing, 5, true},

        // Online players.
        {"a player marks themselves online", As(1), "onlinePlayers/u1", kNothing, true, false},
        {"a player removes their online entry", As(1), "onlinePlayers/u1", true, kNothing, false},
        {"mark another player online", As(1), "onlinePlayers/u2", kNothing, true, true},
        {"an online entry of false", As(1), "onlinePlayers/u1", kNothing, false, true},
        {"clear the online players", As(1), "onlinePlayers",
         json::object{{User(1), true}, {User(2), true}}, kNothing, true},

        // Chat.
        {"a public message", As(3), kPublicMessage, kNothing, Message(User(3), "hi"), false},
        {"a room message from a member", As(1), kRoomMessage, kNothing, Message(User(1), "hi"),
         false},
        {"a message of 160 units", As(1), kPublicMessage, kNothing,
         Message(User(1), Repeat("a", 160)), false},
        {"80 characters beyond the basic plane", As(1), kPublicMessage, kNothing,
         Message(User(1), Repeat(emoji, 80)), false},
        {"160 two-byte characters", As(1), kPublicMessage, kNothing,
         Message(User(1), Repeat("\xC3\xA9", 160)), false},
        {"a message of 161 units", As(1), kPublicMessage, kNothing,
         Message(User(1), Repeat("a", 161)), true},
        {"81 characters beyond the basic plane", As(1), kPublicMessage, kNothing,
         Message(User(1), Repeat(emoji, 81)), true},
        {"an empty message", As(1), kPublicMessage, kNothing, Message(User(1), ""), true},
        {"text that is not UTF-8", As(1), kPublicMessage, kNothing, Message(User(1), "\xC3"), true},
        {"a message in another's name", As(1), kPublicMessage, kNothing, Message(User(2), "hi"),
         true},
        {"a Name of 3 characters", As(1), kPublicMessage, kNothing, MessageWith("Name", "Bob"),
         false},
        {"a Name of 8 characters beyond the basic plane counts 16", As(1), kPublicMessage, kNothing,
         MessageWith("Name", json::value(Repeat(emoji, 8))), true},
        {"a Name of 2 characters", As(1), kPublicMessage, kNothing, MessageWith("Name", "Bo"),
         true},
        {"a Name of 9 characters", As(1), kPublicMessage, kNothing,
         MessageWith("Name", "Bartholom"), true},
        {"a Name with the bot mark", As(1), kPublicMessage, kNothing,
         MessageWith("Name", "\u2699ASTRID"), true},
        {"a key that is no push key", As(1), "chat/public/-K1", kNothing, Message(User(1), "hi"),
         true},
        {"a push key made an hour ago", As(1),
         "chat/public/" + PushKeyAt(kNow - std::chrono::hours(1)), kNothing, Message(User(1), "hi"),
         true},
        {"a push key made an hour ahead", As(1),
         "chat/public/" + PushKeyAt(kNow + std::chrono::hours(1)), kNothing, Message(User(1), "hi"),
         true},
        {"a push key made 30 s ahead, past any clock skew", As(1),
         "chat/public/" + PushKeyAt(kNow + std::chrono::seconds(30)), kNothing,
         Message(User(1), "hi"), true},
        {"a push key made 3 s ahead, within clock skew", As(1),
         "chat/public/" + PushKeyAt(kNow + std::chrono::seconds(3)), kNothing,
         Message(User(1), "hi"), false},
        {"a push key made a minute ago", As(1),
         "chat/public/" + PushKeyAt(kNow - std::chrono::minutes(1)), kNothing,
         Message(User(1), "hi"), false},
        {"a message without CreatedAt", As(1), kPublicMessage, kNothing,
         MessageWith("CreatedAt", nullptr), true},
        {"a message with a fifth key", As(1), kPublicMessage, kNothing,
         MessageWith("Colour", "red"), true},
        {"a CreatedAt that is text", As(1), kPublicMessage, kNothing,
         MessageWith("CreatedAt", "now"), true},
        {"a CreatedAt with a fraction", As(1), kPublicMessage, kNothing,
         MessageWith("CreatedAt", 1.5), true},
        {"a Name that is a number", As(1), kPublicMessage, kNothing, MessageWith("Name", 3), true},
        {"a message that is not a record", As(1), kPublicMessage, kNothing, "hi", true},
        {"change a message", As(1), kPublicMessage, Message(User(1), "hi"), Message(User(1), "bye"),
         true},
        {"remove a message", As(1), kPublicMessage, Message(User(1), "hi"), kNothing, true},
        {"write inside a message", As(1), kPublicMessage + "/Message", "hi", "bye", true},
        {"clear the public channel", As(1), "chat/public",
         json::object{{kKey, Message(User(2), "hi")}}, kNothing, true},
        {"a room message from a stranger", As(7), kRoomMessage, kNothing, Message(User(7), "hi"),
         true},
        {"a message to a room that does not exist", As(1), "chat/room/NOROOM/" + kKey, kNothing,
         Message(User(1), "hi"), true},
        {"an unknown chat channel", As(1), "chat/secret/" + kKey, kNothing, Message(User(1), "hi"),
         true},

        // Chat reports: made once, by any signed-in player, in their own name.
        {"a report of a room message", As(1), kReport, kNothing, kReportRecord, false},
        {"a report from the public channel, by a stranger to every room", As(7), kReport, kNothing,
         PublicReportBy(User(7)), false},
        {"a report in another's name", As(3), kReport, kNothing, kReportRecord, true},
        {"a report of oneself", As(2), kReport, kNothing,
         ReportWith("reporter", json::string(User(2))), true},
        {"a report without signing in", Caller{}, kReport, kNothing, ReportWith("reporter", ""),
         true},
        {"a report under an old key", As(1), "reports/" + PushKeyAt(kNow - std::chrono::hours(1)),
         kNothing, kReportRecord, true},
        {"a report with a sixth key", As(1), kReport, kNothing, ReportWith("Colour", "red"), true},
        {"a report without the reported user", As(1), kReport, kNothing,
         ReportWith("reported", nullptr), true},
        {"a report naming a path as the reported user", As(1), kReport, kNothing,
         ReportWith("reported", "u2/x"), true},
        {"a report quoting 161 characters", As(1), kReport, kNothing,
         ReportWith("message", json::string(Repeat("a", 161))), true},
        {"a report quoting nothing", As(1), kReport, kNothing, ReportWith("message", ""), true},
        {"a report changed", As(1), kReport, kReportRecord, ReportWith("message", "sorry"), true},
        {"a report withdrawn", As(1), kReport, kReportRecord, kNothing, true},
        {"every report cleared", kOperator, "reports", json::object{{kKey, kReportRecord}},
         kNothing, true},
        {"a write below a report", As(1), kReport + "/message", kNothing, "hi", true},

        // Operators' data.
        {"the operators write an announcement", kOperator, "announcements", kNothing,
         json::object{{"en", "Welcome"}}, false},
        {"the operators write an update notice", kOperator, "update/android", kNothing,
         json::object{{"version", 12}}, false},
        {"the operators write the store links", kOperator, "url", kNothing,
         json::object{{"android", "https://example.org"}}, false},
        {"a player writes an announcement", As(1), "announcements", kNothing,
         json::object{{"en", "Free gold"}}, true},
        {"a player writes an update notice", As(1), "update/android/version", kNothing, 99, true},
        {"a player removes the store links", As(1), "url", json::object{{"android", "x"}}, kNothing,
         true},

        // Anything else.
        {"an unknown top-level location", As(1), "secrets/u1", kNothing, true, true},
        {"the connected flag", As(1), ".info/connected", kNothing, true, true},
        {"the whole tree replaced", As(1), "", json::object{{"onlinePlayers", json::object{}}},
         json::object{{"onlinePlayers", json::object{{User(1), true}}}, {"x", 1}}, true},
        {"the whole tree with one's own entry added", As(1), "", kNothing,
         json::object{{"onlinePlayers", json::object{{User(1), true}}}}, false},
        {"a path with an empty step", As(1), "onlinePlayers//u1", kNothing, true, true},
        {"a write without signing in", Caller{}, "onlinePlayers/u1", kNothing, true, true},
        {"the operators' credential without signing in writes no chat", kOperator, kPublicMessage,
         kNothing, Message("", "hi"), true},
    };
}

// Adds nothing to the GoogleTest base. It is a type of its own so that the rows of writes and
// those of disconnects are registered as separate suites.
class TreeRulesTable : public ::testing::TestWithParam<TreeCase> {};

// Runs once per row as a test of its own, so one wrong verdict does not hide those after it.
TEST_P(TreeRulesTable, JudgesTheWrite) {
    const auto& row = GetParam();
    const auto verdict = CheckTreeWrite(row.caller, row.path, row.before, row.after, Rooms());
    // The verdict is negated because the row stores the refusal. The reason is added just when the
    // write was refused, so a failure that shows one means a write was turned down that should
    // have passed.
    EXPECT_EQ(!verdict.IsAllowed(), row.refused)
        << row.description << (verdict.IsAllowed() ? "" : ": " + verdict.Reason());
}

INSTANTIATE_TEST_SUITE_P(Writes, TreeRulesTable, ::testing::ValuesIn(TreeCases()));

// One request to have a path removed when the caller disconnects. It holds no values before and
// after, because the check is given just the caller, the path and the rooms.
struct DisconnectCase {
    std::string description;
    Caller caller;
    std::string path;
    bool refused;
};

std::ostream& operator<<(std::ostream& out, const DisconnectCase& row) {
    return out << row.description;
}

class TreeDisconnectTable : public ::testing::TestWithParam<DisconnectCase> {};

// Mirrors JudgesTheWrite, but calls the check for registrations, which is stricter in places than
// the one for direct writes.
TEST_P(TreeDisconnectTable, JudgesTheRegistration) {
    const auto& row = GetParam();
    const auto verdict = CheckTreeDisconnectRemoval(row.caller, row.path, Rooms());
    EXPECT_EQ(!verdict.IsAllowed(), row.refused)
        << row.description << (verdict.IsAllowed() ? "" : ": " + verdict.Reason());
}

// Compare these rows with the write table: the owner of ROOM01 may remove a member's entry or the
// whole presence map directly, but may not register either removal for a disconnect. Players may
// register their own flag, their own presence entry and their own online entry.
INSTANTIATE_TEST_SUITE_P(
    Registrations, TreeDisconnectTable,
    ::testing::Values(
        DisconnectCase{"one's own presence flag", As(1), "room/ROOM01/players/u1/online", false},
        DisconnectCase{"one's own online entry", As(1), "onlinePlayers/u1", false},
        DisconnectCase{"one's own presence entry", As(1), "room/ROOM01/players/u1", false},
        DisconnectCase{"the owner, a member's entry", As(0), "room/ROOM01/players/u2", true},
        DisconnectCase{"the owner, a member's flag", As(0), "room/ROOM01/players/u2/online", true},
        DisconnectCase{"another player's flag", As(1), "room/ROOM01/players/u2/online", true},
        DisconnectCase{"another player's online entry", As(1), "onlinePlayers/u2", true},
        DisconnectCase{"a room's whole presence map", As(0), "room/ROOM01/players", true},
        DisconnectCase{"a whole presence record", As(0), "room/ROOM01", true},
        DisconnectCase{"a room option", As(0), "room/ROOM01/public", true},
        DisconnectCase{"a chat message", As(1), kPublicMessage, true},
        DisconnectCase{"the announcements, as a player", As(1), "announcements", true},
        DisconnectCase{"the announcements, as the operators", kOperator, "announcements", false},
        DisconnectCase{"an unknown location", As(1), "secrets/u1", true}));

// Compares the whole text, prefix included, so rewording this refusal in the rules means changing
// it here as well.
TEST(TreeRules, RefusalMessageNamesTheReason) {
    const auto verdict =
        CheckTreeWrite(As(1), "onlinePlayers/u2", kNothing, json::value(true), Rooms());
    EXPECT_EQ(verdict.Message(), "permission denied: a player sets only their own online entry");
}

// The path given to StampServerTimes says at what depth the value sits. The test therefore passes
// both single records and maps of records, and checks that the value is changed in place.
TEST(TreeRules, ServerTimeReplacesTheClientsInMessagesAndRoomOptions) {
    auto message = Message(User(1), "hi");
    // The path leads to the message itself, so the time is replaced at the top level of the value:
    // 1,700,000,000 becomes 42.
    StampServerTimes(kPublicMessage, message, 42);
    EXPECT_EQ(message.at("CreatedAt"), 42);

    json::value channel = json::object{{kKey, Message(User(1), "hi")}};
    // Here the path ends at the channel, one step higher, so the stamping has to go down to the
    // message under its key.
    StampServerTimes("chat/room/ROOM01", channel, 42);
    EXPECT_EQ(channel.at(kKey).at("CreatedAt"), 42);

    json::value options = json::object{{"public", true}, {"version", 11}, {"createdAt", 9}};
    StampServerTimes("room/ROOM01", options, 42);
    // Comparing the whole object also shows that the other options are left as they were. The
    // extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(options, (json::object{{"public", true}, {"version", 11}, {"createdAt", 42}}));

    json::value reports = json::object{{kKey, kReportRecord}};
    // Reports spell the key createdAt, as room options do, whereas messages spell it CreatedAt.
    // Stamping the wrong spelling would add a key and leave the client's time in place.
    StampServerTimes("reports", reports, 42);
    EXPECT_EQ(reports.at(kKey).at("createdAt"), 42);

    json::value presence = kOnline;
    // A presence entry has no time. It must come out unchanged, since an added key would make it
    // an entry that the rules refuse.
    StampServerTimes("room/ROOM01/players/u1", presence, 42);
    EXPECT_EQ(presence, kOnline);
}

// The result is an optional, and an empty one compares unequal to a number, so text wrongly taken
// as malformed fails here too.
TEST(Utf16Length, CountsCodeUnitsOfUtf8Text) {
    EXPECT_EQ(Utf16Length(""), 0u);
    EXPECT_EQ(Utf16Length("abc"), 3u);
    EXPECT_EQ(Utf16Length("\xC3\xA9"), 1u);          // é
    EXPECT_EQ(Utf16Length("\xE2\x82\xAC"), 1u);      // €
    EXPECT_EQ(Utf16Length("\xF0\x9F\x98\x80"), 2u);  // a surrogate pair
    // Two three-byte characters, one unit apiece. The first, U+D55C, begins with byte 0xED like
    // the encoded surrogate refused below, so that lead byte alone must not lead to a refusal.
    EXPECT_EQ(Utf16Length("\xED\x95\x9C\xEA\xB8\x80"), 2u);
}

TEST(Utf16Length, RefusesMalformedText) {
    // In order: a lead byte with nothing after it, a continuation byte on its own, an overlong
    // form of '/', the surrogate U+D800, the value U+110000 just past the end of Unicode, and a
    // three-byte sequence whose second byte is no continuation.
    for (const std::string_view bad :
         {"\xC3", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x28\xA1"}) {
        // PrintToString escapes the bytes, which keeps the failure message readable although the
        // text is not valid UTF-8.
        EXPECT_FALSE(Utf16Length(bad).has_value()) << ::testing::PrintToString(bad);
    }
}

}  // namespace
}  // namespace valskarn::server::rules
