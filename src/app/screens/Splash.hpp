#pragma once
// The start-up screen: makes sure the cloud services can run on this device, then fades out and
// opens the home screen. A failed check shows its error with a retry control, and checks again
// by itself once the device's connection is up.

#include <functional>

#include "core/Task.hpp"
#include "engine/Controller.hpp"
#include "platform/CloudApp.hpp"

namespace valskarn::app {

using DependencyCheck = std::function<Task<platform::DependencyStatus>()>;
// Reports the device's connected state to `onChange` (on the main thread) until the returned
// registration is stopped.
using ConnectionWatch =
    std::function<platform::ListenerRegistration(std::function<void(bool connected)> onChange)>;

std::string_view DependencyStatusName(platform::DependencyStatus status);

class Splash : public engine::Controller {
public:
    // `initialiseCloudApp` runs once the check reports the services available.
    Splash(engine::Engine& engine, DependencyCheck checkDependencies,
           std::function<void()> initialiseCloudApp = {}, ConnectionWatch watchConnection = {});

    void Start() override;
    void Update() override;
    void OnDestroy() override;

    // Checks again after a failure; does nothing while a check runs or once it succeeded.
    void Retry();

    // Set once the cloud services are ready; stays set for the rest of the run on the device.
    static bool servicesReady(DeviceContext& device);

    static constexpr double FadeSeconds = 1.5;
    // While connected after a failed check, how long to wait before checking again: the
    // services may come up a moment after the connection does.
    static constexpr double ConnectedRetrySeconds = 3;

    static constexpr std::string_view ErrorTextName = "StartupError";
    static constexpr std::string_view RetryButtonName = "RetryButton";

private:
    enum class CheckState { Checking, Failed, Ready };

    void checkCloudServices();
    void onDependenciesChecked(Task<platform::DependencyStatus> done);
    void ShowFailure();
    void HideFailure();
    void OnConnectionChanged(bool connected);
    engine::Routine LoadSceneAFterTransition();
    engine::Routine RetryWhileConnected();

    DependencyCheck checkDependencies_;
    std::function<void()> initialiseCloudApp_;
    ConnectionWatch watchConnection_;
    platform::ListenerRegistration connectionListener_;
    engine::Element* animatorSplashFade = nullptr;
    engine::Element* errorText_ = nullptr;
    engine::Element* retryButton_ = nullptr;
    CheckState state_ = CheckState::Checking;
    bool connected_ = false;
    engine::RoutineScheduler::Id retryRoutine_ = 0;
    bool transitionStarted_ = false;
};

}  // namespace valskarn::app
