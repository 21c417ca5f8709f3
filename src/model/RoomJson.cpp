/*
 * Converts room documents between the model structs and Boost.JSON values. Writing goes through
 * the ToJson overloads, which nest into one another from Room down to the votes. Reading goes
 * through the Read functions, which wrap a map in a MapReader and pass along the path of the value
 * being read, so that a DocumentFormatError can name the exact field. A missing or null field
 * reads as its default, while a value of the wrong kind throws, except inside a game's Record,
 * where the whole record is dropped instead. The table of end reason names serves both directions.
 */
#include "model/RoomJson.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "model/FieldPaths.hpp"
#include "model/Hidden.hpp"

namespace valskarn::model {

namespace json = boost::json;

namespace {

// ---- writing ----------------------------------------------------------------------------------
// Helpers are named apart from ToJson so that they do not hide the public overloads.

template <typename T>
json::value OptionalToJson(const std::optional<T>& value) {
    // Absent becomes an explicit null and not a missing key; MapReader reads the two alike.
    return value ? ToJson(*value) : json::value(nullptr);
}

// Needed beside the template because no ToJson overload in this file takes a plain string; as a
// non-template it is preferred for std::optional<std::string>.
json::value OptionalToJson(const std::optional<std::string>& text) {
    return text ? json::value(*text) : json::value(nullptr);
}

template <typename T>
json::value ListToJson(const std::vector<T>& items) {
    json::array array;
    array.reserve(items.size());
    for (const auto& item : items) {
        array.push_back(ToJson(item));
    }
    return array;
}

json::value StringsToJson(const std::vector<std::string>& strings) {
    return json::array(strings.begin(), strings.end());
}

json::value RoundsToJson(const std::map<std::string, GameRound>& rounds) {
    json::object object;
    for (const auto& [key, round] : rounds) {
        object[key] = ToJson(round);
    }
    return object;
}

// ---- reading ----------------------------------------------------------------------------------

std::string_view KindName(const json::value& value) {
    // The two integer kinds share one name, since ReadInt64 accepts either and the difference
    // would mean nothing in a message.
    switch (value.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "a boolean";
        case json::kind::int64:
        case json::kind::uint64:
            return "an integer";
        case json::kind::double_:
            return "a floating-point number";
        case json::kind::string:
            return "a string";
        case json::kind::array:
            return "an array";
        case json::kind::object:
            return "a map";
    }
    return "an unknown value";
}

// An empty path stands for the root of the value being read, as the FromJson functions pass it.
std::string Describe(const std::string& path) {
    return path.empty() ? std::string("the value") : "field \"" + path + "\"";
}

// Being [[noreturn]], it can end ReadInt64 without a return statement after it.
[[noreturn]] void FailType(const std::string& path, std::string_view expected,
                           const json::value& found) {
    throw DocumentFormatError(Describe(path) + ": expected " + std::string(expected) + ", found " +
                              std::string(KindName(found)));
}

// At the root the key stands alone, without a leading dot. Together with Element this builds a
// path step by step: "Players", then "Players[2]", then "Players[2].Name".
std::string Child(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string Element(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

const json::object& ExpectObject(const json::value& value, const std::string& path) {
    if (!value.is_object()) {
        FailType(path, "a map", value);
    }
    return value.get_object();
}

const json::array& ExpectArray(const json::value& value, const std::string& path) {
    if (!value.is_array()) {
        FailType(path, "an array", value);
    }
    return value.get_array();
}

std::string ReadString(const json::value& value, const std::string& path) {
    if (!value.is_string()) {
        FailType(path, "a string", value);
    }
    return std::string(value.get_string());
}

bool ReadBool(const json::value& value, const std::string& path) {
    if (!value.is_bool()) {
        FailType(path, "a boolean", value);
    }
    return value.get_bool();
}

// Boost.JSON keeps an integer as int64 or uint64. The parser uses uint64 for numbers above the
// int64 range, but a value built in code from an unsigned type is uint64 even when small, so the
// second kind is range checked and not refused outright. A number written as 1.0 is a double and
// fails.
std::int64_t ReadInt64(const json::value& value, const std::string& path) {
    if (value.is_int64()) {
        return value.get_int64();
    }
    if (value.is_uint64()) {
        const std::uint64_t number = value.get_uint64();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw DocumentFormatError(Describe(path) + ": " + std::to_string(number) +
                                      " is out of range of a signed 64-bit integer");
        }
        return static_cast<std::int64_t>(number);
    }
    FailType(path, "an integer", value);
}

// Refuses values that would not survive the narrowing: 2147483648 throws here, where a plain cast
// would turn it into -2147483648.
std::int32_t ReadInt32(const json::value& value, const std::string& path) {
    const std::int64_t number = ReadInt64(value, path);
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
        throw DocumentFormatError(Describe(path) + ": " + std::to_string(number) +
                                  " is out of range of a signed 32-bit integer");
    }
    return static_cast<std::int32_t>(number);
}

// A map being read: looks fields up by name, a missing or null key giving the field's default.
class MapReader {
public:
    // object_ is declared before path_ and so initialised first; ExpectObject therefore still sees
    // the full path when it reports a wrong kind. Swapping the members would hand it a moved-from
    // string.
    MapReader(const json::value& value, std::string path)
        : object_(ExpectObject(value, path)), path_(std::move(path)) {}
    MapReader(const json::object& object, std::string path)
        : object_(object), path_(std::move(path)) {}

    std::string String(std::string_view key) const {
        return Lookup(key, ReadString, std::string());
    }
    bool Bool(std::string_view key) const { return Lookup(key, ReadBool, false); }
    std::int32_t Int32(std::string_view key) const {
        return Lookup(key, ReadInt32, std::int32_t{0});
    }
    std::int64_t Int64(std::string_view key) const {
        return Lookup(key, ReadInt64, std::int64_t{0});
    }

    // `read(value, path)` for a present key, the field type's default otherwise.
    template <typename ReadFn>
    auto Field(std::string_view key, ReadFn read) const {
        using T = std::invoke_result_t<ReadFn, const json::value&, const std::string&>;
        // T{} is the value-initialised result type: an empty container, or the zero enumerator for
        // ReadEndReason.
        return Lookup(key, read, T{});
    }

    // Like Field, but a missing or null key reads as absent.
    template <typename ReadFn>
    auto Optional(std::string_view key, ReadFn read) const {
        using T = std::invoke_result_t<ReadFn, const json::value&, const std::string&>;
        // The wrapper keeps a present but empty value distinct from an absent one: a PassFail of
        // [] gives an empty list, and null gives no list at all.
        const auto readPresent = [&](const json::value& value, const std::string& path) {
            return std::optional<T>(read(value, path));
        };
        return Lookup(key, readPresent, std::optional<T>());
    }

private:
    // T comes from the fallback and fixes the return type. A present value of the wrong kind is
    // not replaced by the fallback: `read` throws, with the key already added to the path.
    template <typename ReadFn, typename T>
    T Lookup(std::string_view key, ReadFn read, T fallback) const {
        const json::value* value = object_.if_contains(key);
        if (value == nullptr || value->is_null()) {
            return fallback;
        }
        return read(*value, Child(path_, key));
    }

    // A reference, not a copy: the JSON value must outlive the reader. The Read functions are done
    // with their reader before they return.
    const json::object& object_;
    std::string path_;
};

// Elements are passed to `readItem` as they are, nulls included, so a null in a list of strings
// throws although a null field would give a default.
template <typename ReadItem>
auto ReadArray(const json::value& value, const std::string& path, ReadItem readItem) {
    using T = std::invoke_result_t<ReadItem, const json::value&, const std::string&>;
    const json::array& array = ExpectArray(value, path);
    std::vector<T> items;
    items.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        items.push_back(readItem(array[i], Element(path, i)));
    }
    return items;
}

std::vector<std::string> ReadStrings(const json::value& value, const std::string& path) {
    return ReadArray(value, path, ReadString);
}

// Picks out the fields by name and ignores keys it does not know, so those are lost if the struct
// is written back.
Player ReadPlayer(const json::value& value, const std::string& path) {
    const MapReader map(value, path);
    Player player;
    player.Name = map.String("Name");
    player.UserId = map.String("UserId");
    player.Online = map.Bool("Online");
    player.IsReady = map.Bool("IsReady");
    player.SitIn = map.Optional("SitIn", ReadString);
    player.SitInHunts = map.Bool("SitInHunts");
    return player;
}

std::vector<Player> ReadPlayers(const json::value& value, const std::string& path) {
    return ReadArray(value, path, ReadPlayer);
}

// Character is kept as the raw number, with no check that it names a role, which lets a view's
// placeholder pass through.
CharacterPlayerMap ReadCharacterPlayerMap(const json::value& value, const std::string& path) {
    const MapReader map(value, path);
    CharacterPlayerMap entry;
    entry.UserId = map.String("UserId");
    entry.Character = map.Int32("Character");
    entry.IsTurn = map.Bool("IsTurn");
    return entry;
}

std::vector<CharacterPlayerMap> ReadCharacters(const json::value& value, const std::string& path) {
    return ReadArray(value, path, ReadCharacterPlayerMap);
}

// A null vote keeps its key, so FindVote still reports that this user has voted, but its value is
// then HiddenVoteReadsAs and says nothing of the real vote.
VoteElement ReadVoteElement(const json::value& value, const std::string& path) {
    VoteElement element;
    for (const auto& entry : ExpectObject(value, path)) {
        const std::string key(entry.key());
        // A vote the view hides travels without its value.
        element.emplace(key, entry.value().is_null() ? HiddenVoteReadsAs
                                                     : ReadBool(entry.value(), Child(path, key)));
    }
    return element;
}

VoteList ReadVoteList(const json::value& value, const std::string& path) {
    return ReadArray(value, path, ReadVoteElement);
}

// SelectedPlayers and both vote lists stay optional because the phase logic tests whether a list
// is present, while the flag and the counter simply default to false and 0.
GameRound ReadGameRound(const json::value& value, const std::string& path) {
    const MapReader map(value, path);
    GameRound round;
    round.SelectedPlayers = map.Optional("SelectedPlayers", ReadStrings);
    round.SelectFinished = map.Bool("SelectFinished");
    round.AcceptOrReject = map.Optional("AcceptOrReject", ReadVoteList);
    round.PassFail = map.Optional("PassFail", ReadVoteList);
    round.SkipCount = map.Int32("SkipCount");
    return round;
}

// Keys are kept as stored: "01" stays "01" and is not the key of round 1.
std::map<std::string, GameRound> ReadGameRounds(const json::value& value, const std::string& path) {
    std::map<std::string, GameRound> rounds;
    for (const auto& entry : ExpectObject(value, path)) {
        const std::string key(entry.key());
        const std::string roundPath = Child(path, key);
        // A null round still gets its key, with default fields. Leaving the entry out would make
        // GetRound throw for that round.
        rounds.emplace(
            key, entry.value().is_null() ? GameRound{} : ReadGameRound(entry.value(), roundPath));
    }
    return rounds;
}

// Unlike ReadVoteElement, this has no case for hidden votes: a null value throws, and inside a
// game's Record that drops the whole record.
std::map<std::string, bool> ReadVoteMap(const json::value& value, const std::string& path) {
    std::map<std::string, bool> votes;
    for (const auto& entry : ExpectObject(value, path)) {
        const std::string key(entry.key());
        votes.emplace(key, ReadBool(entry.value(), Child(path, key)));
    }
    return votes;
}

std::map<std::string, std::int32_t> ReadRoleMap(const json::value& value, const std::string& path) {
    std::map<std::string, std::int32_t> roles;
    for (const auto& entry : ExpectObject(value, path)) {
        const std::string key(entry.key());
        roles.emplace(key, ReadInt32(entry.value(), Child(path, key)));
    }
    return roles;
}

TeamProposal ReadTeamProposal(const json::value& value, const std::string& path) {
    const MapReader map(value, path);
    TeamProposal proposal;
    proposal.Round = map.Int32("Round");
    proposal.Attempt = map.Int32("Attempt");
    proposal.Crown = map.String("Crown");
    proposal.Team = map.Field("Team", ReadStrings);
    proposal.Votes = map.Field("Votes", ReadVoteMap);
    proposal.Accepted = map.Bool("Accepted");
    return proposal;
}

BattleResult ReadBattleResult(const json::value& value, const std::string& path) {
    const MapReader map(value, path);
    BattleResult battle;
    battle.Round = map.Int32("Round");
    battle.Team = map.Field("Team", ReadStrings);
    battle.Fails = map.Int32("Fails");
    battle.Passed = map.Bool("Passed");
    return battle;
}

// A name this code does not know becomes GameEndReason::Unknown and does not throw; a value that
// is not a string does.
GameEndReason ReadEndReason(const json::value& value, const std::string& path) {
    return EndReasonFromName(ReadString(value, path));
}

GameEnding ReadGameEnding(const json::value& value, const std::string& path) {
    const MapReader map(value, path);
    GameEnding ending;
    ending.GoodWins = map.Bool("GoodWins");
    ending.Reason = map.Field("Reason", ReadEndReason);
    return ending;
}

GameRecord ReadGameRecord(const json::value& value, const std::string& path) {
    const MapReader map(value, path);
    GameRecord record;
    // ReadArray takes the item reader as a third argument, so a lambda binds it to get the
    // two-argument form that Field calls.
    record.Teams = map.Field("Teams", [](const json::value& list, const std::string& at) {
        return ReadArray(list, at, ReadTeamProposal);
    });
    record.Battles = map.Field("Battles", [](const json::value& list, const std::string& at) {
        return ReadArray(list, at, ReadBattleResult);
    });
    record.AssassinPick = map.Optional("AssassinPick", ReadString);
    record.Ending = map.Optional("Ending", ReadGameEnding);
    record.Roles = map.Field("Roles", ReadRoleMap);
    return record;
}

// A malformed record costs the record and not the room: one bad number in Battles leaves Record
// empty while the rest of the game still loads. Writing that game back then stores null, so the
// damaged record is gone from the document. Exceptions other than DocumentFormatError pass
// through.
std::optional<GameRecord> ReadRecordLeniently(const MapReader& map) {
    try {
        return map.Optional(fields::Record, ReadGameRecord);
    } catch (const DocumentFormatError&) {
        return std::nullopt;
    }
}

GamePlay ReadGamePlay(const json::value& value, const std::string& path) {
    const MapReader map(value, path);
    GamePlay gamePlay;
    gamePlay.GameStarted = map.Bool("GameStarted");
    gamePlay.AnnonRejects = map.Bool("AnnonRejects");
    gamePlay.PassRoundCount = map.Int32("PassRoundCount");
    gamePlay.FailRoundCount = map.Int32("FailRoundCount");
    gamePlay.Characters = map.Field("Characters", ReadCharacters);
    gamePlay.SkipCount = map.Int32("SkipCount");
    gamePlay.GameRounds = map.Field("GameRounds", ReadGameRounds);
    gamePlay.CurrentRound = map.Int32("CurrentRound");
    gamePlay.MerlinId = map.Optional("MerlinId", ReadString);
    gamePlay.MerlinSelected = map.Bool("MerlinSelected");
    // The one field here read leniently; a format error in the others reaches the caller.
    gamePlay.Record = ReadRecordLeniently(map);
    return gamePlay;
}

// Copies the map as it is, so option keys unknown here survive a read and a write.
json::object ReadOptions(const json::value& value, const std::string& path) {
    return ExpectObject(value, path);
}

// Takes a MapReader so that both RoomFromJson overloads can share it. Version is read as stored
// and not compared with Constants::VERSION.
Room ReadRoom(const MapReader& map) {
    Room room;
    room.RoomId = map.String("RoomId");
    room.RoomOwner = map.Optional("RoomOwner", ReadPlayer);
    room.Players = map.Optional("Players", ReadPlayers);
    room.GamePlay = map.Optional("GamePlay", ReadGamePlay);
    room.InGame = map.Bool("InGame");
    room.CreatedAt = map.Int64("CreatedAt");
    room.Version = map.Int32("Version");
    room.Options = map.Field("Options", ReadOptions);
    return room;
}

}  // namespace

// The two sit-in fields go together: SitInHunts without SitIn is left out and reads back as false.
json::value ToJson(const Player& player) {
    json::object entry{
        {"Name", player.Name},
        {"UserId", player.UserId},
        {"Online", player.Online},
        {"IsReady", player.IsReady},
    };
    // Only a seat being sat in carries the sit-in's fields.
    if (player.SitIn) {
        entry["SitIn"] = *player.SitIn;
        entry["SitInHunts"] = player.SitInHunts;
    }
    return entry;
}

json::value ToJson(const CharacterPlayerMap& entry) {
    return json::object{
        {"UserId", entry.UserId},
        {"Character", static_cast<std::int64_t>(entry.Character)},
        {"IsTurn", entry.IsTurn},
    };
}

// The votes stay a list of small maps and are not merged into one, so their order and any repeated
// voter survive.
json::value ToJson(const VoteList& votes) {
    json::array array;
    array.reserve(votes.size());
    for (const auto& element : votes) {
        json::object object;
        for (const auto& [userId, value] : element) {
            object[userId] = value;
        }
        array.push_back(std::move(object));
    }
    return array;
}

json::value ToJson(const GameRound& round) {
    return json::object{
        {"SelectedPlayers",
         round.SelectedPlayers ? StringsToJson(*round.SelectedPlayers) : json::value(nullptr)},
        {"SelectFinished", round.SelectFinished},
        {"AcceptOrReject", OptionalToJson(round.AcceptOrReject)},
        {"PassFail", OptionalToJson(round.PassFail)},
        {"SkipCount", static_cast<std::int64_t>(round.SkipCount)},
    };
}

// In a record a proposal's votes form one map, where a voter appears at most once, unlike the list
// of small maps in a round.
json::value ToJson(const GameRecord& record) {
    json::array teams;
    for (const auto& proposal : record.Teams) {
        json::object votes;
        for (const auto& [userId, accept] : proposal.Votes) {
            votes[userId] = accept;
        }
        teams.push_back(json::object{
            {"Round", static_cast<std::int64_t>(proposal.Round)},
            {"Attempt", static_cast<std::int64_t>(proposal.Attempt)},
            {"Crown", proposal.Crown},
            {"Team", StringsToJson(proposal.Team)},
            {"Votes", std::move(votes)},
            {"Accepted", proposal.Accepted},
        });
    }
    json::array battles;
    for (const auto& battle : record.Battles) {
        battles.push_back(json::object{
            {"Round", static_cast<std::int64_t>(battle.Round)},
            {"Team", StringsToJson(battle.Team)},
            {"Fails", static_cast<std::int64_t>(battle.Fails)},
            {"Passed", battle.Passed},
        });
    }
    json::object roles;
    for (const auto& [userId, character] : record.Roles) {
        roles[userId] = static_cast<std::int64_t>(character);
    }
    // Stays null for a game without an ending, which ReadGameRecord reads back as absent. The
    // reason is stored by name, so the enum's numbers can change without touching stored
    // documents.
    json::value ending = nullptr;
    if (record.Ending) {
        ending = json::object{
            {"GoodWins", record.Ending->GoodWins},
            {"Reason", EndReasonName(record.Ending->Reason)},
        };
    }
    return json::object{
        {"Teams", std::move(teams)},
        {"Battles", std::move(battles)},
        {"AssassinPick", OptionalToJson(record.AssassinPick)},
        {"Ending", std::move(ending)},
        {"Roles", std::move(roles)},
    };
}

json::value ToJson(const GamePlay& gamePlay) {
    return json::object{
        {"GameStarted", gamePlay.GameStarted},
        {"AnnonRejects", gamePlay.AnnonRejects},
        {"PassRoundCount", static_cast<std::int64_t>(gamePlay.PassRoundCount)},
        {"FailRoundCount", static_cast<std::int64_t>(gamePlay.FailRoundCount)},
        {"Characters", ListToJson(gamePlay.Characters)},
        {"SkipCount", static_cast<std::int64_t>(gamePlay.SkipCount)},
        {"GameRounds", RoundsToJson(gamePlay.GameRounds)},
        {"CurrentRound", static_cast<std::int64_t>(gamePlay.CurrentRound)},
        {"MerlinId", OptionalToJson(gamePlay.MerlinId)},
        {"MerlinSelected", gamePlay.MerlinSelected},
        {"Record", OptionalToJson(gamePlay.Record)},
    };
}

// Absent members are written as null and not left out, so the document has the same eight keys
// whatever the state of the room.
json::value ToJson(const Room& room) {
    return json::object{
        {"RoomId", room.RoomId},
        {"RoomOwner", OptionalToJson(room.RoomOwner)},
        {"Players", room.Players ? ListToJson(*room.Players) : json::value(nullptr)},
        {"GamePlay", OptionalToJson(room.GamePlay)},
        {"InGame", room.InGame},
        {"CreatedAt", room.CreatedAt},
        {"Version", static_cast<std::int64_t>(room.Version)},
        {"Options", room.Options},
    };
}

Player PlayerFromJson(const json::value& value) {
    return ReadPlayer(value, "");
}

CharacterPlayerMap CharacterPlayerMapFromJson(const json::value& value) {
    return ReadCharacterPlayerMap(value, "");
}

VoteList VoteListFromJson(const json::value& value) {
    return ReadVoteList(value, "");
}

GameRound GameRoundFromJson(const json::value& value) {
    return ReadGameRound(value, "");
}

GameRecord GameRecordFromJson(const json::value& value) {
    return ReadGameRecord(value, "");
}

GamePlay GamePlayFromJson(const json::value& value) {
    return ReadGamePlay(value, "");
}

// A value that is not a map throws, and the message then speaks of "the value" because the path is
// empty.
Room RoomFromJson(const json::value& value) {
    return ReadRoom(MapReader(value, ""));
}

Room RoomFromJson(const json::object& document) {
    return ReadRoom(MapReader(document, ""));
}

// The optional says whether the user has voted and the bool inside it how, so a caller that tests
// the result directly learns about presence, not approval. If a user appears in several elements,
// the first one counts.
std::optional<bool> FindVote(const std::optional<VoteList>& votes, const std::string& userId) {
    if (!votes) {
        return std::nullopt;
    }
    for (const auto& element : *votes) {
        if (const auto found = element.find(userId); found != element.end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

// One voter per element matters to CountVotes: two false entries in a single element would count
// as one rejection.
VoteElement MakeVote(const std::string& userId, bool value) {
    return VoteElement{{userId, value}};
}

namespace {

// Unknown has no row: EndReasonName falls back to its name and EndReasonFromName to its value, so
// it still survives a round trip. These strings are stored data, so renaming one makes documents
// that hold the old name read as Unknown.
constexpr std::pair<GameEndReason, std::string_view> kEndReasonNames[] = {
    {GameEndReason::ThreeBattlesFailed, "ThreeBattlesFailed"},
    {GameEndReason::FiveTeamsRejected, "FiveTeamsRejected"},
    {GameEndReason::SeerNamed, "SeerNamed"},
    {GameEndReason::SeerMissed, "SeerMissed"},
    {GameEndReason::Stopped, "Stopped"},
};

}  // namespace

std::string_view EndReasonName(GameEndReason reason) {
    for (const auto& [known, name] : kEndReasonNames) {
        if (known == reason) {
            return name;
        }
    }
    return "Unknown";
}

// The match is exact, case included.
GameEndReason EndReasonFromName(std::string_view name) {
    for (const auto& [known, stored] : kEndReasonNames) {
        if (stored == name) {
            return known;
        }
    }
    return GameEndReason::Unknown;
}

}  // namespace valskarn::model
