// The roster's own invariants: what a new row must keep so that the names, the sides and a
// view's placeholders stay apart. The deal of each table size is RulesTest's table.

#include "model/Roles.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "model/Hidden.hpp"
#include "model/Rules.hpp"

namespace valskarn::model {
namespace {

TEST(RosterTest, RowsAreDistinctAndNoPlaceholderNamesARole) {
    std::set<std::int32_t> values;
    std::set<std::string_view> names;
    std::set<std::string_view> cards;
    std::set<std::string_view> pictures;
    for (const auto& row : Roster()) {
        const auto value = static_cast<std::int32_t>(row.Role);
        SCOPED_TRACE(std::string(row.Name));
        EXPECT_TRUE(values.insert(value).second);
        EXPECT_TRUE(names.insert(row.Name).second);
        EXPECT_TRUE(cards.insert(row.Card).second);
        EXPECT_TRUE(pictures.insert(row.Picture).second);
        EXPECT_EQ(RowOf(row.Role), &row);
        EXPECT_EQ(CharacterName(row.Role), row.Name);
        EXPECT_EQ(IsGood(row.Role), row.Side == Side::Good);
        // A view would show the placeholder's side and sight in place of the role.
        EXPECT_FALSE(AsHiddenRole(value)) << "a placeholder has the value " << value;
    }
    EXPECT_EQ(RowOf(CharacterValue(HiddenRole::Unknown)), nullptr);
    EXPECT_EQ(CharacterName(static_cast<GameCharacter>(CharacterValue(HiddenRole::MarkedEvil))),
              "unknown");
}

}  // namespace
}  // namespace valskarn::model
