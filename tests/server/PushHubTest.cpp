/*
 * Exercises a push hub that registers installations, queues notifications for them and hands these
 * to open channels, all under a clock the tests move by hand. Most cases use an SQLite store in a
 * scratch directory, so dropping the hub and building another over the same file acts as a
 * restart. Two cases use a fake store that captures the hub's change callback, and calling it
 * plays the part of other nodes. Options are passed at construction, so each test sets them before
 * it builds its hub.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "protocol/ServiceError.hpp"
#include "server/push/PushHub.hpp"
#include "support/ScratchDir.hpp"

namespace valskarn::server::push {

using protocol::BadRequest;
using protocol::ErrorCode;
using protocol::ServiceError;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* AppId = "3f6c2d1e-7a4b-4e59-9c80-5b2a1d6e8f47";

struct PushHubTest : ::testing::Test {
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    PushOptions options;
    valskarn::testing::ScratchDir dir{"valskarn-push"};
    // Built from dir, so dir has to stay declared above it.
    fs::path file = dir / "push.db";
    // Each call opens the same file, so a second hub finds what the first one stored. The clock
    // lambda reads now through the fixture at the time of the call, so moving now also ages what a
    // living hub holds.
    std::unique_ptr<PushHub> Hub() {
        return std::make_unique<PushHub>(options, MakeSqlitePushStore(file.string()),
                                         [this] { return now; });
    }
};

// Gives the code of the ServiceError the action throws. With no throw it records a failure and
// returns Internal just to have a value; other exception types pass through and fail the test.
ErrorCode CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ServiceError& error) {
        return error.Code();
    }
    ADD_FAILURE() << "no ServiceError";
    return ErrorCode::Internal;
}

TEST_F(PushHubTest, RegistrationNeedsThisAppsIdAndIsOnByDefault) {
    options.ApplicationId = AppId;
    auto hub = Hub();
    EXPECT_TRUE(hub->Register("u1", AppId));
    // A malformed id is a BadRequest, while the well-formed id of another application below is
    // PermissionDenied.
    EXPECT_EQ(CodeOf([&] { hub->Register("u2", "not-a-uuid"); }), ErrorCode::BadRequest);
    EXPECT_EQ(CodeOf([&] { hub->Register("u2", "00000000-0000-4000-8000-000000000000"); }),
              ErrorCode::PermissionDenied);
    EXPECT_EQ(CodeOf([&] { hub->Register("", AppId); }), ErrorCode::Unauthenticated);
    // Both attempts to register u2 were refused, so there is no registration whose setting could
    // change.
    EXPECT_EQ(CodeOf([&] { hub->SetEnabled("u2", false); }), ErrorCode::FailedPrecondition);
}

TEST_F(PushHubTest, NotificationsOffAreNeitherQueuedNorSentAndTheChoiceOutlivesARestart) {
    auto hub = Hub();
    hub->Register("on", AppId);
    hub->Register("off", AppId);
    hub->Send("Before", "", "off");
    hub->SetEnabled("off", false);  // also drops what was waiting

    std::vector<std::string> toOff;
    hub->OpenChannel("off", [&](const Notification& n) { toOff.push_back(n.Title); });
    // With no installation named, the notification goes to those with notifications on. The one
    // that is off is skipped without an error, even with a channel open, so Recipients is 1.
    const auto result = hub->Send("Season two", "New roles", std::nullopt);
    EXPECT_EQ(result.Recipients, 1u);
    EXPECT_TRUE(toOff.empty());
    // Naming the recipient turns the silent skip into an error, and tells an installation that is
    // off from one that is unknown.
    EXPECT_EQ(CodeOf([&] { hub->Send("Direct", "", "off"); }), ErrorCode::FailedPrecondition);
    EXPECT_EQ(CodeOf([&] { hub->Send("Direct", "", "nobody"); }), ErrorCode::NotFound);

    // The assignment below runs Hub() before it lets go of the old pointer, so without this reset
    // two hubs would briefly share the file.
    hub.reset();
    hub = Hub();
    // Register returns the current setting; registering again does not turn notifications back on.
    EXPECT_FALSE(hub->Register("off", AppId));
    EXPECT_TRUE(hub->Register("on", AppId));
    std::vector<std::string> toOn;
    hub->OpenChannel("on", [&](const Notification& n) { toOn.push_back(n.Title); });
    EXPECT_EQ(toOn, std::vector<std::string>{"Season two"});  // kept across the restart
}

TEST_F(PushHubTest, PendingNotificationsGoOnceAcknowledgedOrExpired) {
    // From the start of the test, "First" is sent at 0 minutes and "Second" at 30. The channels
    // open at 61 and 91 minutes, when "Second" is 31 and then 61 minutes old, on either side of
    // the hour.
    options.KeepFor = 1h;
    auto hub = Hub();
    hub->Register("u1", AppId);
    const auto first = hub->Send("First", "", std::nullopt).Id;
    now += 30min;
    hub->Send("Second", "", std::nullopt);
    EXPECT_EQ(hub->PendingCount(), 2u);

    hub->Acknowledge("u1", {first});
    EXPECT_EQ(hub->PendingCount(), 1u);
    now += 31min;  // "Second" is 31 minutes old; still kept
    std::vector<std::string> seen;
    auto channel = hub->OpenChannel("u1", [&](const Notification& n) { seen.push_back(n.Title); });
    EXPECT_EQ(seen, std::vector<std::string>{"Second"});
    hub->CloseChannel(channel);

    now += 30min;
    seen.clear();
    hub->OpenChannel("u1", [&](const Notification& n) { seen.push_back(n.Title); });
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(hub->PendingCount(), 0u);
}

TEST_F(PushHubTest, TheCapKeepsTheNewestAcrossARestart) {
    options.MaxPendingPerInstallation = 2;
    auto hub = Hub();
    hub->Register("u1", AppId);
    hub->Register("u2", AppId);
    hub->Send("1", "", "u1");
    hub->Send("2", "", std::nullopt);
    hub->Send("3", "", "u1");
    // The count is of installation and notification pairs, so "2" counts twice.
    EXPECT_EQ(hub->PendingCount(), 3u);  // u1: 2 and 3; u2: 2
    hub.reset();
    hub = Hub();
    std::vector<std::string> seen;
    hub->OpenChannel("u1", [&](const Notification& n) { seen.push_back(n.Title); });
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(hub->PendingCount(), 3u);
}

// Stands for a store other nodes write too: the test hands the hub what they changed.
class FedStore : public PushStore {
public:
    // Keeps a reference to the test's own function, which must therefore outlive the store and the
    // hub that owns it.
    explicit FedStore(std::function<void(PushChanges)>& feed) : feed_(feed) {}
    PushState Load() override { return {}; }
    void SaveRegistration(const StoredRegistration&) override {}
    // Every notification sent through the hub itself gets order 20, so the test can place remote
    // ones before or after it.
    std::int64_t AddNotification(const QueuedNotification&) override { return 20; }
    void RemovePending(const std::vector<StoredPending>&,
                       const std::vector<std::string>&) override {}
    void RemoveNotifications(const std::vector<std::string>&) override {}
    void Follow(std::function<void(PushChanges)> changes) override { feed_ = std::move(changes); }

private:
    std::function<void(PushChanges)>& feed_;
};

TEST_F(PushHubTest, ChangesFromOtherNodesInAnyOrderLeaveTheNewestAndGoToChannelsOnce) {
    options.MaxPendingPerInstallation = 2;
    std::function<void(PushChanges)> feed;
    PushHub hub(options, std::make_unique<FedStore>(feed), [this] { return now; });
    // The hub has to call Follow while it is constructed; calling an empty std::function below
    // would throw.
    ASSERT_TRUE(feed);
    const auto sentAt = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    // The title repeats the id, so the titles collected in seen show which notifications came.
    const auto remote = [&](const std::string& id, std::int64_t order) {
        PushChanges changes;
        changes.Queued.push_back({{id, id, "", sentAt.count(), order}, {"u1"}, {}, {}});
        return changes;
    };
    feed(PushChanges{{{"u1", AppId, true}}, {}, {}, {}, {}});
    std::vector<std::string> seen;
    hub.OpenChannel("u1", [&](const Notification& n) { seen.push_back(n.Title); });
    hub.Send("local", "", "u1");  // order 20
    // With a cap of 2, orders 10 and 20 are now kept. Order 30 then pushes out 10, and order 5 is
    // older than both 20 and 30, so it is not even delivered.
    feed(remote("earlier", 10));  // sent before it elsewhere, heard of after
    feed(remote("later", 30));
    feed(remote("later", 30));  // heard of twice
    feed(remote("oldest", 5));  // older than the two kept: never pending here
    EXPECT_EQ(seen, (std::vector<std::string>{"local", "earlier", "later"}));
    seen.clear();
    // Being delivered is not being acknowledged: the new channel gets what is still pending, now
    // sorted by order and without "earlier".
    hub.OpenChannel("u1", [&](const Notification& n) { seen.push_back(n.Title); });
    EXPECT_EQ(seen, (std::vector<std::string>{"local", "later"}));

    PushChanges acknowledged;
    // An acknowledgement made on another node removes just that pair, leaving "local"; the
    // registration turned off below drops that too.
    acknowledged.Released.push_back({"u1", "later"});
    feed(acknowledged);
    EXPECT_EQ(hub.PendingCount(), 1u);
    PushChanges turnedOff;
    turnedOff.Registrations.push_back({"u1", AppId, false});
    feed(turnedOff);
    EXPECT_EQ(hub.PendingCount(), 0u);
    EXPECT_EQ(CodeOf([&] { hub.Send("x", "", "u1"); }), ErrorCode::FailedPrecondition);
}

TEST_F(PushHubTest, AWholeStateFromTheStoreReplacesWhatTheHubHadAndSendsOnlyWhatIsNew) {
    std::function<void(PushChanges)> feed;
    PushHub hub(options, std::make_unique<FedStore>(feed), [this] { return now; });
    const auto sentAt =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto notification = [&](const std::string& id, std::int64_t order) {
        return Notification{id, id, "", sentAt, order};
    };
    PushChanges before;
    before.Registrations = {{"u1", AppId, true}};
    before.Queued = {{notification("kept", 1), {"u1"}, {}, {}},
                     {notification("gone", 2), {"u1"}, {}, {}}};
    feed(std::move(before));
    std::vector<std::string> seen;
    const auto sink = [&](const Notification& n) { seen.push_back(n.Title); };
    hub.OpenChannel("u1", sink);
    ASSERT_EQ(seen, (std::vector<std::string>{"kept", "gone"}));

    seen.clear();
    PushChanges afresh;
    // A whole state lists registrations, notifications and pending pairs. "gone" is absent and
    // must be dropped, "kept" already went to the open channel and must not go again, and "new" is
    // the one to deliver.
    afresh.Whole = PushState{{{"u1", AppId, true}},
                             {notification("kept", 1), notification("new", 3)},
                             {{"u1", "kept"}, {"u1", "new"}}};
    feed(std::move(afresh));
    EXPECT_EQ(seen, std::vector<std::string>{"new"});
    seen.clear();
    hub.OpenChannel("u1", sink);
    EXPECT_EQ(seen, (std::vector<std::string>{"kept", "new"}));
}

TEST_F(PushHubTest, MalformedNotificationsAreRefused) {
    options.MaxTitleBytes = 10;
    auto hub = Hub();
    EXPECT_EQ(CodeOf([&] { hub->Send("", "", std::nullopt); }), ErrorCode::BadRequest);
    // One byte over the limit of 10.
    EXPECT_EQ(CodeOf([&] { hub->Send(std::string(11, 'x'), "", std::nullopt); }),
              ErrorCode::BadRequest);
}

}  // namespace
}  // namespace valskarn::server::push
