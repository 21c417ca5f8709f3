#include "platform/CloudApp.hpp"

#include <stdexcept>

namespace valskarn::platform {

namespace {
// Wraps the app so that it has a slot of its own in the device's instances.
struct DefaultAppSlot {
    std::shared_ptr<CloudApp> app;
};
}  // namespace

std::shared_ptr<CloudApp> CloudApp::DefaultInstance(DeviceContext& device) {
    auto slot = device.Get<DefaultAppSlot>();
    if (!slot || !slot->app) {
        throw std::logic_error("No cloud app is installed on device " + device.Name());
    }
    return slot->app;
}

void CloudApp::InstallDefault(DeviceContext& device, std::shared_ptr<CloudApp> app) {
    device.Set(std::make_shared<DefaultAppSlot>(DefaultAppSlot{std::move(app)}));
}

}  // namespace valskarn::platform
