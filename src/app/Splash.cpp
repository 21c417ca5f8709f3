/*
 * Holds the start-up screen until the cloud dependency check succeeds, then fades it out and loads
 * the next scene. Start launches the check, whose result comes back on the main thread and, on
 * success, sets a flag stored on the device. Update polls that flag each time it runs and starts
 * the fade routine once.
 */
#include "app/Splash.hpp"

#include <stdexcept>

#include "engine/Engine.hpp"

namespace valskarn::app {

namespace {
// The flag outlives the start-up screen: it belongs to the device.
struct SplashState {
    bool servicesReady = false;
};
}  // namespace

std::string_view DependencyStatusName(platform::DependencyStatus status) {
    switch (status) {
        case platform::DependencyStatus::Available:
            return "Available";
        case platform::DependencyStatus::UnavailableOther:
            return "UnavailableOther";
        case platform::DependencyStatus::Unreachable:
            return "Unreachable";
    }
    return "Unknown";
}

Splash::Splash(engine::Engine& engine, DependencyCheck checkDependencies,
               std::function<void()> initialiseCloudApp)
    : Controller(engine),
      checkDependencies_(std::move(checkDependencies)),
      initialiseCloudApp_(std::move(initialiseCloudApp)) {
    // A missing check is refused at construction, whereas a missing `initialiseCloudApp` is
    // allowed and simply skipped later.
    if (!checkDependencies_) {
        throw std::invalid_argument("The start-up screen needs a dependency check");
    }
}

// Reads false until the first success creates the state; asking never creates it.
bool Splash::servicesReady(DeviceContext& device) {
    auto state = device.Get<SplashState>();
    return state && state->servicesReady;
}

void Splash::Start() {
    animatorSplashFade = &Get("SplashPanel");
    checkCloudServices();
}

void Splash::checkCloudServices() {
    Task<platform::DependencyStatus> check;
    // A check that throws before returning a task becomes a faulted task, so both kinds of failure
    // reach onDependenciesChecked by the same path.
    try {
        check = checkDependencies_();
    } catch (...) {
        check = Task<platform::DependencyStatus>::FromException(std::current_exception());
    }
    ContinueOnMainThread(check, [this](Task<platform::DependencyStatus> done) {
        onDependenciesChecked(std::move(done));
    });
}

// Each early return leaves the device's flag as it was, so a failed check does not itself let
// Update begin the fade.
void Splash::onDependenciesChecked(Task<platform::DependencyStatus> done) {
    platform::DependencyStatus status;
    try {
        status = done.Result();
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not check the cloud dependencies: ") + e.what());
        return;
    }
    if (status != platform::DependencyStatus::Available) {
        Log().LogErrorFormat("Could not resolve all cloud dependencies: {0}",
                             DependencyStatusName(status));
        return;
    }
    // Runs before the flag is set, so the fade cannot start on this check's account until
    // initialisation has returned; if it throws, the flag is not set.
    if (initialiseCloudApp_) {
        initialiseCloudApp_();
    }
    Log().Log("Cloud services are ready");
    Device()
        .GetOrCreate<SplashState>([] { return std::make_shared<SplashState>(); })
        ->servicesReady = true;
}

// Start must have run first, since the routine uses the panel it looks up. If an earlier screen on
// this device already set the flag, the fade begins at the first Update without waiting for the
// new check.
void Splash::Update() {
    if (transitionStarted_ || !servicesReady(Device())) {
        return;
    }
    // Set before the routine starts so that later updates during the 1.5 second fade do not start
    // a second one.
    transitionStarted_ = true;
    Log().Log("Scene loaded");
    StartRoutine(LoadSceneAFterTransition());
}

engine::Routine Splash::LoadSceneAFterTransition() {
    animatorSplashFade->SetFlag("IsSplashFade", true);
    co_await engine::WaitSeconds(FadeSeconds);
    GetEngine().LoadScene("GameCreate");
}

}  // namespace valskarn::app
