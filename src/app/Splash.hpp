#pragma once
// The start-up screen: makes sure the cloud services can run on this device, then fades out and
// opens the home screen.

#include <functional>

#include "core/Task.hpp"
#include "engine/Controller.hpp"
#include "platform/CloudApp.hpp"

namespace valskarn::app {

using DependencyCheck = std::function<Task<platform::DependencyStatus>()>;

std::string_view DependencyStatusName(platform::DependencyStatus status);

class Splash : public engine::Controller {
public:
    // `initialiseCloudApp` runs once the check reports the services available.
    Splash(engine::Engine& engine, DependencyCheck checkDependencies,
           std::function<void()> initialiseCloudApp = {});

    void Start() override;
    void Update() override;

    // Set once the cloud services are ready; stays set for the rest of the run on the device.
    static bool servicesReady(DeviceContext& device);

    static constexpr double FadeSeconds = 1.5;

private:
    void checkCloudServices();
    void onDependenciesChecked(Task<platform::DependencyStatus> done);
    engine::Routine LoadSceneAFterTransition();

    DependencyCheck checkDependencies_;
    std::function<void()> initialiseCloudApp_;
    engine::Element* animatorSplashFade = nullptr;
    bool transitionStarted_ = false;
};

}  // namespace valskarn::app
