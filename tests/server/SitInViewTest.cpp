// A sit-in reads the room as the player whose seat it plays, and only while it sits there.

#include <gtest/gtest.h>

#include "model/RoomJson.hpp"
#include "model/Rules.hpp"
#include "server/views/RoomView.hpp"

namespace valskarn::server::views {
namespace {

// A started five-player game in its first round. The two variants differ only in the sit-in on
// u2's seat, so a difference between their views can come from nothing else.
boost::json::object Table(bool satIn) {
    model::Room room;
    room.RoomId = "ROOM01";
    room.Players.emplace();
    for (int i = 0; i < 5; ++i) {
        room.Players->push_back({"name" + std::to_string(i), "u" + std::to_string(i), true, true});
    }
    if (satIn) {
        (*room.Players)[2].SitIn = "bot";
    }
    room.RoomOwner = room.Players->front();
    room.InGame = true;
    auto& game = room.GamePlay.emplace();
    game.GameStarted = true;
    const auto roles = model::RolesInPlay(5);
    for (int i = 0; i < 5; ++i) {
        game.Characters.push_back(
            {"u" + std::to_string(i), static_cast<std::int32_t>(roles[i]), i == 1});
    }
    for (int round = 1; round <= 5; ++round) {
        game.GameRounds.emplace(std::to_string(round), model::GameRound{});
    }
    game.CurrentRound = 1;
    return model::ToJson(room).as_object();
}

TEST(SitInView, ASitInSeesItsSeatsViewAndNothingOnceItsPlayerIsBack) {
    const auto satIn = Table(true);
    EXPECT_EQ(RoomViewFor(satIn, "bot"), RoomViewFor(satIn, "u2"));
    // Guards the check above: if every reader were given the same view, the sit-in would match u2
    // without having gained anything.
    EXPECT_NE(RoomViewFor(satIn, "bot"), RoomViewFor(satIn, "stranger"));
    const auto back = Table(false);
    // With u2 back, the same id holds no seat and is shown what any outsider is shown, though the
    // game itself is unchanged.
    EXPECT_EQ(RoomViewFor(back, "bot"), RoomViewFor(back, "stranger"));
}

}  // namespace
}  // namespace valskarn::server::views
