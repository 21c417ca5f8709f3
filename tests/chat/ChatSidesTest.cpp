// Names in the table's talk take a side's colour exactly where the table shows that side to the
// local player: the same six messages seen from different seats and phases of a game of seven.

#include <gtest/gtest.h>

#include <set>

#include "chat/ChatOperations.hpp"
#include "chat/panel/ChatHandler.hpp"
#include "model/Rules.hpp"
#include "table/TableFixture.hpp"

namespace valskarn::table {
namespace {

using model::GameCharacter;
using model::testing::RoomBuilder;
using C = GameCharacter;

class ChatSidesTest : public testing::TableFixture {
protected:
    // Seven members, one for each role of a game of seven, who each say their own name in the
    // room's chat while the table is a lobby.
    void SeatTalkers() {
        ASSERT_NO_FATAL_FAILURE(Open(/*localOwnsTheRoom=*/false));
        talkers = {{localId, "LOCAL"}, {hostId, "HOST"}};
        devices = {local, host};
        for (const char* name : {"ASLAUG", "BJORN", "EIR", "GUNNAR", "HILDA"}) {
            auto& device = Device(name);
            ASSERT_EQ(valskarn::testing::Join(world, device, roomId, name),
                      model::RoomJoinStatus::SUCCESS);
            talkers.push_back({valskarn::testing::Rooms(device)->userId(), name});
            devices.push_back(&device);
        }
        for (std::size_t i = 0; i < talkers.size(); ++i) {
            Say(i);
        }
        ASSERT_TRUE(Settle([&] { return Entries().size() == talkers.size(); }));
    }
    void Say(std::size_t talker) {
        world.Await(chat::ChatOperations::GetChatOperations(*devices[talker])
                        ->SendMessage(chat::ChatChannelType::ROOM, talkers[talker].second,
                                      talkers[talker].second, roomId));
    }

    // A game of seven with the local player in `viewer`'s role and the other talkers in the
    // remaining roles in table order (so the last talker is the Assassin unless the local
    // player is). The host keeps the room.
    model::Room Game(RoomBuilder builder, C viewer) {
        const auto roles = model::RolesInPlay(7);
        std::vector<std::string> ids(roles.size());
        std::size_t next = 1;
        roleOf.clear();
        for (std::size_t seat = 0; seat < roles.size(); ++seat) {
            ids[seat] = roles[seat] == viewer ? localId : talkers.at(next++).first;
            roleOf[ids[seat]] = roles[seat];
        }
        std::string text = boost::json::serialize(model::ToJson(builder.Build()));
        for (std::size_t seat = 0; seat < ids.size(); ++seat) {
            Replace(text, "\"" + model::testing::User(static_cast<std::int32_t>(seat)) + "\"",
                    "\"" + ids[seat] + "\"");
        }
        auto room = model::RoomFromJson(boost::json::parse(text));
        for (const auto& player : *room.Players) {
            if (player.UserId == hostId) {
                room.RoomOwner = player;
            }
        }
        return room;
    }

    std::vector<engine::Element*> Entries() {
        std::vector<engine::Element*> entries;
        const auto& children = Get("chatContainer").Children();
        for (std::size_t i = 1; i < children.size(); ++i) {
            if (children[i]->ActiveSelf()) {
                entries.push_back(children[i].get());
            }
        }
        return entries;
    }
    // The role whose talker wrote `entry` (each talker writes their own name).
    C RoleOfEntry(const engine::Element& entry) {
        for (const auto& [id, name] : talkers) {
            if (entry.At("Message").Text() == name) {
                return roleOf.at(id);
            }
        }
        throw std::runtime_error("no talker wrote " + entry.At("Message").Text());
    }

    std::vector<std::pair<std::string, std::string>> talkers;  // user id, name
    std::vector<DeviceContext*> devices;
    std::map<std::string, C> roleOf;
};

TEST_F(ChatSidesTest, ANameShowsTheSideOnlyWhereTheTableShowsIt) {
    ASSERT_NO_FATAL_FAILURE(SeatTalkers());
    const engine::Color plain = Get("sampleText/Name").TextColor();

    const auto round1 = RoomBuilder(7);
    const auto merlinHunt = RoomBuilder(7)
                                .Played(1, true)
                                .Played(2, true)
                                .Played(3, true)
                                .CurrentRound(3)
                                .Crown("u6")
                                .MerlinPick(std::string("u1"), false);
    const auto evilWon =
        RoomBuilder(7).Played(1, false).Played(2, false).Played(3, false).CurrentRound(3);
    struct Case {
        const char* what;
        RoomBuilder room;
        C viewer;
        std::set<C> good;
        std::set<C> evil;
    };
    const std::vector<Case> cases = {
        {"Merlin sees the evil side but Mordred",
         round1,
         C::Merlin,
         {C::Merlin},
         {C::Morgana, C::Assassin}},
        {"a loyal warrior sees only themself", round1, C::Servent1, {C::Servent1}, {}},
        {"Percival cannot tell his two candidates apart", round1, C::Percival, {C::Percival}, {}},
        {"the evil side sees each other",
         round1,
         C::Morgana,
         {},
         {C::Morgana, C::Mordred, C::Assassin}},
        {"the Merlin hunt shows the evil side to all",
         merlinHunt,
         C::Servent1,
         {C::Servent1},
         {C::Morgana, C::Mordred, C::Assassin}},
        {"the end of the game shows everyone",
         evilWon,
         C::Servent1,
         {C::Merlin, C::Percival, C::Servent1, C::Servent2},
         {C::Morgana, C::Mordred, C::Assassin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Show(Game(c.room, c.viewer));
        for (auto* entry : Entries()) {
            const C role = RoleOfEntry(*entry);
            SCOPED_TRACE(std::string(model::CharacterName(role)));
            const engine::Color expected = c.good.contains(role)   ? chat::GoodSideName
                                           : c.evil.contains(role) ? chat::EvilSideName
                                                                   : plain;
            EXPECT_EQ(entry->At("Name").TextColor(), expected);
            // The side also by shape: the mark shows exactly where the colour does.
            const engine::Element& mark = entry->At("SideMark");
            EXPECT_EQ(mark.ActiveSelf(), expected != plain);
            if (expected != plain) {
                EXPECT_EQ(mark.Picture(),
                          expected == chat::GoodSideName ? chat::GoodSideMark : chat::EvilSideMark);
            }
        }
    }

    // A message that arrives during a game is painted as it comes: Merlin sees the Assassin in
    // red.
    Show(Game(round1, C::Merlin));
    Say(talkers.size() - 1);
    ASSERT_TRUE(Settle([&] { return Entries().size() == talkers.size() + 1; }));
    ASSERT_EQ(RoleOfEntry(*Entries().back()), C::Assassin);
    EXPECT_EQ(Entries().back()->At("Name").TextColor(), chat::EvilSideName);

    // Back in the lobby the table shows no side, and neither do the names.
    Show(Game(RoomBuilder(7).Lobby(), C::Merlin));
    for (auto* entry : Entries()) {
        EXPECT_EQ(entry->At("Name").TextColor(), plain);
    }
}

}  // namespace
}  // namespace valskarn::table
