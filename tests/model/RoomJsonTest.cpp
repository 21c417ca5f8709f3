/*
 * Checks the conversion between a Room and its stored JSON in both directions, and the helpers
 * that read vote lists. Most tests start from FullGame, write it with ToJson, change the JSON and
 * read it back. Missing, null and unknown keys must be tolerated, while a value of the wrong type
 * or range must raise DocumentFormatError with the path of the field. The spoiled documents are a
 * table of BadField rows run by one parameterized test.
 */
#include "model/RoomJson.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "RoomBuilder.hpp"
#include "model/Phase.hpp"

namespace valskarn::model {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RoomBuilder;

// Keys come in the order the object holds them, which is insertion order, so ElementsAre on the
// result checks the order of writing and not just the set of keys.
std::vector<std::string> KeysOf(const json::value& value) {
    std::vector<std::string> keys;
    for (const auto& entry : value.as_object()) {
        keys.emplace_back(entry.key());
    }
    return keys;
}

// Other tests index into this game, so changing it can break them. Round 3 has the team u1, u4 and
// u5, and "AARA-AA" stores six votes: u4 has none, and the element at index 2 is the rejection by
// u2. Rounds 4 and 5 stay empty, which brings unset optionals into the round trip.
Room FullGame() {
    return RoomBuilder(7)
        .Played(1, true)
        .Played(2, false)
        .CurrentRound(3)
        .Crown("u2")
        .Skips(3, 2)
        .Team(3, {"u1", "u4", "u5"})
        .TeamVote(3, "AARA-AA")
        .MerlinPick("u3", false)
        .Edit([](Room& room) {
            room.GamePlay->AnnonRejects = true;
            // Played leaves these totals alone, so they are set to match one passed and one failed
            // round.
            room.GamePlay->PassRoundCount = 1;
            room.GamePlay->FailRoundCount = 1;
            // Differs from the 2 skips of round 3, so mixing up the two fields named SkipCount
            // would show.
            room.GamePlay->SkipCount = 4;
            room.Options["Public"] = true;
            room.CreatedAt = 4'102'444'800;  // beyond 32 bits
        })
        .Build();
}

TEST(RoomJson, FullGameRoundTrips) {
    const Room room = FullGame();
    const json::value written = ToJson(room);
    EXPECT_EQ(RoomFromJson(written), room);
    // Through text as well, where integers come back as the parser's own kind.
    EXPECT_EQ(RoomFromJson(json::parse(json::serialize(written))), room);
}

TEST(RoomJson, WritesStoredNamesInFieldOrder) {
    const json::value written = ToJson(FullGame());
    EXPECT_THAT(KeysOf(written), ElementsAre("RoomId", "RoomOwner", "Players", "GamePlay", "InGame",
                                             "CreatedAt", "Version", "Options"));
    const json::value& gamePlay = written.at("GamePlay");
    EXPECT_THAT(KeysOf(gamePlay),
                ElementsAre("GameStarted", "AnnonRejects", "PassRoundCount", "FailRoundCount",
                            "Characters", "SkipCount", "GameRounds", "CurrentRound", "MerlinId",
                            "MerlinSelected", "Record"));
    EXPECT_THAT(KeysOf(gamePlay.at("GameRounds")), ElementsAre("1", "2", "3", "4", "5"));
    EXPECT_THAT(KeysOf(gamePlay.at("GameRounds").at("3")),
                ElementsAre("SelectedPlayers", "SelectFinished", "AcceptOrReject", "PassFail",
                            "SkipCount"));
    EXPECT_THAT(KeysOf(gamePlay.at("Characters").at(0)),
                ElementsAre("UserId", "Character", "IsTurn"));
    EXPECT_THAT(KeysOf(written.at("Players").at(0)),
                ElementsAre("Name", "UserId", "Online", "IsReady"));
    // A vote is a single-entry map keyed by the voter.
    EXPECT_EQ(gamePlay.at("GameRounds").at("3").at("AcceptOrReject").at(2),
              json::parse(R"({"u2": false})"));
}

TEST(RoomJson, CreatedRoomReadsBackOutOfGameWithoutGamePlay) {
    const Room created = RoomBuilder(1).Lobby().Build();
    const json::value written = ToJson(created);
    // at() throws on a missing key, so this also proves that GamePlay is written as null and not
    // left out.
    EXPECT_TRUE(written.at("GamePlay").is_null());
    const Room read = RoomFromJson(written);
    EXPECT_FALSE(read.GamePlay.has_value());
    EXPECT_FALSE(read.InGame);
    EXPECT_EQ(getGameRoundStatus(read), GameRoundStatus::NOT_STARTED);
}

TEST(RoomJson, AbsentOptionalsAreWrittenAsNull) {
    const json::value round = ToJson(GameRound{});
    EXPECT_TRUE(round.at("SelectedPlayers").is_null());
    EXPECT_TRUE(round.at("AcceptOrReject").is_null());
    EXPECT_TRUE(round.at("PassFail").is_null());
    EXPECT_TRUE(ToJson(GamePlay{}).at("MerlinId").is_null());
    const json::value room = ToJson(Room{});
    EXPECT_TRUE(room.at("RoomOwner").is_null());
    EXPECT_TRUE(room.at("Players").is_null());
    // Options is not optional: with nothing in it, it is still written as a map.
    EXPECT_TRUE(room.at("Options").is_object());
}

TEST(RoomJson, MissingAndNullKeysReadAsDefaults) {
    const Room fromEmpty = RoomFromJson(json::parse(R"({"GamePlay": {"GameRounds": {"1": {}}}})"));
    EXPECT_EQ(fromEmpty.RoomId, "");
    EXPECT_FALSE(fromEmpty.Players.has_value());
    EXPECT_TRUE(fromEmpty.Options.empty());
    ASSERT_TRUE(fromEmpty.GamePlay.has_value());
    EXPECT_TRUE(fromEmpty.GamePlay->Characters.empty());
    EXPECT_EQ(fromEmpty.GamePlay->GameRounds.at("1"), GameRound{});

    const Room fromNulls = RoomFromJson(json::parse(R"({
        "RoomId": null, "RoomOwner": null, "Players": null, "InGame": null, "CreatedAt": null,
        "Version": null, "Options": null,
        "GamePlay": {"Characters": null, "GameRounds": {"1": {"SelectedPlayers": null,
            "SelectFinished": null, "AcceptOrReject": null, "PassFail": null, "SkipCount": null}},
            "CurrentRound": null, "MerlinId": null, "MerlinSelected": null}})"));
    // A null key has to read exactly like an absent one, at the room, game and round levels alike.
    EXPECT_EQ(fromNulls, fromEmpty);
}

TEST(RoomJson, UnknownKeysAreIgnored) {
    json::value written = ToJson(FullGame());
    written.as_object()["Extra"] = "x";
    written.at("GamePlay").as_object()["Future"] = json::array{1, 2};
    written.at("Players").at(0).as_object()["Avatar"] = 3;
    written.at("GamePlay").at("GameRounds").at("3").as_object()["Note"] = nullptr;
    // The extra keys leave no trace in the Room, so writing it back with ToJson would lose them.
    EXPECT_EQ(RoomFromJson(written), FullGame());
}

TEST(RoomJson, AcceptsUnsignedIntegersInRange) {
    json::value written = ToJson(FullGame());
    // Must equal Constants::VERSION, which RoomBuilder stores, or the comparison fails; a change
    // of that constant has to be repeated here.
    written.as_object()["Version"] = std::uint64_t{11};
    written.as_object()["CreatedAt"] = std::uint64_t{4'102'444'800};
    EXPECT_EQ(RoomFromJson(written), FullGame());
}

TEST(RoomJson, RoundKeysAreKeptAsStored) {
    json::value written = ToJson(RoomBuilder(5).Build());
    auto& rounds = written.at("GamePlay").at("GameRounds").as_object();
    rounds["01"] = rounds.at("1");
    rounds.erase("1");
    const Room read = RoomFromJson(written);
    EXPECT_TRUE(read.GamePlay->GameRounds.contains("01"));
    // The lookup is by the exact text "1", so a round stored under "01" is not found, and this
    // raises rather than returning an empty round.
    EXPECT_THROW(GetRound(read, 1), RoomStateError);
}

struct BadField {
    // Also becomes the test's name through the lambda at the instantiation, so it must be unique
    // and made of letters, digits or underscores.
    std::string Name;
    std::function<void(json::value&)> Spoil;
    std::string Message;  // part of the error text, naming the field
};

void PrintTo(const BadField& row, std::ostream* out) {
    *out << row.Name;
}

class RoomJsonBadField : public ::testing::TestWithParam<BadField> {};

TEST_P(RoomJsonBadField, RaisesNamingTheField) {
    json::value written = ToJson(FullGame());
    GetParam().Spoil(written);
    try {
        // FAIL() is reached when nothing is thrown. An exception of another type is not caught
        // here and fails the test through GoogleTest.
        RoomFromJson(written);
        FAIL() << "no error raised";
    } catch (const DocumentFormatError& error) {
        EXPECT_THAT(error.what(), HasSubstr(GetParam().Message));
    }
}

json::object& GamePlayOf(json::value& room) {
    return room.at("GamePlay").as_object();
}
// Returns a reference into the document, so a row's assignment spoils it in place.
json::object& Round3Of(json::value& room) {
    return GamePlayOf(room).at("GameRounds").at("3").as_object();
}

// Paths join map keys with dots and give list positions from 0 in brackets; the document itself
// has no path and is called "the value". For the ranges, 1 shifted left by 32 is 4294967296, above
// the signed 32-bit maximum of 2147483647, and the complement of 0 is 18446744073709551615, above
// the signed 64-bit maximum. Null is accepted for a whole list but not for an element in one, as
// the TeamMember row shows.
INSTANTIATE_TEST_SUITE_P(
    WrongTypes, RoomJsonBadField,
    ::testing::Values(
        BadField{"StringAsNumber", [](json::value& r) { r.as_object()["RoomId"] = 5; },
                 "field \"RoomId\": expected a string, found an integer"},
        BadField{"BoolAsString", [](json::value& r) { r.as_object()["InGame"] = "true"; },
                 "field \"InGame\": expected a boolean, found a string"},
        BadField{"IntegerAsDouble", [](json::value& r) { GamePlayOf(r)["CurrentRound"] = 1.5; },
                 "field \"GamePlay.CurrentRound\": expected an integer"},
        BadField{"Int32OutOfRange",
                 [](json::value& r) { GamePlayOf(r)["CurrentRound"] = std::int64_t{1} << 32; },
                 "field \"GamePlay.CurrentRound\": 4294967296 is out of range of a signed 32-bit"},
        BadField{"Int64OutOfRange",
                 [](json::value& r) { r.as_object()["CreatedAt"] = ~std::uint64_t{0}; },
                 "field \"CreatedAt\": 18446744073709551615 is out of range"},
        BadField{"PlayersNotArray",
                 [](json::value& r) { r.as_object()["Players"] = json::object{}; },
                 "field \"Players\": expected an array, found a map"},
        BadField{"PlayerEntry",
                 [](json::value& r) { r.at("Players").at(1).as_object()["IsReady"] = 1; },
                 "field \"Players[1].IsReady\": expected a boolean"},
        BadField{"CharacterEntry",
                 [](json::value& r) {
                     GamePlayOf(r).at("Characters").at(2).as_object()["Character"] = "Merlin";
                 },
                 "field \"GamePlay.Characters[2].Character\": expected an integer"},
        BadField{
            "VoteValue",
            [](json::value& r) { Round3Of(r).at("AcceptOrReject").at(0).as_object()["u0"] = 1; },
            "field \"GamePlay.GameRounds.3.AcceptOrReject[0].u0\": expected a boolean"},
        BadField{"VoteElementNotMap",
                 [](json::value& r) { Round3Of(r).at("PassFail") = json::array{true}; },
                 "field \"GamePlay.GameRounds.3.PassFail[0]\": expected a map"},
        BadField{
            "TeamMember", [](json::value& r) { Round3Of(r).at("SelectedPlayers").at(0) = nullptr; },
            "field \"GamePlay.GameRounds.3.SelectedPlayers[0]\": expected a string, found null"},
        BadField{"OptionsNotMap", [](json::value& r) { r.as_object()["Options"] = true; },
                 "field \"Options\": expected a map"},
        BadField{"GamePlayNotMap",
                 [](json::value& r) { r.as_object()["GamePlay"] = json::array{}; },
                 "field \"GamePlay\": expected a map, found an array"},
        BadField{"DocumentNotMap", [](json::value& r) { r = json::array{}; },
                 "the value: expected a map"}),
    [](const auto& info) { return info.param.Name; });

TEST(Votes, FindVoteLooksForTheVotersKey) {
    const std::optional<VoteList> votes =
        VoteList{MakeVote("u1", true), MakeVote("u2", false), VoteElement{}};
    EXPECT_EQ(FindVote(votes, "u1"), true);
    // The result is an optional bool: a stored rejection equals false, while an absent vote is
    // empty and does not.
    EXPECT_EQ(FindVote(votes, "u2"), false);
    EXPECT_EQ(FindVote(votes, "u3"), std::nullopt);
    EXPECT_EQ(FindVote(std::nullopt, "u1"), std::nullopt);
}

TEST(Votes, ElementWithSeveralKeysCountsAgainstOnce) {
    const VoteList votes = VoteListFromJson(
        json::parse(R"([{"u1": false, "u2": false}, {"u3": true, "u4": false}, {"u5": true}])"));
    // Counts elements, not keys: the five keys sit in three elements, so Total is 3. The first has
    // two rejections but counts once, the second counts because one of its votes is false, and the
    // third is in favour, so Against is 2.
    const VoteCount count = CountVotes(votes);
    EXPECT_EQ(count.Total, 3);
    EXPECT_EQ(count.Against, 2);
    EXPECT_EQ(CountVotes(std::nullopt).Total, 0);
}

}  // namespace
}  // namespace valskarn::model
