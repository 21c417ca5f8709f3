#pragma once
// Push notifications on the device. Once the device's push client is started with the app's
// push settings (by the home screen's NotificationManager), every notification the operators
// send is shown as a system notification, whether the app is in front or not, and acknowledged
// so that it does not come again. The game sends none itself and reacts to none.

#include <memory>
#include <mutex>
#include <string>

#include "core/DeviceContext.hpp"
#include "core/Task.hpp"
#include "platform/PushService.hpp"

namespace valskarn::app {

enum class PushLogLevel { None, Error, Warn, Info, Debug };
enum class InFrontDisplay { None, InAppAlert, Notification };

struct PushSettings {
    // The app's identifier at the push service.
    std::string applicationId = "3f6c2d1e-7a4b-4e59-9c80-5b2a1d6e8f47";
    PushLogLevel logLevel = PushLogLevel::None;
    PushLogLevel visualLogLevel = PushLogLevel::None;
    bool autoPromptForPermission = false;
    bool inAppLaunchUrl = false;
    InFrontDisplay inFocusDisplaying = InFrontDisplay::Notification;
};

// The device's push client: registration, the listener and the player's on/off choice.
class PushNotifications : public std::enable_shared_from_this<PushNotifications> {
public:
    static std::shared_ptr<PushNotifications> Instance(DeviceContext& device);

    // Use Instance; public only for make_shared.
    explicit PushNotifications(DeviceContext& device);
    ~PushNotifications();

    // Signs in when no one is, registers with the application id and starts listening. Runs
    // once per device; later calls return the first call's task.
    Task<void> Initialise(PushSettings settings);
    // The player's choice, kept by the service for this installation.
    Task<void> SetNotificationsEnabled(bool enabled);
    bool NotificationsEnabled() const;
    // The notification-opened handler: registered, and does nothing.
    void NotificationOpened(const platform::PushNotification& notification);

private:
    Task<void> Start(PushSettings settings);
    void Show(const platform::PushNotification& notification);

    DeviceContext* device_;
    std::shared_ptr<platform::PushService> service_;
    mutable std::mutex mutex_;
    Task<void> initialised_;
    PushSettings settings_;
    bool enabled_ = false;
    platform::ListenerRegistration listener_;
};

}  // namespace valskarn::app
