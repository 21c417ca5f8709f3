// Two nodes on one etcd cluster, each with its own voice relay: one channel per room over both,
// through the real relays and synthetic frames.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <filesystem>

#include "server/etcd/EtcdClient.hpp"
#include "server/etcd/EtcdVoiceChannels.hpp"
#include "support/BareBackend.hpp"
#include "support/Eventually.hpp"
#include "tools/launch/EtcdCluster.hpp"
#include "voice/VoiceTestSupport.hpp"

namespace valskarn::testing {
namespace {

using namespace std::chrono_literals;
using server::Backend;
using server::voice::VoiceChannelDirectory;
using server::voice::VoiceChannelMember;
using server::voice::VoiceRelay;
using server::voice::VoiceTokens;
using voice::testing::IsEvent;
using voice::testing::RawClient;
using voice::testing::ReceivedAudio;

const std::vector<std::uint8_t> kOpus(60, 0x42);
constexpr std::uint8_t kVoiced = 20;
constexpr auto kPatience = 20s;
const std::string kPrefix = "test/";

std::uint16_t PortOf(const std::string& address) {
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// One valskarn-server node as the voice sees it: its backend, its relay and its view of the
// cluster's channels, wired as valskarn-server wires them.
struct VoiceNode {
    VoiceNode(const std::vector<std::string>& endpoints, std::chrono::seconds leaseTtl) {
        server::BackendOptions options;
        options.Etcd = server::etcd::EtcdStoreOptions{endpoints, kPrefix, leaseTtl, 1000ms};
        backend = MakeBareBackend(std::move(options));
        server::etcd::EtcdVoiceOptions voiceOptions;
        voiceOptions.Endpoints = endpoints;
        voiceOptions.Prefix = kPrefix;
        voiceOptions.LeaseTtl = leaseTtl;
        voiceOptions.Timeout = 1000ms;
        channels = server::etcd::MakeEtcdVoiceChannels(voiceOptions);
        server::voice::VoiceRelayOptions relayOptions;
        relayOptions.Port = 0;
        relayOptions.Threads = 1;  // frames leave in the order sent
        relay = std::make_unique<VoiceRelay>(backend, VoiceTokens::FromServerKey(*backend, 90s),
                                             relayOptions, channels);
        relay->Start();
    }
    ~VoiceNode() {
        // As valskarn-server stops: the relay, then the channels (their lease is revoked).
        relay.reset();
        channels.reset();
    }

    // The "voiceToken" answer for this user: the token and the relay to use it at.
    server::Object Mint(const std::string& userId, const std::string& channel = "") const {
        server::Object args{{"kind", channel.empty() ? "login" : "channel"}};
        if (!channel.empty()) {
            args["channel"] = channel;
        }
        return relay->MintToken(args, userId).as_object();
    }
    std::string Token(const std::string& userId, const std::string& channel = "") const {
        return std::string(Mint(userId, channel).at("token").as_string());
    }

    bool Sees(const std::string& roomId, std::size_t players) {
        const auto room = backend->Documents().Get("room", roomId);
        const auto* list = room.Exists ? room.Data.if_contains("Players") : nullptr;
        return list != nullptr && list->as_array().size() == players;
    }

    std::shared_ptr<Backend> backend;
    std::shared_ptr<VoiceChannelDirectory> channels;
    std::unique_ptr<VoiceRelay> relay;
};

class EtcdVoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(launch::DefaultEtcdBinary())) {
            GTEST_SKIP() << "etcd is not installed (Debian package etcd-server): voice across "
                            "nodes is not tested here";
        }
        cluster_ = std::make_unique<launch::EtcdCluster>(launch::EtcdClusterOptions{.Members = 1});
        a_ = std::make_unique<VoiceNode>(cluster_->EndpointList(), 10s);
        b_ = std::make_unique<VoiceNode>(cluster_->EndpointList(), 10s);
    }

    // Writes the room through `node`, and waits until both nodes have it.
    void SetRoom(VoiceNode& node, const std::string& roomId,
                 const std::map<std::string, std::string>& players) {
        boost::json::array list;
        for (const auto& [id, name] : players) {
            list.push_back(boost::json::object{{"UserId", id}, {"Name", name}});
        }
        server::DocumentWrite write;
        write.Collection = "room";
        write.Id = roomId;
        write.Data = server::Object{{"RoomId", roomId}, {"Players", std::move(list)}};
        node.backend->Documents().Commit({}, {write});
        ASSERT_TRUE(Eventually(
            [&] { return a_->Sees(roomId, players.size()) && b_->Sees(roomId, players.size()); }));
    }

    // A player signed in at `node`: asks it for tokens, then logs in and joins wherever the
    // answer sends it, as the app does.
    std::unique_ptr<RawClient> Join(VoiceNode& node, const std::string& userId,
                                    const std::string& roomId) {
        const auto answer = node.Mint(userId, roomId);
        const std::string relay(answer.at("relay").as_string());
        auto client = std::make_unique<RawClient>(io_, PortOf(relay));
        client->LoginAndBind(node.Token(userId));
        client->source = voice::testing::SourceOfJoin(
            client->Call("join", {{"channel", roomId}, {"token", answer.at("token").as_string()}}));
        return client;
    }

    std::unique_ptr<launch::EtcdCluster> cluster_;
    std::unique_ptr<VoiceNode> a_;
    std::unique_ptr<VoiceNode> b_;
    voice::VoiceIo io_;  // after the nodes: clients end before it
};

auto From(const RawClient& speaker, std::uint32_t sequence) {
    return [source = speaker.source, sequence](const ReceivedAudio& audio) {
        return audio.Source == source && audio.Sequence == sequence;
    };
}

TEST_F(EtcdVoiceTest, PlayersSignedInOnDifferentNodesShareOneChannelAndHearEachOther) {
    SetRoom(*a_, "ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    auto alice = Join(*a_, "alice", "ROOM01");
    auto bob = Join(*b_, "bob", "ROOM01");
    // Bob asked the other node and was sent to the relay that hosts the room.
    EXPECT_EQ(std::string(b_->Mint("bob", "ROOM01").at("relay").as_string()), a_->relay->Address());
    EXPECT_EQ(a_->relay->MembersOf("ROOM01"), 2u);
    EXPECT_EQ(b_->relay->MembersOf("ROOM01"), 0u);

    alice->relay->SendAudio(1, kVoiced, kOpus);
    bob->relay->SendAudio(1, kVoiced, kOpus);
    ASSERT_TRUE(bob->WaitForAudio(From(*alice, 1)));
    ASSERT_TRUE(alice->WaitForAudio(From(*bob, 1)));
    for (auto* client : {alice.get(), bob.get()}) {
        for (const auto& audio : client->Audio()) {
            EXPECT_NE(audio.Source, client->source) << "a member heard itself";
        }
    }

    // Who is in the channel is the same seen from either node.
    const std::vector<VoiceChannelMember> both{{"alice", "Alice", a_->relay->Address(), false},
                                               {"bob", "Bob", a_->relay->Address(), false}};
    EXPECT_TRUE(Eventually([&] { return b_->relay->ChannelMembers("ROOM01") == both; }));
    EXPECT_EQ(a_->relay->ChannelMembers("ROOM01"), both);

    // A client that joins the other node's relay anyway is refused: it would split the room.
    RawClient astray(io_, b_->relay->Port());
    astray.LoginAndBind(b_->Token("bob"));
    EXPECT_EQ(
        astray.Refusal("join", {{"channel", "ROOM01"}, {"token", b_->Token("bob", "ROOM01")}}),
        "failed-precondition");
    EXPECT_EQ(b_->relay->MembersOf("ROOM01"), 0u);
}

TEST_F(EtcdVoiceTest, AKickOrAMuteThroughEitherNodeStopsThatMembersFramesAtTheHostingRelay) {
    SetRoom(*a_, "ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}, {"carol", "Carol"}});
    auto alice = Join(*a_, "alice", "ROOM01");
    auto bob = Join(*b_, "bob", "ROOM01");
    auto carol = Join(*b_, "carol", "ROOM01");

    // Muted: the hosting relay drops the frames, and the other node sees the mute.
    bob->Call("mute", {{"muted", true}});
    bob->relay->SendAudio(1, kVoiced, kOpus);
    EXPECT_TRUE(Eventually([&] {
        const auto members = b_->relay->ChannelMembers("ROOM01");
        return std::any_of(members.begin(), members.end(),
                           [](const auto& m) { return m.UserId == "bob" && m.Muted; });
    }));

    // The kick is committed through the node none of them is connected to.
    SetRoom(*b_, "ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    ASSERT_TRUE(carol->WaitForEvent("channelClosed"));
    ASSERT_TRUE(alice->WaitForEvent("participantRemoved"));
    carol->relay->SendAudio(1, kVoiced, kOpus);
    bob->Call("mute", {{"muted", false}});
    bob->relay->SendAudio(2, kVoiced, kOpus);
    // Frames leave the relay in the order they came: once Bob's unmuted frame is here, the
    // muted one and Carol's would have been too.
    ASSERT_TRUE(alice->WaitForAudio(From(*bob, 2)));
    for (const auto& audio : alice->Audio()) {
        EXPECT_NE(audio.Source, carol->source) << "a kicked player's frame was forwarded";
        EXPECT_NE(audio.Sequence, 1u) << "a muted frame was forwarded";
    }
    EXPECT_EQ(a_->relay->Stats().DroppedMuted, 1u);
    EXPECT_TRUE(Eventually([&] { return b_->relay->ChannelMembers("ROOM01").size() == 2; }));
}

TEST_F(EtcdVoiceTest, WhenTheHostingNodeGoesTheChannelIsClaimedOnTheOtherAndMembersRejoinThere) {
    SetRoom(*a_, "ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    auto alice = Join(*a_, "alice", "ROOM01");
    auto bob = Join(*b_, "bob", "ROOM01");
    const auto oldRelay = a_->relay->Address();

    a_.reset();
    ASSERT_TRUE(alice->inbox.WaitFor([&] { return alice->closed; }));
    ASSERT_TRUE(bob->inbox.WaitFor([&] { return bob->closed; }));

    // Both now sign in at the node that is left; its relay takes the room over.
    alice = Join(*b_, "alice", "ROOM01");
    bob = Join(*b_, "bob", "ROOM01");
    EXPECT_NE(b_->relay->Address(), oldRelay);
    EXPECT_EQ(b_->relay->MembersOf("ROOM01"), 2u);
    alice->relay->SendAudio(1, kVoiced, kOpus);
    ASSERT_TRUE(bob->WaitForAudio(From(*alice, 1)));
    EXPECT_TRUE(Eventually([&] {
        const auto members = b_->relay->ChannelMembers("ROOM01");
        return members.size() == 2 && members[0].Relay == b_->relay->Address() &&
               members[1].Relay == b_->relay->Address();
    }));
}

TEST_F(EtcdVoiceTest, ARelayWhoseClaimRanOutWhileItLivedLetsItsMembersGoToTheNewHost) {
    SetRoom(*a_, "ROOM01", {{"alice", "Alice"}});
    auto alice = Join(*a_, "alice", "ROOM01");

    // Node A could not renew its lease in time (etcd unreachable, say): etcd drops the claim,
    // and node B takes the room before A is back.
    server::etcd::Client etcd({cluster_->EndpointList(), 1000ms});
    const auto claim = kPrefix + "voice/c/ROOM01";
    ASSERT_TRUE(Eventually([&] {
        const auto held = etcd.Range(claim).Kvs;
        if (!held.empty() && held[0].Value == b_->relay->Address()) {
            return true;
        }
        if (!held.empty()) {
            etcd.RevokeLease(held[0].Lease);
        }
        return b_->channels->Claim("ROOM01", b_->relay->Address()) == b_->relay->Address();
    }));

    ASSERT_TRUE(alice->WaitForEvent("channelClosed"));
    EXPECT_EQ(a_->relay->MembersOf("ROOM01"), 0u);
    EXPECT_EQ(std::string(a_->Mint("alice", "ROOM01").at("relay").as_string()),
              b_->relay->Address());
    alice = Join(*a_, "alice", "ROOM01");
    EXPECT_EQ(b_->relay->MembersOf("ROOM01"), 1u);
}

TEST_F(EtcdVoiceTest, EveryNodesRelayTakesTheOthersTokensAndRefusesForgedOnes) {
    SetRoom(*a_, "ROOM01", {{"alice", "Alice"}});
    const auto forger = VoiceTokens(90s);
    struct Case {
        std::string what;
        std::string token;
        std::string outcome;
    };
    const auto minted = a_->Token("alice");
    auto altered = minted;
    altered.replace(altered.find("alice"), 5, "carol");
    const std::vector<Case> cases{
        {"minted by the other node", minted, "accepted"},
        {"signed with another key",
         forger.Mint({server::voice::VoiceTokenKind::Login, "alice", ""}), "unauthenticated"},
        {"altered", altered, "unauthenticated"},
    };
    for (const auto& c : cases) {
        RawClient client(io_, b_->relay->Port());
        EXPECT_EQ(client.Refusal("login", {{"token", c.token}}), c.outcome) << c.what;
    }
}

}  // namespace
}  // namespace valskarn::testing
