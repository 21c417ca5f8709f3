// Who may read what, and writes made through a view, over server sessions of a product backend.

#include <gtest/gtest.h>

#include "ViewTable.hpp"
#include "model/FieldPaths.hpp"
#include "model/Hidden.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"

namespace valskarn::testing {
namespace {

namespace json = boost::json;

// The error code of a request, or "ok".
std::string Outcome(SeatSession& seat, const std::string& op, const json::object& args) {
    // Only a refusal becomes a code; another exception leaves this function and fails the test.
    try {
        seat.Request(op, args);
        return "ok";
    } catch (const RequestRefused& refused) {
        return refused.Code;
    }
}

// The query for the list of public rooms. The cases below change one part at a time, a limit of
// 101, a filter on false or no filter at all, and each change gets it refused.
json::object PublicListQuery(std::int64_t limit = 20) {
    return {{"collection", "room"},
            {"where", {{"path", "Options.Public"}, {"value", true}}},
            {"orderBy", "CreatedAt"},
            {"limitToLast", limit}};
}

TEST(ReadRulesTest, BeforeSignInOnlyStartUpAndSigningInPass) {
    ViewTable table(5, 1);
    // Shares the table's backend but has its own credential and has not signed in, so the room it
    // asks for does exist.
    SeatSession fresh(table.SharedBackend(), "read-rules-fresh-credential");
    // Several of these, such as reading the room document or "url", are allowed to a signed-in
    // user, so here it is the missing sign-in that refuses them.
    const std::vector<std::pair<std::string, json::object>> refused{
        {"doc.get", {{"collection", "room"}, {"id", table.RoomId()}}},
        {"doc.listen", {{"sub", 1}, {"collection", "room"}, {"id", table.RoomId()}}},
        {"doc.query", PublicListQuery()},
        {"tree.get", {{"path", "chat/public"}}},
        {"tree.get", {{"path", "url"}}},
        {"tree.listenValue", {{"sub", 2}, {"path", "onlinePlayers"}}},
        {"tree.cas", {{"path", "onlinePlayers"}, {"expected", nullptr}, {"value", nullptr}}},
    };
    for (const auto& [op, args] : refused) {
        EXPECT_EQ(Outcome(fresh, op, args), "unauthenticated")
            << op << " " << json::serialize(args);
    }
    EXPECT_EQ(Outcome(fresh, "ping", {}), "ok");
    // The same session and the same path as in the list above: signing in is the only difference.
    fresh.SignIn();
    EXPECT_EQ(Outcome(fresh, "tree.get", {{"path", "url"}}), "ok");
}

TEST(ReadRulesTest, SignedInUsersReadWhatTheScreensNeedAndNothingBroader) {
    // Two tables on which the same kind of write can be tried: a stranger's compare-and-set of the
    // player list is refused in the private room and passes in the public one.
    ViewTable secret(5, 2, /*isPublic=*/false);
    ViewTable open(5, 3, /*isPublic=*/true);
    auto& stranger = secret.Stranger();
    auto& member = *secret.Seats()[1];
    const auto secretId = secret.RoomId();
    struct Case {
        SeatSession* who;
        std::string op;
        json::object args;
        std::string expected;
    };
    // Many cases come in pairs that differ in one thing, so a rule that is too wide or too narrow
    // shows up. The tree node of the private room is refused to the stranger and given to the
    // member, while its document is readable by the stranger too, as a view with the hidden parts
    // taken out.
    const std::vector<Case> cases{
        {&stranger, "doc.get", {{"collection", "room"}, {"id", secretId}}, "ok"},
        {&stranger, "doc.get", {{"collection", "users"}, {"id", "x"}}, "permission-denied"},
        {&stranger, "doc.query", PublicListQuery(), "ok"},
        {&stranger, "doc.query", PublicListQuery(101), "permission-denied"},
        {&stranger, "doc.query", {{"collection", "room"}}, "permission-denied"},
        {&stranger,
         "doc.query",
         {{"collection", "room"},
          {"where", {{"path", "Options.Public"}, {"value", false}}},
          {"orderBy", "CreatedAt"},
          {"limitToLast", 20}},
         "permission-denied"},
        {&stranger, "tree.get", {{"path", ""}}, "permission-denied"},
        {&stranger, "tree.listenValue", {{"sub", 5}, {"path", ""}}, "permission-denied"},
        {&stranger, "tree.get", {{"path", "room"}}, "permission-denied"},
        {&stranger, "tree.get", {{"path", "room/" + secretId}}, "permission-denied"},
        {&member, "tree.get", {{"path", "room/" + secretId}}, "ok"},
        {&stranger, "tree.get", {{"path", "chat"}}, "permission-denied"},
        {&stranger, "tree.get", {{"path", "chat/room"}}, "permission-denied"},
        {&stranger, "tree.get", {{"path", "chat/room/" + secretId}}, "permission-denied"},
        {&member,
         "tree.listenChildAdded",
         {{"sub", 6}, {"path", "chat/room/" + secretId}, {"limitToLast", 5}},
         "ok"},
        {&stranger, "tree.get", {{"path", "chat/public"}}, "ok"},
        {&stranger, "tree.get", {{"path", "onlinePlayers"}}, "ok"},
        {&stranger, "tree.get", {{"path", "announcements"}}, "ok"},
        {&stranger, "tree.get", {{"path", "update/Android"}}, "ok"},
        {&stranger, "tree.get", {{"path", "url"}}, "ok"},
        {&stranger, "tree.get", {{"path", "accounts"}}, "permission-denied"},
        {&stranger,
         "tree.cas",
         {{"path", "room/" + secretId + "/players"}, {"expected", nullptr}, {"value", nullptr}},
         "permission-denied"},
        {&open.Stranger(),
         "tree.cas",
         {{"path", "room/" + open.RoomId() + "/players"},
          {"expected", nullptr},
          {"value", nullptr}},
         "ok"},
    };
    // The checks do not stop the loop, and the message carries the request, so one run shows every
    // case that went wrong.
    for (const auto& c : cases) {
        EXPECT_EQ(Outcome(*c.who, c.op, c.args), c.expected)
            << c.op << " " << json::serialize(c.args);
    }
}

TEST(ReadRulesTest, AStrangerSeesNeitherRolesNorVotes) {
    ViewTable table(5, 4);
    // Without a started game there would be no characters to hide.
    table.Start();
    const auto snapshot =
        table.Stranger().Request("doc.get", {{"collection", "room"}, {"id", table.RoomId()}});
    const auto room = model::RoomFromJson(snapshot.at("data"));
    // Stops the test here, before the loop dereferences GamePlay.
    ASSERT_TRUE(room.GamePlay);
    for (const auto& entry : room.GamePlay->Characters) {
        EXPECT_EQ(entry.Character, model::CharacterValue(model::HiddenRole::Unknown));
    }
}

// A started table whose crown holder has picked and confirmed a team, so that the team vote
// is under way with the holder's accept hidden from the others.
struct VotingTable {
    // Owns the seats that holder and other point to, so the pointers are good only as long as this
    // struct lives.
    ViewTable table{5, 5};
    SeatSession* holder = nullptr;
    SeatSession* other = nullptr;

    VotingTable() {
        table.Start();
        // The room as the server holds it, not a player's view.
        const auto stored = table.StoredRoom();
        const auto crown = model::CrownHolder(stored)->UserId;
        // There is one crown holder, so holder is set once; other is overwritten by each remaining
        // seat and ends as the last of them.
        for (auto& seat : table.Seats()) {
            (seat->UserId() == crown ? holder : other) = seat.get();
        }
        json::array team;
        // Takes the first players in stored order, as many as round 1 of a game for five asks for.
        for (int i = 0; i < model::getMaxPlayerRound(5, 1); ++i) {
            team.emplace_back(stored.Players->at(static_cast<std::size_t>(i)).UserId);
        }
        // The team is written first, on its own; the confirmation and the holder's accept then
        // follow together in one transaction.
        table.Update(*holder, model::paths::SelectedPlayers(1), team);
        table.Transact(*holder, [&](const model::Room&) {
            model::VoteList votes{model::MakeVote(holder->UserId(), true)};
            return json::array{SetField(model::paths::SelectFinished(1), true),
                               SetField(model::paths::AcceptOrReject(1), model::ToJson(votes))};
        });
    }
};

TEST(WritesThroughViewsTest, AWriteThatSetsAHiddenRoleIsRefusedWhateverTheGuess) {
    VotingTable voting;
    auto& table = voting.table;
    const auto stored = table.StoredRoom();
    // Another seat's role is a placeholder to this player: every guess, right or wrong, gets the
    // same answer, so the answer tells nothing.
    auto& seat = *voting.other;
    // The first player in the list who is not the one writing.
    const auto target =
        std::find_if(stored.GamePlay->Characters.begin(), stored.GamePlay->Characters.end(),
                     [&](const auto& entry) { return entry.UserId != seat.UserId(); });
    // The true role and one that is surely wrong: adding 1 modulo 10 turns 3 into 4 and 9 into 0,
    // never a number into itself.
    for (const auto guess : {target->Character, (target->Character + 1) % 10}) {
        SCOPED_TRACE(guess);
        try {
            // Writes the whole list back as this player sees it, placeholders included, with only
            // the target's entry changed.
            table.Transact(seat, [&](const model::Room& view) {
                auto characters = view.GamePlay->Characters;
                for (auto& entry : characters) {
                    if (entry.UserId == target->UserId) {
                        entry.Character = guess;
                    }
                }
                json::array list;
                for (const auto& entry : characters) {
                    list.push_back(model::ToJson(entry));
                }
                return json::array{SetField(std::string(model::paths::Characters), list)};
            });
            // Reached only when the transaction did not throw.
            ADD_FAILURE() << "the write went through";
        } catch (const RequestRefused& refused) {
            EXPECT_EQ(refused.Code, "permission-denied");
            EXPECT_NE(std::string(refused.what()).find("permission denied"), std::string::npos);
        }
    }
    // Compared after both guesses: a correct guess must leave the stored room as untouched as a
    // wrong one.
    EXPECT_EQ(table.StoredRoom(), stored);
}

TEST(WritesThroughViewsTest, AVoteWrittenOverHiddenVotesKeepsThemAndChangingOneIsRefused) {
    VotingTable voting;
    auto& table = voting.table;
    auto& voter = *voting.other;
    // The holder's accept reaches the voter without its value.
    const auto view = voter.Request("doc.get", {{"collection", "room"}, {"id", table.RoomId()}});
    // The holder's entry stays in the list with a null value, so the voter can tell who has voted
    // but not how.
    const auto& shown =
        view.at("data").at("GamePlay").at("GameRounds").at("1").at("AcceptOrReject").as_array();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown.front().at(voting.holder->UserId()).is_null());

    // One write that both alters the holder's vote and adds the voter's own. It must be refused as
    // a whole: had the added vote been kept, it would stand twice in the list checked at the end.
    EXPECT_THROW(table.Transact(voter,
                                [&](const model::Room& now) {
                                    auto votes = *model::GetRound(now, 1).AcceptOrReject;
                                    votes.front()[voting.holder->UserId()] = false;
                                    votes.push_back(model::MakeVote(voter.UserId(), false));
                                    return json::array{SetField(model::paths::AcceptOrReject(1),
                                                                model::ToJson(votes))};
                                }),
                 RequestRefused);
    // The holder's entry goes back without a value, just as it was read. The server has to put the
    // stored accept in its place, which is why the final list still has true for the holder.
    table.Transact(voter, [&](const model::Room& now) {
        auto votes = *model::GetRound(now, 1).AcceptOrReject;
        votes.push_back(model::MakeVote(voter.UserId(), false));
        return json::array{SetField(model::paths::AcceptOrReject(1), model::ToJson(votes))};
    });
    const auto stored = model::GetRound(table.StoredRoom(), 1).AcceptOrReject.value();
    EXPECT_EQ(stored, (model::VoteList{model::MakeVote(voting.holder->UserId(), true),
                                       model::MakeVote(voter.UserId(), false)}));
}

TEST(WritesThroughViewsTest, AStrangerJoiningAfterAGameKeepsWhatTheGameLeft) {
    VotingTable voting;
    auto& table = voting.table;
    // The game is stopped before the room is recorded, so the comparison at the end covers the
    // join alone.
    table.Owner().Request("fn.call",
                          {{"name", "stopGame"}, {"arguments", {{"roomId", table.RoomId()}}}});
    const auto before = table.StoredRoom();
    auto& stranger = table.Stranger();
    // The stranger reads a room whose last game it sees nothing of, and writes the player list.
    table.Transact(stranger, [&](const model::Room& view) {
        // Stopping the game does not reveal the roles to someone who was not in it.
        EXPECT_EQ(view.GamePlay->Characters.front().Character,
                  model::CharacterValue(model::HiddenRole::Unknown));
        // Appends to the list it read and writes only that field, leaving GamePlay out of the
        // write.
        auto players = *view.Players;
        players.push_back({"late", stranger.UserId(), true, false});
        json::array list;
        for (const auto& player : players) {
            list.push_back(model::ToJson(player));
        }
        return json::array{SetField(std::string(model::paths::Players), list)};
    });
    const auto after = table.StoredRoom();
    EXPECT_EQ(after.Players->size(), before.Players->size() + 1);
    // The placeholders the stranger was shown must not have found their way into the stored roles.
    EXPECT_EQ(after.GamePlay, before.GamePlay);
}

}  // namespace
}  // namespace valskarn::testing
