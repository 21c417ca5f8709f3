// The owner role passing on, on one node: who takes it, when, and what a leave changes.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "model/RoomBuilder.hpp"
#include "server/Backend.hpp"
#include "server/OwnerHandover.hpp"
#include "support/BareBackend.hpp"

namespace valskarn {
namespace {

using boost::json::object;
using boost::json::value;
using model::testing::RoomBuilder;
using namespace std::chrono_literals;

// A presence record with the given users online.
value Present(std::initializer_list<const char*> users) {
    object players;
    for (const auto* user : users) {
        players[user] = object{{"online", true}};
    }
    return object{{"players", players}};
}

// Seats run u0 to u4 with the owner at u2 and a bot at u3, so the search asks u3, u4, u0, u1 in
// that order. The bot sits right behind the owner so that the search meets it first.
TEST(NextOwnerTest, TheNextPresentPersonAfterTheOwnersSeatGoingRound) {
    const auto room = RoomBuilder(5)
                          .Lobby()
                          .Edit([](model::Room& r) {
                              (*r.Players)[3].Name = std::string(model::BotNameMark) + "ASTRID";
                              r.RoomOwner = (*r.Players)[2];
                          })
                          .Build();
    struct Case {
        value presence;
        std::optional<std::string> next;
    };
    // With u0 and u4 present the answer is u4, because it comes before u0 on the way round. With
    // u3 and u1 present the bot is passed over although it is first, and with u3 alone there is
    // nobody. The empty value is a room with no presence record, which gives no new owner either.
    const Case cases[] = {
        {Present({"u2", "u3", "u4"}), std::nullopt},  // the owner is here
        {Present({"u0", "u4"}), "u4"},
        {Present({"u0", "u1"}), "u0"},  // round past the last seat
        {Present({"u3", "u1"}), "u1"},  // never the bot
        {Present({"u3"}), std::nullopt},
        {value(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(boost::json::serialize(c.presence));
        const auto next = server::NextOwner(room, c.presence);
        EXPECT_EQ(next ? std::optional(next->UserId) : std::nullopt, c.next);
        if (next) {
            EXPECT_EQ(*next, (*room.Players)[std::stoul(next->UserId.substr(1))])
                << "the owner field is the new owner's own entry";
        }
    }
    // An owner no longer seated is gone, present or not: the first present person takes over.
    auto unseated = room;
    unseated.RoomOwner = model::Player{"gone", "u9", true, true};
    EXPECT_EQ(server::NextOwner(unseated, Present({"u9", "u1", "u4"}))->UserId, "u1");
}

class OwnerHandoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        server::BackendOptions options;
        options.Now = [this] { return now; };
        backend = testing::MakeBareBackend(std::move(options));
        handover = std::make_unique<server::OwnerHandover>(*backend, server::HandoverOptions{});
    }
    // The room is written whole under its own id. Storing it again within a test puts u0 back as
    // owner, which the grace cases rely on.
    void Store(const model::Room& room) {
        server::DocumentWrite write;
        write.Collection = "room";
        write.Id = room.RoomId;
        write.Data = model::ToJson(room).as_object();
        ASSERT_TRUE(backend->Documents().Commit({}, {write}));
    }
    // Going offline clears the record with no writer named, which is how a dropped connection
    // looks. A player's own leave is a Remove that carries a Writer, and the two are treated
    // differently.
    void Online(const std::string& user, bool online) {
        const auto path = "room/ROOM01/players/" + user;
        backend->Tree().Set(path, online ? value(object{{"online", true}}) : value());
    }
    std::string Owner() {
        return model::RoomFromJson(value(backend->Documents().Get("room", "ROOM01").Data))
            .RoomOwner->UserId;
    }

    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    std::shared_ptr<server::Backend> backend;
    std::unique_ptr<server::OwnerHandover> handover;
};

// An absence counts from the sweep that first sees it, not from the moment of going offline. In
// seconds from the start, u0 drops again at 29, is seen away at 30, keeps the role at 59 and loses
// it at 60, when the full 30 are reached.
TEST_F(OwnerHandoverTest, AnOwnerOfflinePastTheGraceLosesTheRoleAndComesBackAMember) {
    Store(RoomBuilder(5).Edit([](model::Room& r) { r.Options["GraceSeconds"] = 30; }).Build());
    for (const auto* user : {"u1", "u2", "u3", "u4"}) {
        Online(user, true);
    }
    EXPECT_TRUE(handover->Sweep().empty()) << "first seen away now";
    now += 29s;
    EXPECT_TRUE(handover->Sweep().empty());
    // Back and away again inside the grace: the time counts afresh.
    Online("u0", true);
    EXPECT_TRUE(handover->Sweep().empty());
    Online("u0", false);
    now += 1s;
    EXPECT_TRUE(handover->Sweep().empty());
    now += 29s;
    EXPECT_TRUE(handover->Sweep().empty());
    now += 1s;
    EXPECT_EQ(handover->Sweep(), std::vector<std::string>{"ROOM01"});
    EXPECT_EQ(Owner(), "u1");

    Online("u0", true);
    now += 120s;
    EXPECT_TRUE(handover->Sweep().empty()) << "the new owner is present";
    EXPECT_EQ(Owner(), "u1") << "the old owner, back, is a member";
}

TEST_F(OwnerHandoverTest, TheGraceOptionDecidesHowLongAndOffKeepsTheOwner) {
    struct Case {
        std::optional<std::int64_t> grace;
        std::chrono::seconds away;
        bool handed;
    };
    // With no option set the grace is 60 seconds, and reaching it exactly is enough: 59 keeps the
    // owner, 60 does not. Zero means never rather than at once, so a whole day away changes
    // nothing.
    const Case cases[] = {
        {std::nullopt, 59s, false},
        {std::nullopt, 60s, true},
        {10, 10s, true},
        {0, std::chrono::hours(24), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grace ? std::to_string(*c.grace) : "default");
        Store(RoomBuilder(5)
                  .Edit([&](model::Room& r) {
                      if (c.grace) {
                          r.Options["GraceSeconds"] = *c.grace;
                      }
                  })
                  .Build());
        Online("u0", false);
        Online("u1", true);
        // A fresh handover for each case has no memory of earlier sweeps. Its first sweep starts
        // the count and the second comes exactly c.away later.
        handover = std::make_unique<server::OwnerHandover>(*backend, server::HandoverOptions{});
        handover->Sweep();
        now += c.away;
        handover->Sweep();
        EXPECT_EQ(Owner(), c.handed ? "u1" : "u0");
    }
}

// The clock stands still through this test, so no grace can run out and the handover can only come
// from the leave itself.
TEST_F(OwnerHandoverTest, AnOwnerWhoLeavesHandsOverAtOnceAndADropWaits) {
    Store(RoomBuilder(5).Lobby().Build());
    for (const auto* user : {"u0", "u1", "u2"}) {
        Online(user, true);
    }
    // A member removing their own presence is no owner's leave.
    const server::Writer member{1, "u2"};
    backend->Tree().Remove("room/ROOM01/players/u2", &member);
    // The owner's connection ends: the server's removal, not the owner's own.
    Online("u0", false);
    EXPECT_TRUE(handover->Sweep().empty());
    Online("u0", true);
    const server::Writer owner{2, "u0"};
    backend->Tree().Remove("room/ROOM01/players/u0", &owner);
    EXPECT_EQ(handover->Sweep(), std::vector<std::string>{"ROOM01"});
    EXPECT_EQ(Owner(), "u1");
}

TEST_F(OwnerHandoverTest, NobodyToTakeOverLeavesTheOwnerAndTheDocumentAsTheyAre) {
    Store(RoomBuilder(5).Build());
    const auto version = backend->Documents().Get("room", "ROOM01").Version;
    now += 3600s;
    handover->Sweep();
    // An hour after the first sweep the default grace is long over, but no one is online to take
    // the role. The unchanged version shows that not even a write with the same owner was made.
    now += 3600s;
    EXPECT_TRUE(handover->Sweep().empty());
    EXPECT_EQ(backend->Documents().Get("room", "ROOM01").Version, version);
}

TEST_F(OwnerHandoverTest, TwoDecidingAtOnceLeaveOneOwnerAndOneCommit) {
    Store(RoomBuilder(5).Lobby().Build());
    Online("u3", true);
    Online("u4", true);
    // Each handover keeps its own count, so both must sweep once now for both to find the absence
    // due 60 seconds later.
    server::OwnerHandover other(*backend, {});
    handover->Sweep();
    other.Sweep();
    now += 60s;
    const auto version = backend->Documents().Get("room", "ROOM01").Version;
    std::vector<std::string> a;
    std::vector<std::string> b;
    std::thread racer([&] { b = other.Sweep(); });
    a = handover->Sweep();
    racer.join();
    // Either one may win the race, so only the sum is fixed. The loser must report nothing and
    // commit nothing, or the version would rise by two.
    EXPECT_EQ(a.size() + b.size(), 1u);
    EXPECT_EQ(Owner(), "u3");
    EXPECT_EQ(backend->Documents().Get("room", "ROOM01").Version, version + 1);
}

}  // namespace
}  // namespace valskarn
