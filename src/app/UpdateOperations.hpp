#pragma once
// Whether a newer version of the app is offered for this device's platform: the realtime record
// protocol::tree::Update(platform name), a protocol::UpdateNotice, against Constants::VERSION.
// One instance per device for the whole run.

#include <memory>
#include <string>
#include <string_view>

#include "core/DeviceContext.hpp"
#include "core/Task.hpp"
#include "platform/RealtimeDb.hpp"

namespace valskarn::app {

class UpdateOperations : public std::enable_shared_from_this<UpdateOperations> {
public:
    static std::shared_ptr<UpdateOperations> Instance(DeviceContext& device);

    // Use Instance; public only for make_shared.
    explicit UpdateOperations(DeviceContext& device);

    // True when the notice's version is above VERSION and it is offered. Otherwise the store links
    // are refreshed and the answer is false. A record that cannot be read is logged and gives
    // false; only a failed sign-in faults.
    Task<bool> IsUpdateAvailable(std::string platformName);

private:
    DeviceContext* device_;
    platform::DatabaseReference mDatabaseRef_;
};

}  // namespace valskarn::app
