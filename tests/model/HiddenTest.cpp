// The placeholders of a view: their names, sides and sights, and how hidden votes read.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "model/Hidden.hpp"
#include "model/Phase.hpp"
#include "model/Reveal.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"

namespace valskarn::model {
namespace {

// Takes each placeholder through its conversions in both directions, to and from its number, its
// name and its sight, so that a new placeholder has to agree in all of them.
TEST(HiddenRoleTest, EachPlaceholderCarriesItsSightAndSideAndNamesNoRole) {
    struct Row {
        HiddenRole Role;
        const char* Name;
        bool Good;
        bool Marked;
        bool Combined;
    };
    const std::vector<Row> rows{
        {HiddenRole::Unknown, "unknown", true, false, false},
        {HiddenRole::Candidate, "unknown, Merlin or Morgana", true, false, true},
        {HiddenRole::ShownEvil, "unknown, shown evil", false, false, false},
        {HiddenRole::MarkedEvil, "unknown, marked evil", false, true, false},
        {HiddenRole::CandidateShownEvil, "unknown, Merlin or Morgana, shown evil", false, false,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto value = CharacterValue(row.Role);
        EXPECT_EQ(AsHiddenRole(value), row.Role);
        EXPECT_EQ(HiddenRoleName(row.Role), row.Name);
        EXPECT_EQ(HiddenRoleFromName(row.Name), row.Role);
        EXPECT_EQ(IsGood(value), row.Good);
        // The number must lie outside the range of real roles, or a view's placeholder could be
        // taken for a role.
        EXPECT_TRUE(value < 0 || value > static_cast<std::int32_t>(GameCharacter::Assassin));
        const auto sight =
            SightDuringGame(GameCharacter::Servent1, static_cast<GameCharacter>(value), false);
        EXPECT_EQ(sight, SightOf(row.Role));
        EXPECT_EQ(sight.MarkedEvil, row.Marked);
        EXPECT_EQ(sight.Combined, row.Combined);
        // Sight alone is not enough to get back to the placeholder: Unknown and ShownEvil both
        // have neither flag set, and only the side tells them apart. The function takes whether
        // the player is evil, hence the negation.
        EXPECT_EQ(HiddenRoleFor(sight, !row.Good), row.Role);
    }
    // None of the numbers 0 to 9 may read as a placeholder.
    for (std::int32_t role = 0; role <= 9; ++role) {
        EXPECT_FALSE(AsHiddenRole(role)) << role;
    }
    EXPECT_FALSE(HiddenRoleFromName("Merlin"));
}

TEST(HiddenVoteTest, AVoteWithoutItsValueReadsAsAPassAndCountsAgainstNothing) {
    // A null stands for a hidden vote and false for a vote against. The count of 1 below comes
    // from u2 alone, while the number 1 in place of a vote is refused as a format error.
    const auto votes = VoteListFromJson(boost::json::parse(R"([{"u1":null},{"u2":false}])"));
    ASSERT_EQ(votes.size(), 2u);
    EXPECT_EQ(FindVote(votes, "u1"), HiddenVoteReadsAs);
    EXPECT_EQ(CountVotes(votes).Against, 1);
    EXPECT_THROW(VoteListFromJson(boost::json::parse(R"([{"u1":1}])")), DocumentFormatError);
}

}  // namespace
}  // namespace valskarn::model
