#pragma once
// Where the device shows a notification: the desktop's notification area, or only the log on
// a device without one (bots, tests).

#include <memory>
#include <string>

#include "core/DeviceContext.hpp"

namespace valskarn::app {

class SystemNotifier {
public:
    virtual ~SystemNotifier() = default;
    // Throws std::runtime_error when the notification could not be shown.
    virtual void Show(const std::string& title, const std::string& body) = 0;

    // The device's notifier; without one installed, notifications go to the device's log.
    static std::shared_ptr<SystemNotifier> Of(DeviceContext& device);
    static void Install(DeviceContext& device, std::shared_ptr<SystemNotifier> notifier);
};

}  // namespace valskarn::app
