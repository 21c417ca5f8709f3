/*
 * Checks anonymous sign-in and what a client still answers after it is disposed. Most tests take
 * their devices from a TestWorld and wait through its Await. The credential test builds its own
 * backend and connects in process, so that it can end one app and start another on the same file.
 * The CloudAppTest suite runs once for each transport.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/CloudApp.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "server/Backend.hpp"
#include "support/TestWorld.hpp"

namespace valskarn {
namespace {

using platform::CloudApp;
using testing::TestWorld;

TEST(AnonymousAuthTest, SignInGivesAStableIdPerInstallation) {
    TestWorld world;
    auto& alice = world.AddDevice("alice");
    auto& bob = world.AddDevice("bob");
    auto auth = CloudApp::DefaultInstance(alice)->Auth();
    EXPECT_FALSE(auth->CurrentUser());

    const auto first = world.Await(auth->SignInAnonymouslyAsync());
    EXPECT_FALSE(first.UserId.empty());
    // Signing in again returns the existing user instead of creating a new one.
    EXPECT_EQ(world.Await(auth->SignInAnonymouslyAsync()).UserId, first.UserId);
    EXPECT_EQ(auth->CurrentUser()->UserId, first.UserId);

    const auto other =
        world.Await(CloudApp::DefaultInstance(bob)->Auth()->SignInAnonymouslyAsync());
    EXPECT_NE(other.UserId, first.UserId);
}

TEST(AnonymousAuthTest, TheCredentialFileKeepsTheIdAcrossAppRestarts) {
    // The process id in the name keeps test runs at the same time from sharing a credential file.
    const auto dir =
        std::filesystem::temp_directory_path() / ("valskarn-auth-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = (dir / "installation").string();
    auto backend = server::Backend::InMemory();

    // Stands for one run of the app. The device and the client end with the call, so only the file
    // and the backend can carry the id over to the next run.
    auto signInOnce = [&] {
        DeviceContext device("phone");
        platform::client::ClientOptions options;
        options.CredentialFile = file;
        auto app = platform::client::ConnectInProcess(backend, device, options);
        auto id = app->Auth()->SignInAnonymouslyAsync().Get().UserId;
        app->DisposeAsync().Wait();
        return id;
    };
    const auto first = signInOnce();
    EXPECT_EQ(signInOnce(), first);
    // The masked bits are compared for equality, so any group or other permission fails the test,
    // not just a missing owner bit.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove_all(dir);
}

class CloudAppTest : public testing::TransportTest {};

TEST_P(CloudAppTest, DependencyCheckAndDispose) {
    auto& device = world.AddDevice("alice");
    auto app = CloudApp::DefaultInstance(device);
    EXPECT_EQ(world.Await(app->CheckDependenciesAsync()), platform::DependencyStatus::Available);
    world.Await(app->DisposeAsync());
    // The app object stays usable after disposal and reports Unreachable instead of throwing.
    EXPECT_EQ(world.Await(app->CheckDependenciesAsync()), platform::DependencyStatus::Unreachable);
    // Sign-in on a disposed client is cancelled, not left pending.
    auto signIn = app->Auth()->SignInAnonymouslyAsync();
    // The bounded wait turns a sign-in that never completes into a failure instead of a hang.
    ASSERT_TRUE(signIn.WaitFor(std::chrono::seconds(5)));
    EXPECT_TRUE(signIn.IsCanceled());
}

INSTANTIATE_TEST_SUITE_P(Transports, CloudAppTest, testing::AllTransports(),
                         testing::TransportName);

}  // namespace
}  // namespace valskarn
