// How create, join and check continue after a sign-in that fails or is cancelled.

#include <gtest/gtest.h>

#include "platform/CloudApp.hpp"
#include "rooms/RoomTestKit.hpp"

namespace valskarn::testing {
namespace {

using rooms::RoomOperation;

// An auth service whose sign-in always fails or is always cancelled.
class RefusingAuth : public platform::AnonymousAuth {
public:
    explicit RefusingAuth(bool cancel) : cancel_(cancel) {}
    // No user is ever reported, so an operation can't fall back on an earlier sign-in.
    std::optional<platform::User> CurrentUser() const override { return std::nullopt; }
    Task<platform::User> SignInAnonymouslyAsync() override {
        // Both outcomes are returned as tasks that have already ended; nothing is thrown at the
        // caller.
        if (cancel_) {
            return Task<platform::User>::Canceled();
        }
        return Task<platform::User>::FromError(std::runtime_error("network down"));
    }

private:
    bool cancel_;
};

// The device's real services, with the sign-in replaced.
class AppWithAuth : public platform::CloudApp {
public:
    AppWithAuth(std::shared_ptr<platform::CloudApp> real,
                std::shared_ptr<platform::AnonymousAuth> auth)
        : real_(std::move(real)), auth_(std::move(auth)) {}
    // Everything but Auth goes to the real app, so documents and functions still work over the
    // connection that signed in.
    std::shared_ptr<platform::DocumentStore> Documents() override { return real_->Documents(); }
    std::shared_ptr<platform::CloudFunctions> Functions() override { return real_->Functions(); }
    std::shared_ptr<platform::AnonymousAuth> Auth() override { return auth_; }
    std::shared_ptr<platform::RealtimeDb> Realtime() override { return real_->Realtime(); }
    Task<platform::DependencyStatus> CheckDependenciesAsync() override {
        return real_->CheckDependenciesAsync();
    }
    Task<void> DisposeAsync() override { return real_->DisposeAsync(); }

private:
    std::shared_ptr<platform::CloudApp> real_;
    std::shared_ptr<platform::AnonymousAuth> auth_;
};

class SignInTest : public ::valskarn::testing::TransportTest {
protected:
    // A device that signed in once for real (so its connection may call functions), then has
    // its sign-in replaced.
    DeviceContext& DeviceWhoseSignIn(bool cancels) {
        auto& device = world.AddDevice(cancels ? "cancels" : "fails");
        auto real = platform::CloudApp::DefaultInstance(device);
        // This has to finish before the swap below, since afterwards Auth() only refuses. The
        // tests fetch Rooms(device) after this helper returns, when the replacement is already in
        // place.
        world.Await(real->Auth()->SignInAnonymouslyAsync());
        platform::CloudApp::InstallDefault(
            device, std::make_shared<AppWithAuth>(real, std::make_shared<RefusingAuth>(cancels)));
        return device;
    }

    template <class T>
    TaskStatus Settle(const Task<T>& task) {
        // Await rethrows a failure, so these tests pump until the task ends and look at its
        // status, which can tell Canceled from Faulted.
        EXPECT_TRUE(world.PumpUntil([&] { return task.IsCompleted(); }));
        return task.Status();
    }
};

TEST_P(SignInTest, FailedSignInEndsCreateAndJoinCancelledAndFailsCheck) {
    auto& device = DeviceWhoseSignIn(/*cancels=*/false);
    const auto table = SeatTable(world, 1);
    auto rooms = Rooms(device);

    // The failure itself isn't passed on here: create and join both end as Canceled, with no room
    // id kept and no seat taken.
    EXPECT_EQ(Settle(rooms->CreateRoomAndStartAsync("ALICE", false)), TaskStatus::Canceled);
    EXPECT_EQ(rooms->roomId(), "");
    EXPECT_EQ(Settle(rooms->JoinPlayerToRoom(table.RoomId, "ALICE")), TaskStatus::Canceled);
    EXPECT_EQ(rooms->roomId(), "");
    EXPECT_EQ(ReadRoom(world, table.RoomId).Players->size(), 1u);

    // CheckRoom does pass the error on. The task is kept in a variable because its status and its
    // stored exception are both read.
    auto check = rooms->CheckRoom(table.RoomId);
    ASSERT_EQ(Settle(check), TaskStatus::Faulted);
    EXPECT_THROW(check.Result(), std::runtime_error);
    // One line each from create, join and check: every operation tried its own sign-in.
    EXPECT_EQ(world.LogOf(device).Count(
                  LogLevel::Error, "SignInAnonymouslyAsync encountered an error: network down"),
              3u);
}

TEST_P(SignInTest, CancelledSignInLetsTheStepsRunUntilTheUserIdIsNeeded) {
    auto& device = DeviceWhoseSignIn(/*cancels=*/true);
    const auto table = SeatTable(world, 1);
    auto rooms = Rooms(device);

    // Creation has already asked for a room id when it finds no user.
    EXPECT_EQ(Settle(rooms->CreateRoomAndStartAsync("ALICE", false)), TaskStatus::Faulted);
    // The id was already stored when the missing user stopped creation, so it stays set although
    // no document was written under it.
    EXPECT_EQ(rooms->roomId().size(), 6u);
    EXPECT_FALSE(world.ReadDocument("room", rooms->roomId()).has_value());

    EXPECT_EQ(Settle(rooms->JoinPlayerToRoom(table.RoomId, "ALICE")), TaskStatus::Faulted);
    EXPECT_EQ(ReadRoom(world, table.RoomId).Players->size(), 1u);

    // Checking a room needs no user id, so it gets its answer despite the cancelled sign-in.
    EXPECT_TRUE(world.Await(rooms->CheckRoom(table.RoomId)));
    EXPECT_EQ(world.LogOf(device).Count(LogLevel::Error, "SignInAnonymouslyAsync was canceled."),
              3u);
}

INSTANTIATE_TEST_SUITE_P(Transports, SignInTest, ::valskarn::testing::AllTransports(),
                         ::valskarn::testing::TransportName);

}  // namespace
}  // namespace valskarn::testing
