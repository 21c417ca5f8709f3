// Who sees which role: one table of cases per local role at a table of ten, and what the end of
// a game and the Merlin hunt add.

#include <gtest/gtest.h>

#include <set>

#include "model/Phase.hpp"
#include "model/Reveal.hpp"
#include "model/RoomBuilder.hpp"

namespace valskarn::model {
namespace {

using C = GameCharacter;
using testing::RoomBuilder;
using testing::User;

constexpr C AllRoles[] = {C::Merlin,   C::Percival, C::Servent1, C::Servent2, C::Servent3,
                          C::Servent4, C::Morgana,  C::Mordred,  C::Oberon,   C::Assassin};

struct Case {
    C viewer;
    std::set<C> markedEvil;  // includes the viewer's own seat for an evil viewer
    std::set<C> combined;
};

const Case Cases[] = {
    {C::Merlin, {C::Morgana, C::Oberon, C::Assassin}, {}},
    {C::Percival, {}, {C::Merlin, C::Morgana}},
    {C::Servent1, {}, {}},
    {C::Servent2, {}, {}},
    {C::Servent3, {}, {}},
    {C::Servent4, {}, {}},
    {C::Morgana, {C::Morgana, C::Mordred, C::Assassin}, {}},
    {C::Mordred, {C::Morgana, C::Mordred, C::Assassin}, {}},
    {C::Oberon, {C::Oberon}, {}},
    {C::Assassin, {C::Morgana, C::Mordred, C::Assassin}, {}},
};

TEST(RevealTest, EachRoleAtATableOfTenSeesExactlyItsKnowledge) {
    // RoomBuilder deals the roles of ten in the order of AllRoles: u0 is Merlin ... u9 Assassin.
    const Room room = RoomBuilder(10).Build();
    for (const auto& c : Cases) {
        SCOPED_TRACE(std::string(CharacterName(c.viewer)));
        const auto viewer = User(static_cast<std::int32_t>(c.viewer));
        const auto reveals = RevealFor(room, viewer);
        ASSERT_EQ(reveals.size(), 10u);
        for (const auto& reveal : reveals) {
            const auto seen = static_cast<C>(reveal.Character);
            SCOPED_TRACE(std::string("seen ") + std::string(CharacterName(seen)));
            const bool own = reveal.UserId == viewer;
            EXPECT_EQ(reveal.Own, own);
            EXPECT_EQ(reveal.Sight.ShowsRole, own);
            EXPECT_EQ(reveal.Sight.MarkedEvil, c.markedEvil.contains(seen));
            EXPECT_EQ(reveal.Sight.Combined, c.combined.contains(seen));
            EXPECT_FALSE(reveal.SideShownToAll);
        }
    }
}

TEST(RevealTest, TheEndShowsEveryRoleAndTheHuntShowsTheEvilSide) {
    // Three rounds passed and the Assassin confirmed a wrong pick: the good side has won.
    const Room over = RoomBuilder(10)
                          .Played(1, true)
                          .Played(2, true)
                          .Played(3, true)
                          .CurrentRound(3)
                          .MerlinPick(User(2), true)
                          .Build();
    ASSERT_EQ(getGameRoundStatus(over), GameRoundStatus::GOOD_TEAM_WINS);
    for (const auto& reveal : RevealFor(over, User(1))) {  // Percival
        EXPECT_TRUE(reveal.Sight.ShowsRole);
        EXPECT_FALSE(reveal.Sight.Combined) << "the combined picture ends with the game";
        EXPECT_EQ(reveal.SideShownToAll, reveal.Character >= 6);
    }

    const Room hunt =
        RoomBuilder(10).Played(1, true).Played(2, true).Played(3, true).CurrentRound(3).Build();
    ASSERT_EQ(getGameRoundStatus(hunt), GameRoundStatus::MERLIN_SELECT);
    for (const auto& reveal : RevealFor(hunt, User(2))) {  // a servant
        EXPECT_EQ(reveal.SideShownToAll, reveal.Character >= 6);
        EXPECT_EQ(reveal.Sight.ShowsRole, reveal.UserId == User(2));
    }
}

TEST(RevealTest, LobbyRevealsNothingAndAStrangerIsRefused) {
    EXPECT_TRUE(RevealFor(RoomBuilder(5).Lobby().Build(), User(0)).empty());
    EXPECT_THROW(RevealFor(RoomBuilder(5).Build(), "stranger"), RoomStateError);
}

}  // namespace
}  // namespace valskarn::model
