// The etcd cluster the multi-node tests stand on: its members start healthy on loopback, keep
// serving through the loss of one, and a killed member comes back with what was written
// meanwhile; nothing is left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "tools/launch/EtcdCluster.hpp"

namespace valskarn::launch {
namespace {

// etcdctl's output for one command against one member; empty when it failed.
std::string Etcdctl(const EtcdCluster& cluster, int member, const std::string& command) {
    const auto line =
        "ETCDCTL_API=3 etcdctl --command-timeout=5s --endpoints=" + cluster.ClientUrl(member) +
        " " + command + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(line.c_str(), "r"), pclose);
    std::string output;
    std::array<char, 512> buffer{};
    while (pipe && fgets(buffer.data(), buffer.size(), pipe.get())) {
        output += buffer.data();
    }
    const int status = pipe ? pclose(pipe.release()) : -1;
    return status == 0 ? output : "";
}

class EtcdClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(DefaultEtcdBinary())) {
            GTEST_SKIP() << "etcd is not installed (no " << DefaultEtcdBinary()
                         << "; the setup script installs Debian's etcd-server)";
        }
        if (!std::filesystem::exists("/usr/bin/etcdctl")) {
            GTEST_SKIP() << "etcdctl is not installed (Debian's etcd-client)";
        }
    }
};

TEST_F(EtcdClusterTest, ThreeMembersServeThroughTheLossOfOne) {
    std::string workDir;
    {
        EtcdCluster cluster({.Members = 3});
        workDir = cluster.WorkDir();
        ASSERT_EQ(cluster.Size(), 3);
        const auto endpoints = cluster.Endpoints();
        EXPECT_EQ(std::count(endpoints.begin(), endpoints.end(), ','), 2) << endpoints;
        for (int member = 0; member < 3; ++member) {
            EXPECT_TRUE(cluster.Healthy(member)) << member;
        }
        ASSERT_NE(Etcdctl(cluster, 0, "put greeting hello"), "");
        EXPECT_EQ(Etcdctl(cluster, 2, "get --print-value-only greeting"), "hello\n");

        // The leader is the member whose loss is felt: the others elect a new one.
        const auto leader = cluster.Leader();
        ASSERT_TRUE(leader.has_value()) << "a healthy cluster has a leader";
        const int other = (*leader + 1) % 3;
        cluster.Kill(*leader);
        EXPECT_FALSE(cluster.Running(*leader));
        EXPECT_FALSE(cluster.Healthy(*leader));
        // Two of three still make a quorum: writes go on.
        cluster.AwaitHealthy(other);
        ASSERT_NE(Etcdctl(cluster, other, "put greeting again"), "") << cluster.LogText(other);
        EXPECT_NE(cluster.Leader(), leader);

        cluster.Restart(*leader);
        EXPECT_TRUE(cluster.Running(*leader));
        EXPECT_EQ(Etcdctl(cluster, *leader, "get --print-value-only greeting"), "again\n")
            << cluster.LogText(*leader);
    }
    EXPECT_FALSE(std::filesystem::exists(workDir)) << "the cluster's directory was left behind";
}

TEST_F(EtcdClusterTest, OneMemberIsACluster) {
    EtcdCluster cluster({.Members = 1});
    EXPECT_EQ(cluster.Endpoints(), "127.0.0.1:" + std::to_string(cluster.ClientPort(0)));
    ASSERT_NE(Etcdctl(cluster, 0, "put k v"), "");
    cluster.Kill(0);
    cluster.Restart(0);
    EXPECT_EQ(Etcdctl(cluster, 0, "get --print-value-only k"), "v\n");
}

TEST_F(EtcdClusterTest, AMissingBinaryIsNamed) {
    try {
        EtcdCluster cluster({.Binary = "/nonexistent/etcd", .Members = 1});
        FAIL() << "a cluster started without etcd";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("/nonexistent/etcd"), std::string::npos);
    }
}

}  // namespace
}  // namespace valskarn::launch
