// A node's /health over etcd, as a balancer polls it: it answers while etcd is away, says so,
// keeps the node in the pool through a short outage, takes it out of a long one and puts it
// back when etcd returns.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "RawClient.hpp"
#include "support/Eventually.hpp"
#include "tools/launch/EtcdCluster.hpp"
#include "tools/launch/ServerChild.hpp"

namespace valskarn::testing {
namespace {

using namespace std::chrono_literals;

struct Seen {
    int Status = 0;
    bool Reachable = false;
};

Seen Poll(std::uint16_t port) {
    const auto [status, body] = HttpGet(port, "/health");
    const auto health = boost::json::parse(body).as_object();
    return {status, health.at("store").at("reachable").as_bool()};
}

TEST(EtcdHealthTest, HealthFollowsEtcdWithoutWaitingOnIt) {
    if (!std::filesystem::exists(launch::DefaultEtcdBinary())) {
        GTEST_SKIP() << "etcd is not installed (Debian package etcd-server)";
    }
    launch::EtcdCluster cluster({.Members = 1});
    // A 500 ms request timeout makes the grace 3 s; a 3 s lease has the node ask etcd each second.
    launch::ServerChild node(
        {.Binary = VALSKARN_SERVER_BINARY,
         .DataDir = ":memory:",
         .Store = "etcd",
         .EtcdEndpoints = cluster.Endpoints(),
         .ExtraArgs = {"--etcd-timeout-ms", "500", "--etcd-lease-seconds", "3"}});
    ASSERT_TRUE(Eventually([&] { return Poll(node.Port()).Reachable; }));
    EXPECT_EQ(Poll(node.Port()).Status, 200);

    cluster.Kill(0);
    // The first answer that knows etcd is away comes within the grace: still in the pool.
    Seen first;
    ASSERT_TRUE(Eventually([&] {
        first = Poll(node.Port());
        return !first.Reachable;
    }));
    EXPECT_EQ(first.Status, 200) << "a node only waiting for etcd was taken out of the pool";
    ASSERT_TRUE(Eventually([&] { return Poll(node.Port()).Status == 503; }))
        << "a node cut off from etcd past the grace stayed in the pool";

    cluster.Restart(0);
    ASSERT_TRUE(Eventually([&] {
        const auto seen = Poll(node.Port());
        return seen.Status == 200 && seen.Reachable;
    })) << "the node did not come back once etcd did";
}

}  // namespace
}  // namespace valskarn::testing
