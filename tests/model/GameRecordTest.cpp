// The game's record as stored, and how it follows a game from the rooms its commits leave.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "RoomBuilder.hpp"
#include "model/GameRecordUpdate.hpp"
#include "model/Moves.hpp"
#include "model/RoomJson.hpp"

namespace valskarn::model {
namespace {

namespace json = boost::json;
using testing::RoomBuilder;

// The values fit together: the pick is u0, and the ending is SeerNamed with GoodWins false. One
// team carries votes and the other has none, so both shapes go through the JSON conversion.
GameRecord FullRecord() {
    GameRecord record;
    record.Teams = {{1, 1, "u1", {"u0", "u1"}, {{"u0", true}, {"u1", false}}, false},
                    {1, 2, "u2", {"u2", "u3"}, {}, false}};
    record.Battles = {{1, {"u2", "u3"}, 1, false}};
    record.AssassinPick = "u0";
    record.Ending = GameEnding{false, GameEndReason::SeerNamed};
    record.Roles = {{"u0", 0}, {"u4", 9}};
    return record;
}

TEST(GameRecordJson, ReadsBackWhatItWritesWithReasonsAsNames) {
    const auto written = ToJson(FullRecord());
    EXPECT_EQ(written.at("Ending").at("Reason"), "SeerNamed");
    EXPECT_EQ(GameRecordFromJson(written), FullRecord());
    // An empty record must survive too: its unset pick and ending have to come back unset.
    EXPECT_EQ(GameRecordFromJson(ToJson(GameRecord{})), GameRecord{});

    auto room = RoomBuilder(5).Build();
    room.GamePlay->Record = FullRecord();
    EXPECT_EQ(RoomFromJson(ToJson(room)), room);

    // Unknown is left out, as it is what the reader falls back to for a name it does not
    // recognise.
    for (const auto reason :
         {GameEndReason::ThreeBattlesFailed, GameEndReason::FiveTeamsRejected,
          GameEndReason::SeerNamed, GameEndReason::SeerMissed, GameEndReason::Stopped}) {
        EXPECT_EQ(EndReasonFromName(EndReasonName(reason)), reason);
    }
}

TEST(GameRecordJson, AnOldRoomHasNoRecordAndABrokenRecordDoesNotBreakTheGame) {
    // gamePlay refers into stored, so each edit below is seen by the next RoomFromJson(stored).
    auto stored = ToJson(RoomBuilder(5).Played(1, true).Build()).as_object();
    auto& gamePlay = stored["GamePlay"].as_object();

    gamePlay.erase("Record");
    EXPECT_FALSE(RoomFromJson(stored).GamePlay->Record.has_value());

    // Teams should be a list. Reading the whole room drops just the record and keeps the rounds,
    // while GameRecordFromJson called directly throws.
    gamePlay["Record"] = json::parse(R"({"Teams": 3})");
    const auto read = RoomFromJson(stored);
    EXPECT_FALSE(read.GamePlay->Record.has_value());
    EXPECT_TRUE(read.GamePlay->GameRounds.at("1").PassFail.has_value());
    EXPECT_THROW(GameRecordFromJson(gamePlay["Record"]), DocumentFormatError);

    // A reason this build does not know, from a newer server, is an ending all the same.
    gamePlay["Record"] = json::parse(R"({"Ending": {"GoodWins": true, "Reason": "Resigned"}})");
    // Copies the ending out of a temporary room; a reference bound through the optionals would
    // dangle after this line.
    const auto ending = RoomFromJson(stored).GamePlay->Record->Ending;
    ASSERT_TRUE(ending.has_value());
    EXPECT_EQ(ending->Reason, GameEndReason::Unknown);
    EXPECT_TRUE(ending->GoodWins);
}

// A room as a commit leaves it, with the record the one before it holds.
Room WithRecord(Room room, GameRecord record) {
    // Takes the room by value, so the caller's room is untouched. RecordAfter continues from the
    // record in its first argument; the rooms passed second in these tests mostly come straight
    // from the builder and carry none.
    room.GamePlay->Record = std::move(record);
    return room;
}

// Follows one team through four commits, passing each resulting record on as the starting point of
// the next: confirmed, four votes in, fifth vote in, skipped.
TEST(RecordAfter, ATeamComesWhenConfirmedAndItsVotesOnlyOnceAllAreIn) {
    const auto confirmed = RoomBuilder(5).Crown("u2").Team(1, {"u0", "u2"}).TeamVote(1, "--A--");
    auto record = RecordAfter(WithRecord(RoomBuilder(5).Build(), {}), confirmed.Build());
    ASSERT_TRUE(record.has_value());
    const TeamProposal put{1, 1, "u2", {"u0", "u2"}, {}, false};
    EXPECT_THAT(record->Teams, ::testing::ElementsAre(put));

    // Four of five votes are in, so the record must equal the previous one, still with an empty
    // vote list.
    auto almost = RoomBuilder(5).Crown("u2").Team(1, {"u0", "u2"}).TeamVote(1, "AAAA-").Build();
    EXPECT_EQ(RecordAfter(WithRecord(confirmed.Build(), *record), almost), record);

    // The last vote rejects it; the skip in the same commit erases the votes, which the record
    // keeps from the room as the vote left it.
    const auto voted =
        RoomBuilder(5).Crown("u2").Team(1, {"u0", "u2"}).TeamVote(1, "ARARR").Build();
    const auto afterVote = RecordAfter(WithRecord(almost, *record), voted);
    // The skip is applied to the stored JSON form, and the room must already hold afterVote, since
    // the votes can no longer be read from the room afterwards.
    auto skipped =
        ApplyToDocument(ToJson(WithRecord(voted, *afterVote)).as_object(), moves::SkipTeam{"u0"});
    ASSERT_TRUE(skipped.Allowed());
    const auto afterSkip =
        RecordAfter(WithRecord(voted, *afterVote), RoomFromJson(skipped.Value()));
    ASSERT_TRUE(afterSkip.has_value());
    // The skip must neither drop the rejected team nor add a second entry for it.
    ASSERT_EQ(afterSkip->Teams.size(), 1u);
    // The votes are "ARARR" spelled out by seat: two accepts against three rejects.
    const TeamProposal rejected{
        1,
        1,
        "u2",
        {"u0", "u2"},
        {{"u0", true}, {"u1", false}, {"u2", true}, {"u3", false}, {"u4", false}},
        false};
    EXPECT_EQ(afterSkip->Teams.front(), rejected);
}

// A record is continued, not started midway: with none in the earlier room, a played round does
// not create one.
TEST(RecordAfter, AGameWithoutARecordGetsNoneAndAFinishedOneNoMore) {
    const auto played = RoomBuilder(5).Played(1, false).Build();
    EXPECT_FALSE(RecordAfter(RoomBuilder(5).Build(), played).has_value());

    GameRecord ended;
    ended.Ending = GameEnding{true, GameEndReason::SeerMissed};
    // The played room has a failed battle that ended does not list, yet nothing is added once an
    // ending is set.
    EXPECT_EQ(RecordAfter(WithRecord(played, ended), played), ended);
    EXPECT_EQ(StoppedRecord(ended), ended);
    // Stopping a record without an ending sets Stopped with GoodWins false, whereas the line above
    // keeps the ending already there. The outer parentheses stop the macro from splitting its
    // arguments at the comma inside the braces.
    EXPECT_EQ(StoppedRecord({}).Ending, (GameEnding{false, GameEndReason::Stopped}));
}

}  // namespace
}  // namespace valskarn::model
