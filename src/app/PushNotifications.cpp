/*
 * Turns incoming push messages into system notifications and acknowledges them to the service.
 * Initialise runs Start once, which signs in if needed, registers and then subscribes a listener;
 * each message it receives goes through Show to the device's installed notifier, or to the log
 * when none is installed. The mutex guards the stored start task, the settings and the enabled
 * flag.
 */
#include "app/PushNotifications.hpp"

#include "app/SystemNotifier.hpp"
#include "core/ErrorText.hpp"
#include "platform/CloudApp.hpp"

namespace valskarn::app {

namespace {

class LogNotifier : public SystemNotifier {
public:
    explicit LogNotifier(DeviceContext& device) : device_(device) {}
    void Show(const std::string& title, const std::string& body) override {
        device_.Log().LogFormat("Notification: {0}: {1}", title, body);
    }

private:
    DeviceContext& device_;
};

// The device's installed notifier, kept as a device instance.
struct InstalledNotifier {
    std::shared_ptr<SystemNotifier> notifier;
};

}  // namespace

// Show looks the notifier up for each message, so one installed later is used from the next
// message on. The fallback is made anew per call and refers to the device, which must outlive it.
std::shared_ptr<SystemNotifier> SystemNotifier::Of(DeviceContext& device) {
    if (auto installed = device.Get<InstalledNotifier>()) {
        return installed->notifier;
    }
    return std::make_shared<LogNotifier>(device);
}

// A null notifier is stored as a null instance, not as a wrapper around null, because Of returns
// whatever a wrapper holds without checking it.
void SystemNotifier::Install(DeviceContext& device, std::shared_ptr<SystemNotifier> notifier) {
    device.Set(notifier ? std::make_shared<InstalledNotifier>(InstalledNotifier{notifier})
                        : nullptr);
}

std::shared_ptr<PushNotifications> PushNotifications::Instance(DeviceContext& device) {
    return device.GetOrCreate<PushNotifications>(
        [&device] { return std::make_shared<PushNotifications>(device); });
}

// The service may be null here; Start and SetNotificationsEnabled check for that and fail their
// tasks.
PushNotifications::PushNotifications(DeviceContext& device)
    : device_(&device), service_(platform::CloudApp::DefaultInstance(device)->Push()) {}

PushNotifications::~PushNotifications() {
    listener_.Stop();
}

// The first call's settings win, and later ones are ignored. A failed start is kept as well, so
// later callers get the same faulted task and no second attempt is made.
Task<void> PushNotifications::Initialise(PushSettings settings) {
    std::lock_guard lock(mutex_);
    if (!initialised_.IsValid()) {
        initialised_ = Start(std::move(settings));
    }
    return initialised_;
}

Task<void> PushNotifications::Start(PushSettings settings) {
    // Keeps this object alive while the coroutine is suspended; it requires that a shared_ptr owns
    // the object, as Instance ensures.
    auto self = shared_from_this();
    if (!service_) {
        throw std::runtime_error("This device has no push service");
    }
    const auto auth = platform::CloudApp::DefaultInstance(*device_)->Auth();
    if (!auth->CurrentUser()) {
        co_await auth->SignInAnonymouslyAsync();
    }
    const bool enabled = co_await service_->RegisterAsync(settings.applicationId);
    // The listener holds only a weak reference. A strong one could keep this object alive through
    // its own listener, and the destructor that stops listening would then not run.
    std::weak_ptr<PushNotifications> weak = self;
    auto listener = service_->Listen([weak](const platform::PushNotification& notification) {
        if (auto alive = weak.lock()) {
            alive->Show(notification);
        }
    });
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
    enabled_ = enabled;
    listener_ = std::move(listener);
}

Task<void> PushNotifications::SetNotificationsEnabled(bool enabled) {
    auto self = shared_from_this();
    if (!service_) {
        throw std::runtime_error("This device has no push service");
    }
    // The flag changes only after the service has accepted the choice; if this await throws,
    // NotificationsEnabled keeps its former answer.
    co_await service_->SetEnabledAsync(enabled);
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
}

bool PushNotifications::NotificationsEnabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

void PushNotifications::NotificationOpened(const platform::PushNotification&) {}

// Every notification is shown the same way, the app in front or not.
void PushNotifications::Show(const platform::PushNotification& notification) {
    PushLogLevel logLevel;
    {
        // The level is copied so that the lock is not held while the notifier, the log and the
        // service are called.
        std::lock_guard lock(mutex_);
        logLevel = settings_.logLevel;
    }
    // An exception from the notifier ends here and does not travel back into the service that
    // called the listener.
    try {
        SystemNotifier::Of(*device_)->Show(notification.Title, notification.Body);
    } catch (const std::exception& error) {
        device_->Log().LogErrorFormat("Showing a notification failed: {0}", error.what());
    }
    // Debug is the highest level, so only that setting logs this line; Info, one step lower, does
    // not.
    if (logLevel >= PushLogLevel::Debug) {
        device_->Log().LogFormat("Push notification {0} shown", notification.Id);
    }
    // Shown is done with: the service need not send it again.
    service_->AcknowledgeAsync({notification.Id}).ContinueWith([device = device_](Task<void> done) {
        // The continuation captures the device pointer rather than `this`, so it does not depend
        // on this object still existing when the reply arrives.
        if (done.IsFaulted()) {
            device->Log().LogErrorFormat("Acknowledging a notification failed: {0}",
                                         ErrorText(done.Exception()));
        }
    });
}

}  // namespace valskarn::app
