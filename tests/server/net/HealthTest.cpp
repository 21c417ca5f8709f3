// What /health says of the store: a node waiting for etcd stays in the balancer's pool for the
// grace, and leaves it after.

#include <gtest/gtest.h>

#include "server/net/Health.hpp"

namespace valskarn::server::net {
namespace {

using namespace std::chrono_literals;
using etcd::EtcdReach;

TEST(HealthTest, TheStoreDecidesTheStatusOnlyOnceItHasBeenUnreachableLongerThanTheGrace) {
    struct Case {
        const char* Name;
        bool Etcd;
        bool Missed;
        std::chrono::milliseconds Later;  // how long after the miss the balancer asks
        int Status;
        bool Reachable;
    };
    const Case cases[] = {
        {"a store of its own", false, false, 0ms, 200, true},
        {"etcd answering", true, false, 0ms, 200, true},
        {"etcd electing a leader", true, true, 2'000ms, 200, false},
        {"etcd gone past the grace", true, true, 10'001ms, 503, false},
    };
    for (const auto& c : cases) {
        EtcdReach reach;
        reach.Reached();
        if (c.Missed) {
            reach.Missed();
        }
        const auto answer =
            Health({.Connections = 3, .Etcd = c.Etcd ? &reach : nullptr, .Grace = 10s},
                   EtcdReach::Clock::now() + c.Later);
        EXPECT_EQ(answer.Status, c.Status) << c.Name;
        const auto& store = answer.Body.at("store").as_object();
        EXPECT_EQ(store.at("reachable").as_bool(), c.Reachable) << c.Name;
        EXPECT_EQ(store.at("kind"), c.Etcd ? "etcd" : "sqlite") << c.Name;
        EXPECT_EQ(store.contains("unreachableMs"), c.Missed) << c.Name;
        EXPECT_EQ(answer.Body.at("connections"), 3) << c.Name;
        EXPECT_EQ(answer.Body.at("status"), c.Status == 200 ? "up" : "store-unreachable") << c.Name;
    }
}

TEST(HealthTest, AnOutageIsDatedByItsFirstMissAndEndsWithTheNextAnswer) {
    EtcdReach reach;
    EXPECT_FALSE(reach.SinceContact().has_value()) << "no answer yet";
    reach.Missed();
    const auto first = reach.UnreachableFor();
    ASSERT_TRUE(first.has_value());
    reach.Missed();
    // Later misses while etcd stays away must not restart the grace.
    EXPECT_GE(*reach.UnreachableFor(), *first);
    EXPECT_EQ(Health({.Etcd = &reach, .Grace = 1s}, EtcdReach::Clock::now() + 2s).Status, 503);
    reach.Reached();
    EXPECT_FALSE(reach.UnreachableFor().has_value());
    EXPECT_EQ(Health({.Etcd = &reach, .Grace = 1s}, EtcdReach::Clock::now() + 2s).Status, 200);
}

}  // namespace
}  // namespace valskarn::server::net
