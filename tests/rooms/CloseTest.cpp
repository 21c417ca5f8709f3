// A device that signs in and closes its operations at once can be dropped straight away.

#include <gtest/gtest.h>

#include "platform/CloudApp.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "rooms/RoomTestKit.hpp"

namespace valskarn::testing {
namespace {

// Closing resumes on the client's I/O thread and disposes the app from there, and the device
// drops the app meanwhile. Run under ThreadSanitizer or AddressSanitizer, a thread
// that stopped or freed itself shows within a few hundred rounds.
TEST(CloseTest, DeviceDroppedRightAfterClosingItsOperationsLeavesNoThreadBehind) {
    TestWorld world;
    // The world keeps the backend; the devices here only borrow it.
    std::shared_ptr<server::Backend> backend(std::shared_ptr<void>(), &world.Backend());
    for (int round = 0; round < 300; ++round) {
        auto device = std::make_unique<DeviceContext>("closing");
        platform::CloudApp::InstallDefault(*device,
                                           platform::client::ConnectInProcess(backend, *device));
        auto rooms = rooms::RoomOperation::Instance(*device);
        auto signIn = rooms->signInAnonymously();
        ASSERT_TRUE(device->MainThread().RunUntilComplete(signIn, std::chrono::seconds(10)));
        ASSERT_TRUE(signIn.IsSucceeded());
        // The device lets go of its services while the close runs: the last references to
        // the app then go wherever the close ends.
        auto closed = rooms->CloseOperations();
        rooms.reset();
        device->Reset<rooms::RoomOperation>();
        platform::CloudApp::InstallDefault(*device, nullptr);
        ASSERT_TRUE(closed.WaitFor(std::chrono::seconds(10)));
        ASSERT_TRUE(closed.IsSucceeded()) << "round " << round;
        device.reset();
    }
}

}  // namespace
}  // namespace valskarn::testing
