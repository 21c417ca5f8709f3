#pragma once
// The push-notification service as the app sees it: an installation registers with the app's
// application id, may turn notifications off (kept by the service), and receives the
// notifications the operators send while its app is running, or when it next connects.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Task.hpp"
#include "platform/Values.hpp"

namespace valskarn::platform {

struct PushNotification {
    std::string Id;
    std::string Title;
    std::string Body;
    std::int64_t SentAtSeconds = 0;
};

using PushHandler = std::function<void(const PushNotification&)>;

class PushService {
public:
    virtual ~PushService() = default;
    // Needs a signed-in installation; completes with whether notifications are on for it.
    virtual Task<bool> RegisterAsync(std::string applicationId) = 0;
    virtual Task<void> SetEnabledAsync(bool enabled) = 0;
    // Each notification, on the main thread, until the registration stops. One that was not
    // acknowledged may come again after a reconnect.
    virtual ListenerRegistration Listen(PushHandler handler) = 0;
    // The notifications shown: the service keeps them no longer.
    virtual Task<void> AcknowledgeAsync(std::vector<std::string> ids) = 0;
};

}  // namespace valskarn::platform
