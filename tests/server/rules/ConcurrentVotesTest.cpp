// Votes that race on one room: a vote that lost to other votes is merged onto them, with the
// outcome the voter's rerun would have had; everything else that lost is sent back to rerun.

#include <gtest/gtest.h>

#include <future>

#include "RoomDocuments.hpp"
#include "server/Backend.hpp"

namespace valskarn::server::rules {
namespace {

using namespace testing;

constexpr const char* kRoom = "ROOM01";
constexpr int kPlayers = 10;

class ConcurrentVotesTest : public ::testing::Test {
protected:
    ConcurrentVotesTest() {
        // The team of round 1 is confirmed: every player votes on it next.
        auto room = StartedRoom(kPlayers);
        room.RoomId = kRoom;
        auto& round = room.GamePlay->GameRounds.at("1");
        round.SelectedPlayers = std::vector<std::string>{User(1), User(2), User(3)};
        round.SelectFinished = true;
        DocumentWrite set;
        set.Collection = "room";
        set.Id = kRoom;
        set.Data = Doc(room);
        backend.Documents().Commit({}, {set});
        start = Version();
    }

    std::int64_t Version() { return backend.Documents().Get("room", kRoom).Version; }
    Value List(const std::string& list = "AcceptOrReject") {
        const auto room = backend.Documents().Get("room", kRoom);
        const auto* found = FindField(room.Data, ParseFieldPath("GamePlay.GameRounds.1." + list));
        return found ? *found : Value(nullptr);
    }

    // What the voter's transaction commits: the list it was shown with its own vote added, and
    // `more` fields besides, naming the version it read.
    bool Commit(int user, std::int64_t read, json::array list, std::vector<FieldWrite> more = {},
                const std::string& field = "AcceptOrReject") {
        DocumentWrite write;
        write.Action = DocumentWrite::Kind::Update;
        write.Collection = "room";
        write.Id = kRoom;
        write.Fields.push_back({ParseFieldPath("GamePlay.GameRounds.1." + field), list});
        for (auto& extra : more) {
            write.Fields.push_back(std::move(extra));
        }
        const Writer writer{static_cast<ConnectionId>(user + 1), User(user)};
        return backend.Documents().Commit({{"room", kRoom, read}}, {write}, &writer);
    }
    static json::object Vote(int user, bool accept) { return {{User(user), accept}}; }

    Backend backend;
    std::int64_t start = 0;
};

TEST_F(ConcurrentVotesTest, TenPlayersVotingFromOneVersionAllCommitOnce) {
    std::vector<std::future<bool>> votes;
    for (int user = 0; user < kPlayers; ++user) {
        votes.push_back(std::async(std::launch::async, [this, user] {
            return Commit(user, start, json::array{Vote(user, user % 3 != 0)});
        }));
    }
    for (auto& vote : votes) {
        EXPECT_TRUE(vote.get());
    }
    EXPECT_EQ(Version(), start + kPlayers);
    const auto list = List().as_array();
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kPlayers));
    for (int user = 0; user < kPlayers; ++user) {
        const auto voted = std::count(list.begin(), list.end(), Value(Vote(user, user % 3 != 0)));
        EXPECT_EQ(voted, 1) << User(user);
    }
}

// Each lost commit below names the version before u1's vote; the rerun decides it.
TEST_F(ConcurrentVotesTest, ALostCommitThatIsNotALoneVoteRunsAgain) {
    struct Case {
        const char* what;
        int user;
        json::array list;
        std::vector<FieldWrite> more;
        std::string field = "AcceptOrReject";
    };
    const Case cases[] = {
        // Its rerun finds the vote and tells the player so.
        {"the voter's vote is already in", 1, {Vote(1, false)}},
        {"the list it saw is not how the list begins", 4, {Vote(5, true), Vote(4, true)}},
        {"a vote in another player's name", 4, {Vote(5, true)}},
        {"a vote with more besides",
         4,
         {Vote(4, true)},
         {{ParseFieldPath("GamePlay.CurrentRound"), 2}}},
        // The merged list would be refused: the team vote is not over.
        {"a quest vote", 2, {Vote(2, true)}, {}, "PassFail"},
    };
    ASSERT_TRUE(Commit(1, start, {Vote(1, true)}));
    for (const auto& c : cases) {
        EXPECT_FALSE(Commit(c.user, start, c.list, c.more, c.field)) << c.what;
        EXPECT_EQ(Version(), start + 1) << c.what;
    }
    EXPECT_EQ(List(), Value(json::array{Vote(1, true)}));
    EXPECT_TRUE(List("PassFail").is_null());
}

}  // namespace
}  // namespace valskarn::server::rules
