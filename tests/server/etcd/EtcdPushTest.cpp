// The push service of several nodes sharing one etcd cluster that the test starts.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "protocol/ServiceError.hpp"
#include "server/etcd/EtcdPushStore.hpp"
#include "support/BareBackend.hpp"
#include "support/Eventually.hpp"
#include "tools/launch/EtcdCluster.hpp"

namespace valskarn::testing {
namespace {

using namespace std::chrono_literals;
using server::Backend;
using server::push::Notification;
using server::push::PushHub;

// Upper limit for a wait, not a delay: the wait ends as soon as its condition holds.
constexpr auto kPatience = 20s;
constexpr const char* kAppId = "3f6c2d1e-7a4b-4e59-9c80-5b2a1d6e8f47";

// The titles one channel was given, in order.
class Inbox {
public:
    // A delivery can come while the test reads the titles, so both sides take the lock.
    server::push::Delivery Sink() {
        return [this](const Notification& notification) {
            std::lock_guard lock(mutex_);
            titles_.push_back(notification.Title);
        };
    }
    std::vector<std::string> Titles() const {
        std::lock_guard lock(mutex_);
        return titles_;
    }
    bool Has(const std::string& title) const {
        // Titles takes the lock itself; holding it here as well would deadlock, as std::mutex is
        // not recursive.
        const auto titles = Titles();
        return std::find(titles.begin(), titles.end(), title) != titles.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> titles_;
};

// What a channel opened now is given at once.
std::vector<std::string> PendingFor(PushHub& hub, const std::string& userId) {
    Inbox inbox;
    // Counts on OpenChannel handing over what is waiting before it returns. Nothing is
    // acknowledged, so the notifications stay pending and the same question can be asked again, as
    // the polling tests do.
    hub.CloseChannel(hub.OpenChannel(userId, inbox.Sink()));
    return inbox.Titles();
}

// The code `action` failed with; none when it went through.
std::optional<protocol::ErrorCode> CodeOf(const std::function<void()>& action) {
    // Only a ServiceError becomes a code; another exception passes through and fails the test.
    try {
        action();
    } catch (const protocol::ServiceError& error) {
        return error.Code();
    }
    return std::nullopt;
}

class EtcdPushTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(launch::DefaultEtcdBinary())) {
            GTEST_SKIP() << "etcd is not installed (Debian package etcd-server): the shared push "
                            "store is not tested here";
        }
        // With a single member, killing it takes the whole store down, which the outage test
        // needs.
        cluster_ = std::make_unique<launch::EtcdCluster>(launch::EtcdClusterOptions{.Members = 1});
    }

    // Each call makes a new backend on the same etcd and key prefix, so all nodes of a test share
    // one state. A node made late in a test has no memory of its own and shows what etcd really
    // holds.
    std::shared_ptr<Backend> Node() {
        server::BackendOptions options;
        options.Etcd =
            server::etcd::EtcdStoreOptions{cluster_->EndpointList(), "test/", 10s, 1000ms};
        options.Push.ApplicationId = kAppId;
        options.Push.KeepFor = 1h;
        // The cap of two and the keep time of one hour are the numbers the tests below count with.
        options.Push.MaxPendingPerInstallation = 2;
        // Every node reads the same test clock, so one change of elapsed_ moves time on all of
        // them.
        options.Now = [this] { return start_ + std::chrono::seconds(elapsed_.load()); };
        return MakeBareBackend(std::move(options));
    }

    std::unique_ptr<launch::EtcdCluster> cluster_;
    const std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
    // Atomic because a node may read its clock on another thread while the test moves it.
    std::atomic<std::int64_t> elapsed_{0};  // seconds, on every node's clock
};

TEST_F(EtcdPushTest, ARegistrationAndANotificationReachEveryNodeOnce) {
    auto a = Node();
    auto b = Node();
    EXPECT_TRUE(a->Push().Register("u1", kAppId));
    ASSERT_TRUE(Eventually([&] { return b->Push().RegisteredCount() == 1; }));
    // Turned off at b: a no longer sends to it.
    b->Push().SetEnabled("u1", false);
    // The user is known but its only installation is off, which gives FailedPrecondition; an
    // unknown user gives NotFound, as the next test shows.
    EXPECT_TRUE(Eventually([&] {
        return CodeOf([&] { a->Push().Send("Off", "", "u1"); }) ==
               protocol::ErrorCode::FailedPrecondition;
    }));
    // Registering again does not turn the installation back on: the answer stays false until the
    // SetEnabled at b takes effect.
    EXPECT_FALSE(a->Push().Register("u1", kAppId));
    b->Push().SetEnabled("u1", true);
    ASSERT_TRUE(Eventually([&] { return a->Push().Register("u1", kAppId); }));

    Inbox atA;
    Inbox atB;
    a->Push().OpenChannel("u1", atA.Sink());
    b->Push().OpenChannel("u1", atB.Sink());
    const auto sent = a->Push().Send("Season two", "New roles", "u1");
    // One installation has a channel at each node, yet it counts as one recipient.
    EXPECT_EQ(sent.Recipients, 1u);
    EXPECT_EQ(sent.DeliveredNow, 1u);  // the channel at a; b's hears of it from etcd
    // Acknowledged before a's watch may have brought a's own send back.
    a->Push().Acknowledge("u1", {sent.Id});
    // Sent after it from the other node: once it is here, so is every echo of the first.
    b->Push().Send("Later", "", "u1");
    ASSERT_TRUE(Eventually([&] { return atA.Has("Later") && atB.Has("Later"); }));
    // Whole lists are compared, so a second copy of a title, such as a's own send coming back from
    // etcd, would fail the test, and so would a changed order.
    const std::vector<std::string> once{"Season two", "Later"};
    EXPECT_EQ(atA.Titles(), once);
    EXPECT_EQ(atB.Titles(), once);
}

TEST_F(EtcdPushTest, WhatOneNodeWasJustToldAnotherDoesNotRefuseOrUndo) {
    auto a = Node();
    auto b = Node();
    // Each step at once after the last, at the other node: no waiting for its watch.
    a->Push().Register("u1", kAppId);
    a->Push().SetEnabled("u1", false);
    EXPECT_FALSE(b->Push().Register("u1", kAppId));  // not a new installation, still off
    b->Push().SetEnabled("u1", true);
    // The installation was turned on at b just before, so a must not refuse the send on an older
    // picture of its own.
    EXPECT_EQ(a->Push().Send("Direct", "", "u1").Recipients, 1u);
    b->Push().Register("u2", kAppId);
    EXPECT_EQ(a->Push().Send("Direct", "", "u2").Recipients, 1u);
    EXPECT_EQ(CodeOf([&] { a->Push().Send("Direct", "", "nobody"); }),
              protocol::ErrorCode::NotFound);
}

TEST_F(EtcdPushTest, PendingNotificationsWaitForAnotherNodeAndAnAcknowledgementThereEndsThem) {
    auto a = Node();
    auto b = Node();
    a->Push().Register("u1", kAppId);
    a->Push().Register("u2", kAppId);
    // Without a user id the notification goes to everyone registered, here u1 and u2.
    const auto first = a->Push().Send("One", "", std::nullopt);
    // With this u1 has two waiting, exactly the cap, so neither is dropped.
    const auto second = a->Push().Send("Two", "", "u1");
    EXPECT_EQ(first.Recipients, 2u);

    // The app comes back through b, before or after b heard of them: either way once each.
    Inbox atB;
    b->Push().OpenChannel("u1", atB.Sink());
    // Waits for at least two, so that a surplus delivery still ends the wait and then fails the
    // exact comparison.
    ASSERT_TRUE(Eventually([&] { return atB.Titles().size() >= 2; }));
    EXPECT_EQ(atB.Titles(), (std::vector<std::string>{"One", "Two"}));

    b->Push().Acknowledge("u1", {first.Id, second.Id});
    // Three were pending: "One" for u1, "One" for u2 and "Two" for u1. The acknowledgement ends
    // u1's two and leaves one.
    EXPECT_TRUE(Eventually([&] { return a->Push().PendingCount() == 1; }));  // u2's "One"
    EXPECT_TRUE(PendingFor(a->Push(), "u1").empty());
    // One user's acknowledgement must not end the notification for another; the new node reads
    // this from etcd.
    EXPECT_EQ(PendingFor(Node()->Push(), "u2"), std::vector<std::string>{"One"});
    a->Push().Acknowledge("u2", {first.Id});
    EXPECT_TRUE(Eventually([&] { return b->Push().PendingCount() == 0; }));
    // A new node counting none shows that the entries are gone from etcd and not only from the
    // memory of a and b.
    EXPECT_EQ(Node()->Push().PendingCount(), 0u);
}

TEST_F(EtcdPushTest, TheCapAndTheExpiryHoldOnEveryNode) {
    auto a = Node();
    auto b = Node();
    a->Push().Register("u1", kAppId);
    ASSERT_TRUE(Eventually([&] { return b->Push().RegisteredCount() == 1; }));
    // Sent from both nodes at once: each keeps the same newest two.
    for (int n = 1; n <= 6; ++n) {
        (n % 2 ? a : b)->Push().Send(std::to_string(n), "", "u1");
    }
    // Node a sent 1, 3 and 5 and node b sent 2, 4 and 6. With a cap of two the newest over both
    // nodes remain, not the newest of each.
    const std::vector<std::string> newest{"5", "6"};
    // Polled, because a node may still have to hear of the other's sends before its own picture is
    // cut to the same two.
    EXPECT_TRUE(Eventually([&] { return PendingFor(a->Push(), "u1") == newest; }));
    EXPECT_TRUE(Eventually([&] { return PendingFor(b->Push(), "u1") == newest; }));
    EXPECT_EQ(PendingFor(Node()->Push(), "u1"), newest);

    elapsed_ = 30 * 60;
    // Sent at minute 30, so it is 31 minutes old when the clock goes to 61. By the cap it also
    // pushes out "5", leaving "6" to expire.
    a->Push().Send("7", "", "u1");
    elapsed_ = 61 * 60;  // "5" and "6" are past their hour, "7" is not
    const std::vector<std::string> kept{"7"};
    EXPECT_EQ(PendingFor(a->Push(), "u1"), kept);
    EXPECT_TRUE(Eventually([&] { return b->Push().PendingCount() == 1; }));
    EXPECT_EQ(PendingFor(b->Push(), "u1"), kept);
    EXPECT_EQ(PendingFor(Node()->Push(), "u1"), kept);
}

TEST_F(EtcdPushTest, WhileEtcdIsDownPushCallsAreUnavailableAndNothingIsHalfWritten) {
    auto a = Node();
    auto b = Node();
    a->Push().Register("u1", kAppId);
    const auto sent = a->Push().Send("Before", "", "u1");
    Inbox atB;
    b->Push().OpenChannel("u1", atB.Sink());
    // "Before" must have reached b while etcd is still up, so that the list compared at the end
    // has a fixed beginning.
    ASSERT_TRUE(Eventually([&] { return atB.Has("Before"); }));

    cluster_->Kill(0);
    using protocol::ErrorCode;
    EXPECT_EQ(CodeOf([&] { a->Push().Send("During", "", "u1"); }), ErrorCode::Unavailable);
    EXPECT_EQ(CodeOf([&] { a->Push().Register("u2", kAppId); }), ErrorCode::Unavailable);
    EXPECT_EQ(CodeOf([&] { a->Push().SetEnabled("u1", false); }), ErrorCode::Unavailable);
    EXPECT_EQ(CodeOf([&] { a->Push().Acknowledge("u1", {sent.Id}); }), ErrorCode::Unavailable);
    // The refused calls must leave no trace in a's memory either: u2 is not counted, "During" is
    // not queued, and "Before" is still waiting although its acknowledgement was tried. Reading
    // this works without etcd.
    EXPECT_EQ(a->Push().RegisteredCount(), 1u);
    EXPECT_EQ(PendingFor(a->Push(), "u1"), std::vector<std::string>{"Before"});

    // The member comes back with its data, since the new node at the end must still find "Before".
    cluster_->Restart(0);
    // Repeated until a reaches etcd again. An attempt that failed but was written all the same
    // would show up as an extra "After" in the exact lists below.
    ASSERT_TRUE(Eventually(
        [&] { return CodeOf([&] { a->Push().Send("After", "", "u1"); }) == std::nullopt; }));
    EXPECT_TRUE(Eventually([&] { return atB.Has("After"); }));
    EXPECT_EQ(atB.Titles(), (std::vector<std::string>{"Before", "After"}));
    EXPECT_EQ(PendingFor(Node()->Push(), "u1"), (std::vector<std::string>{"Before", "After"}));
}

TEST_F(EtcdPushTest, AWatchBehindACompactionHandsOnTheWholeStateAfresh) {
    const server::etcd::EtcdStoreOptions options{cluster_->EndpointList(), "test/", 10s, 1000ms};
    auto behind = server::etcd::MakeEtcdPushStore(options);
    // Fixes the point from which this store will follow. What the writer adds next lies after it,
    // and this store has not seen it.
    behind->Load();
    auto writer = server::etcd::MakeEtcdPushStore(options);
    writer->SaveRegistration({"u1", kAppId, true});
    const auto revision =
        writer->AddNotification({{"0123456789abcdef", "Missed", "", 1, 0}, {"u1"}, {}, {}});
    // Compacting at the writer's last revision discards the history between that Load and now, so
    // a watch can no longer resume from there.
    const auto compact = "etcdctl --endpoints " + cluster_->Endpoints() + " compact " +
                         std::to_string(revision) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(compact.c_str()), 0) << compact;

    std::mutex mutex;
    std::condition_variable told;
    std::vector<server::push::PushChanges> changes;
    // The changes may arrive on another thread, so they are gathered under the lock and the
    // waiting test is woken.
    behind->Follow([&](server::push::PushChanges more) {
        std::lock_guard lock(mutex);
        changes.push_back(std::move(more));
        told.notify_all();
    });
    // Taken only after Follow has returned, so a callback made from inside it could not block on
    // this lock.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(told.wait_for(lock, kPatience, [&] { return !changes.empty(); }));
    // The first thing handed on must be the complete state, not single changes, because the
    // changes in between can no longer be read.
    ASSERT_TRUE(changes.front().Whole);
    const auto& whole = *changes.front().Whole;
    ASSERT_EQ(whole.Pending.size(), 1u);
    EXPECT_EQ(whole.Pending[0].UserId, "u1");
    ASSERT_EQ(whole.Notifications.size(), 1u);
    // The notification's order is the revision its write returned.
    EXPECT_EQ(whole.Notifications[0].Order, revision);
}

TEST_F(EtcdPushTest, ANotificationToMoreInstallationsThanOneEtcdRequestTakesIsRefusedWhole) {
    auto store = server::etcd::MakeEtcdPushStore({cluster_->EndpointList(), "test/", 10s, 1000ms});
    store->Load();
    server::push::QueuedNotification queued{{"0123456789abcdef", "All", "", 1, 0}, {}, {}, {}};
    for (int i = 0; i < 60000; ++i) {
        // Each id has 28 characters: 24 of text and a number from 1000 to 9999, which starts over
        // after 9000 ids. 60000 of them make 1,680,000 bytes, over etcd's default request limit of
        // 1.5 MiB, which is 1,572,864.
        queued.Recipients.push_back("user-id-of-twenty-eight-" + std::to_string(1000 + i % 9000));
    }
    try {
        store->AddNotification(queued);
        // Reached only when the call returned normally, which would mean the oversized request was
        // accepted.
        ADD_FAILURE() << "etcd took a request over its --max-request-bytes";
    } catch (const protocol::ServiceError& error) {
        EXPECT_EQ(error.Code(), protocol::ErrorCode::TooLarge) << error.what();
        EXPECT_NE(std::string(error.what()).find("60000 installations"), std::string::npos);
    }
    // Read back from etcd to show that no part of the notification was stored.
    EXPECT_TRUE(store->Load().Notifications.empty());
}

}  // namespace
}  // namespace valskarn::testing
