// Two nodes sharing one etcd cluster decide the same handover at once: one commit wins, the
// other decides again on the new version and changes nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "model/RoomBuilder.hpp"
#include "server/OwnerHandover.hpp"
#include "support/BareBackend.hpp"
#include "support/Eventually.hpp"
#include "tools/launch/EtcdCluster.hpp"

namespace valskarn::testing {
namespace {

using namespace std::chrono_literals;

// Both backends read one test clock, so a single step ages the room for both. Each handover sweeps
// once before the step, then the two sweep concurrently, and the outcome is read back through both
// nodes.
TEST(EtcdOwnerHandover, TwoNodesDecidingAtOnceLeaveOneOwnerAndOneCommit) {
    if (!std::filesystem::exists(launch::DefaultEtcdBinary())) {
        GTEST_SKIP() << "etcd is not installed (no " << launch::DefaultEtcdBinary() << ")";
    }
    launch::EtcdCluster cluster;
    // Shared by pointer: each backend's Now closure keeps the clock alive and sees every later
    // step. It moves only while no sweep is running.
    auto now =
        std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
    const auto node = [&] {
        server::BackendOptions options;
        options.Etcd = server::etcd::EtcdStoreOptions{cluster.EndpointList(), "test/", 10s, 1000ms};
        options.Now = [now] { return *now; };
        return MakeBareBackend(std::move(options));
    };
    auto a = node();
    auto b = node();
    server::DocumentWrite write;
    write.Collection = "room";
    write.Id = "ROOM01";
    write.Data = model::ToJson(model::testing::RoomBuilder(5).Lobby().Build()).as_object();
    ASSERT_TRUE(a->Documents().Commit({}, {write}));
    a->Tree().Set("room/ROOM01/players/u2/online", true);
    a->Tree().Set("room/ROOM01/players/u3/online", true);
    // Room and presence were written through a, so b has to catch up before its first sweep can
    // judge them.
    ASSERT_TRUE(b->CatchUp());
    const auto version = b->Documents().Get("room", "ROOM01").Version;
    ASSERT_GT(version, 0);

    server::OwnerHandover onA(*a, {});
    server::OwnerHandover onB(*b, {});
    onA.Sweep();
    onB.Sweep();
    *now += 60s;
    std::vector<std::string> byA;
    std::vector<std::string> byB;
    // Each thread fills its own vector, and byB is read only after the join, so neither needs a
    // lock.
    std::thread racer([&] { byB = onB.Sweep(); });
    byA = onA.Sweep();
    racer.join();
    // Either node may win, so the sum is checked: 1 + 0 or 0 + 1.
    EXPECT_EQ(byA.size() + byB.size(), 1u) << "exactly one node's handover commits";

    for (auto* backend : {a.get(), b.get()}) {
        // The losing node may not have received the winner's commit yet.
        ASSERT_TRUE(backend->CatchUp());
        const auto state = backend->Documents().Get("room", "ROOM01");
        const auto room = model::RoomFromJson(boost::json::value(state.Data));
        EXPECT_EQ(room.RoomOwner->UserId, "u2");
        EXPECT_EQ(*room.RoomOwner, (*room.Players)[2]);
        EXPECT_EQ(state.Data.size(), write.Data.size()) << "nothing but the owner changed";
    }
    // Neither node hands it on again: the new owner is present.
    *now += 600s;
    EXPECT_TRUE(onA.Sweep().empty());
    EXPECT_TRUE(onB.Sweep().empty());
}

}  // namespace
}  // namespace valskarn::testing
