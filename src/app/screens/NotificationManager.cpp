/*
 * Starts the device's push client with the given settings, after overriding those for logging,
 * prompting and display. The start runs as a task, and a failure is logged without reaching the
 * screen.
 */
#include "app/screens/NotificationManager.hpp"

#include "core/ErrorText.hpp"

namespace valskarn::app {

NotificationManager::NotificationManager(engine::Engine& engine, PushSettings settings)
    : Controller(engine), settings_(std::move(settings)) {}

void NotificationManager::Start() {
    // A copy is changed and then moved into Initialise, so settings_ keeps the values it was
    // constructed with.
    auto settings = settings_;
    // The push service itself stays silent: no log and no debug alerts.
    settings.logLevel = PushLogLevel::None;
    settings.visualLogLevel = PushLogLevel::None;
    settings.autoPromptForPermission = false;
    settings.inAppLaunchUrl = false;
    settings.inFocusDisplaying = InFrontDisplay::Notification;
    // The continuation captures the log and not this, so it does not depend on the controller
    // still existing when the task ends.
    auto& log = Log();
    PushNotifications::Instance(Device())
        ->Initialise(std::move(settings))
        .ContinueWith([&log](Task<void> done) {
            if (done.IsFaulted()) {
                log.LogErrorFormat("Push notifications did not start: {0}",
                                   ErrorText(done.Exception()));
            }
        });
}

void NotificationManager::OnPermissionResponse(bool accepted) {
    Log().LogFormat("NotificationManager.OnPermissionResponse: {0}", accepted ? "true" : "false");
}

}  // namespace valskarn::app
