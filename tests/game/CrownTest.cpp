// Passing the crown on a room's Characters, by Players order.

#include <gtest/gtest.h>

#include "game/Crown.hpp"

namespace valskarn::game {
namespace {

// n players "u0".."u<n-1>"; Characters listed in reverse seat order so that its order cannot
// be mistaken for the seat order; `holder` holds the crown (-1: nobody, n: a user not seated).
model::Room Table(int n, int holder) {
    model::Room room;
    room.RoomId = "ROOM01";
    room.InGame = true;
    room.Players.emplace();
    auto& gamePlay = room.GamePlay.emplace();
    for (int i = 0; i < n; ++i) {
        room.Players->push_back({"N", "u" + std::to_string(i), true, true});
    }
    for (int i = n; i >= 0; --i) {
        if (i < n || holder == n) {
            gamePlay.Characters.push_back({"u" + std::to_string(i), i % 10, i == holder});
        }
    }
    return room;
}

std::string Holder(const std::vector<model::CharacterPlayerMap>& characters) {
    std::string holder;
    for (const auto& entry : characters) {
        if (entry.IsTurn) {
            EXPECT_TRUE(holder.empty()) << "two crowns";
            holder = entry.UserId;
        }
    }
    return holder;
}

TEST(CrownTest, PassesToTheNextSeat) {
    struct Case {
        int players;
        int holder;
        std::string next;
    };
    for (const auto& c : std::vector<Case>{
             {5, 4, "u0"},  // from the last seat back to the owner
             {7, 2, "u3"},
             {10, 0, "u1"},
             {5, 5, "u0"},  // a holder who is not seated hands the crown to the owner
         }) {
        SCOPED_TRACE(std::to_string(c.players) + " players, holder " + std::to_string(c.holder));
        const auto room = Table(c.players, c.holder);
        const auto characters = PassCrown(room);
        EXPECT_EQ(Holder(characters), c.next);
        EXPECT_EQ(characters.size(), room.GamePlay->Characters.size());
    }
}

TEST(CrownTest, MissingEntriesAreLookupErrors) {
    EXPECT_THROW(PassCrown(Table(5, -1)), LookupError);
    auto noEntryForNext = Table(5, 1);
    std::erase_if(noEntryForNext.GamePlay->Characters,
                  [](const auto& e) { return e.UserId == "u2"; });
    EXPECT_THROW(PassCrown(noEntryForNext), LookupError);
    auto noAssassin = Table(5, 0);
    EXPECT_THROW(CrownToAssassin(noAssassin), LookupError);
}

TEST(CrownTest, AssassinTakesTheOnlyCrown) {
    const auto room = Table(10, 3);  // u9 is dealt the Assassin (9)
    EXPECT_EQ(Holder(CrownToAssassin(room)), "u9");
}

}  // namespace
}  // namespace valskarn::game
