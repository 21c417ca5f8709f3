#pragma once
// The platform client of one device: the hosted services it reaches, as one app instance.

#include <memory>

#include "core/DeviceContext.hpp"
#include "core/Task.hpp"
#include "platform/AnonymousAuth.hpp"
#include "platform/CloudFunctions.hpp"
#include "platform/DocumentStore.hpp"
#include "platform/PushService.hpp"
#include "platform/RealtimeDb.hpp"

namespace valskarn::platform {

enum class DependencyStatus { Available, UnavailableOther, Unreachable };

class CloudApp {
public:
    virtual ~CloudApp() = default;

    virtual std::shared_ptr<DocumentStore> Documents() = 0;
    virtual std::shared_ptr<CloudFunctions> Functions() = 0;
    virtual std::shared_ptr<AnonymousAuth> Auth() = 0;
    virtual std::shared_ptr<RealtimeDb> Realtime() = 0;
    // The push-notification service; none where the app has no push.
    virtual std::shared_ptr<PushService> Push() { return nullptr; }

    // Whether the services can be used from this device (the server answers).
    virtual Task<DependencyStatus> CheckDependenciesAsync() = 0;
    // Releases the app instance (last shutdown step).
    virtual Task<void> DisposeAsync() = 0;

    // The device's default app; throws when none was installed on the device.
    static std::shared_ptr<CloudApp> DefaultInstance(DeviceContext& device);
    static std::shared_ptr<CloudApp> DefaultInstance() {
        return DefaultInstance(DeviceContext::Current());
    }
    static void InstallDefault(DeviceContext& device, std::shared_ptr<CloudApp> app);
};

}  // namespace valskarn::platform
