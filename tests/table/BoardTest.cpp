// The round board, the skip track and the seat layout, on the table's own layout.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/LogManager.hpp"
#include "engine/Layout.hpp"
#include "model/Roles.hpp"
#include "model/RoomBuilder.hpp"
#include "table/RoundBoard.hpp"
#include "table/Seats.hpp"

namespace valskarn::table {
namespace {

using model::testing::RoomBuilder;

// Checks what the table paints for a given game state, by reading picture names, tints, texts and
// visibility back from the elements of the real GamePlay layout. The fixture loads that layout and
// binds a round board and a seat table to it, and each test then drives one of the two and
// compares what the elements show. The painting calls build on each other: the cells are reset,
// questMap lays down the team sizes for the player count, and setPassFailUI puts the results of a
// room over them. The last tests check the role data against the pictures, cards and label files
// it refers to.
class BoardTest : public ::testing::Test {
protected:
    // The seat table needs two callbacks for its seats; these tests never tap one, so both do
    // nothing.
    BoardTest() : root(engine::LoadSceneLayout(engine::DefaultAssetsDir(), "GamePlay")) {
        board.Bind(*root);
        seats.initSelecteblePlayers(
            *root, [](Seat&) {}, [](Seat&) {});
    }

    // Joins the five cells into one string, so a single comparison covers picture and highlight. A
    // yellow cell gets a star and every cell ends in a space, so expected strings need the
    // trailing space too.
    std::string Cells() const {
        std::string shown;
        for (std::int32_t round = 1; round <= 5; ++round) {
            shown += board.Cell(round).Picture() +
                     (board.Cell(round).Tint() == Tints::YellowCell ? "*" : "") + " ";
        }
        return shown;
    }

    // Declared before the board and the seats, which are bound to its elements: members are
    // destroyed in reverse order, so the tree outlives both.
    std::unique_ptr<engine::Element> root;
    RoundBoard board;
    SeatTable seats;
    // Must stay above the log manager, whose initializer uses it.
    std::shared_ptr<MemoryLogSink> logs = std::make_shared<MemoryLogSink>();
    LogManager log{logs};
};

// One board goes through all the cases in turn, so each case also shows that nothing of the
// previous one stays behind.
TEST_F(BoardTest, FinishedRoundsArePaintedWithResultFailCountAndNextHighlight) {
    struct Case {
        const char* name;
        model::Room room;
        std::string cells;
        std::vector<int> failCounts;  // per round, -1 when its fail mark is hidden
        // The number of fails the next round needs, or a dash when no battle is left to play.
        std::string minFails;
    };
    const Case cases[] = {
        {"n=7 round 3 failed",
         RoomBuilder(7).Played(1, true).Played(2, false).Played(3, false).CurrentRound(4).Build(),
         "spriteRoundPass spriteRoundFail spriteRoundFail roundCanvas4* roundCanvas4 ",
         {0, 1, 1, -1, -1},
         "2"},
        {"n=7 round 4 passed with one fail: the third pass, the hunt follows",
         RoomBuilder(7)
             .Played(1, true)
             .Played(2, false)
             .Played(3, true)
             .Team(4, {"u0", "u1", "u2", "u3"})
             .TeamVote(4, "AAAAAAA")
             .QuestVote(4, "FPPP")
             .CurrentRound(5)
             .Build(),
         "spriteRoundPass spriteRoundFail spriteRoundPass spriteRoundPass roundCanvas4 ",
         {0, 1, 0, 1, -1},
         "–"},
        {"n=6 round 3 keeps one fail needed",
         RoomBuilder(6).Played(1, true).Played(2, true).Played(3, false).CurrentRound(4).Build(),
         "spriteRoundPass spriteRoundPass spriteRoundFail roundCanvas3* roundCanvas4 ",
         {0, 0, 1, -1, -1},
         "1"},
        {"n=7 three failed: the battles are over",
         RoomBuilder(7).Played(1, false).Played(2, false).Played(3, false).CurrentRound(3).Build(),
         "spriteRoundFail spriteRoundFail spriteRoundFail roundCanvas4 roundCanvas4 ",
         {1, 1, 1, -1, -1},
         "–"},
        {"n=5 the fifth passed: the hunt, nothing highlighted over the pass",
         RoomBuilder(5)
             .Played(1, true)
             .Played(2, false)
             .Played(3, false)
             .Played(4, true)
             .Played(5, true)
             .CurrentRound(5)
             .Build(),
         "spriteRoundPass spriteRoundFail spriteRoundFail spriteRoundPass spriteRoundPass ",
         {0, 1, 1, 0, 0},
         "–"},
        {"incomplete team vote is never painted",
         RoomBuilder(5).Team(1, {"u0", "u1"}).TeamVote(1, "AAAA-").QuestVote(1, "PP").Build(),
         "roundCanvas2* roundCanvas3 roundCanvas2 roundCanvas3 roundCanvas3 ",
         {-1, -1, -1, -1, -1},
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board.resetPassFailUI();
        // Gives every case the same starting text; otherwise the "2" or the dash of the case
        // before could still be showing.
        board.MinFailsNumber().SetText("1");
        const auto n = static_cast<std::int32_t>(c.room.Players->size());
        // Has to come before the results: it paints all five cells with team sizes, and
        // setPassFailUI then replaces the finished ones and moves the highlight from round 1 to
        // the next round.
        board.questMap(n);
        board.setPassFailUI(c.room, log);
        EXPECT_EQ(Cells(), c.cells);
        for (std::int32_t round = 1; round <= 5; ++round) {
            // Rounds count from 1 and the vector from 0, so round 4 reads failCounts[3].
            const int expected = c.failCounts[static_cast<std::size_t>(round - 1)];
            EXPECT_EQ(board.Fails(round).ActiveSelf(), expected >= 0) << "round " << round;
            if (expected >= 0) {
                EXPECT_EQ(board.Fails(round).Picture(), "failCount" + std::to_string(expected));
            }
        }
        EXPECT_EQ(board.MinFailsNumber().Text(), c.minFails);
    }
    // The log collects over all the cases: 2 + 1 + 1 + 3 + 2 failed rounds, and none in the last.
    // The seven-player fourth round with a single fail counts as passed and adds nothing.
    EXPECT_EQ(logs->Count(LogLevel::Info, "Round Fail"), 9u);
}

TEST_F(BoardTest, QuestMapPaintsTeamSizesAndSidesButLeavesOddSizesAlone) {
    board.questMap(10);
    EXPECT_EQ(Cells(), "roundCanvas3* roundCanvas4 roundCanvas4 roundCanvas5 roundCanvas5 ");
    EXPECT_EQ(root->FindDescendant("GoodCount")->Text(), "6");
    EXPECT_EQ(root->FindDescendant("EvilCount")->Text(), "4");

    // Clears the ten-player sizes and the highlight first, so the plain numbered cells below show
    // that a table of 4 painted nothing.
    board.resetPassFailUI();
    board.questMap(4);
    EXPECT_EQ(Cells(), "roundCanvas1 roundCanvas2 roundCanvas3 roundCanvas4 roundCanvas5 ");

    // There is no sixth round; the call only has to return without touching a cell that does not
    // exist.
    board.setRoundCanvasPassFail(6, false, 9, 10);
    board.setRoundCanvasPassFail(2, false, 9, 10);
    EXPECT_EQ(board.Fails(2).Picture(), "failCount4") << "four or more fails share a mark";
}

TEST_F(BoardTest, SkipTrackMarksOneSlotForZeroToFourAndNoneOtherwise) {
    // The marked slot is one past the skip count: 0 marks slot 1 and 4 marks slot 5, while -1 and
    // 5 would land on slots 0 and 6, so no slot is marked. Going from 0 to 1 also proves that slot
    // 1 gets its own picture back.
    for (int skips : {-1, 0, 1, 4, 5}) {
        SCOPED_TRACE(skips);
        board.setSkipSprite(skips);
        for (std::int32_t slot = 1; slot <= 5; ++slot) {
            const bool marked = slot == skips + 1;
            EXPECT_EQ(board.SkipSlot(slot).Picture(),
                      marked ? "spriteSkipBag" : "spriteSkip" + std::to_string(slot));
        }
    }
}

TEST_F(BoardTest, SeatLayoutShowsTheSeatsOfEachTableSize) {
    seats.LayoutChange(9);
    std::string shown;
    for (std::int32_t seat = 1; seat <= 16; ++seat) {
        if (seats.At(seat).Root->ActiveSelf()) {
            shown += std::to_string(seat) + " ";
        }
    }
    EXPECT_EQ(shown, "1 3 5 7 9 10 12 14 16 ");
    // Sizes just outside the supported range must keep the nine-seat layout: seat 10 stays shown
    // and seat 2 stays hidden, which catches both showing and hiding everything.
    for (int outside : {0, 11}) {
        seats.LayoutChange(outside);
        EXPECT_TRUE(seats.At(10).Root->ActiveSelf()) << outside << " leaves the seats alone";
        EXPECT_FALSE(seats.At(2).Root->ActiveSelf());
    }
}

// Samples both ends of the range 0 to 9 and the first value beyond each end, which gives an empty
// optional rather than a default picture.
TEST(SpriteTest, EveryRoleHasItsPictureAndOtherValuesNone) {
    EXPECT_EQ(getSprite(0), "SpriteMerlin");
    EXPECT_EQ(getSprite(5), "SpriteServent4");
    EXPECT_EQ(getSprite(9), "SpriteAssassin");
    EXPECT_EQ(getSprite(10), std::nullopt);
    EXPECT_EQ(getSprite(-1), std::nullopt);
}

// A role added to the roster needs its card in the layout, its picture and its label in every
// language; the table would otherwise fail on the first help panel or seat that shows it.
TEST_F(BoardTest, EveryRoleHasItsCardPictureAndLabels) {
    const auto assets = engine::DefaultAssetsDir();
    std::vector<std::pair<std::string, boost::json::object>> languages;
    for (const auto& file : std::filesystem::directory_iterator(assets / "labels")) {
        std::ifstream in(file.path());
        // The empty braces make the end-of-stream iterator, so the whole file is read.
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        languages.emplace_back(file.path().stem().string(),
                               boost::json::parse(text).at("scenes").at("GamePlay").as_object());
    }
    // Without a language the label loop below would run zero times and pass without checking
    // anything.
    ASSERT_FALSE(languages.empty());
    const engine::Element* help = root->FindDescendant("characterReveal");
    ASSERT_NE(help, nullptr);
    for (const auto& row : model::Roster()) {
        SCOPED_TRACE(std::string(row.Name));
        const engine::Element* card = help->FindDescendant(row.Card);
        // The pointers are used right after, so a missing card or child ends the test here; the
        // EXPECT checks further down let the remaining roles be checked as well.
        ASSERT_NE(card, nullptr);
        const engine::Element* picture = card->FindChild("Picture");
        const engine::Element* name = card->FindChild("Name");
        const engine::Element* side = card->FindChild("Side");
        ASSERT_TRUE(picture && name && side);
        EXPECT_EQ(picture->Picture(), row.Picture);
        // The label key is built from the role's name, so renaming a role in the roster means
        // renaming its key in the layout and in each language file.
        const std::string label = "Role" + std::string(row.Name);
        EXPECT_EQ(name->LabelKey(), label);
        EXPECT_EQ(side->LabelKey(), row.Side == model::Side::Good ? "SideGood" : "SideEvil");
        EXPECT_TRUE(
            std::filesystem::exists(assets / "pictures" / (std::string(row.Picture) + ".svg")));
        for (const auto& [language, labels] : languages) {
            EXPECT_TRUE(labels.contains(label)) << language;
        }
    }
}

}  // namespace
}  // namespace valskarn::table
