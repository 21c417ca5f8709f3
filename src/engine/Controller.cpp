/*
 * Gives screen controllers their access to the engine by forwarding to the Engine reference they
 * were built with. Element lookups go through the current scene. Routines are started under the
 * controller's own address, which is how StopAllRoutines picks them out, and delayed or repeated
 * calls are small coroutines handed to the same scheduler.
 */
#include "engine/Controller.hpp"

#include <stdexcept>

#include "engine/Engine.hpp"

namespace valskarn::engine {

namespace {

// Parameters are taken by value so that they live in the coroutine frame; references could dangle
// once Invoke has returned.
Routine DelayedCall(std::function<void()> action, double seconds) {
    co_await WaitSeconds(seconds);
    action();
}

Routine RepeatingCall(std::function<void()> action, double delay, double interval) {
    co_await WaitSeconds(delay);
    for (;;) {
        action();
        co_await WaitSeconds(interval);
    }
}

}  // namespace

Controller::Controller(Engine& engine) : engine_(engine) {}

Controller::~Controller() = default;

// Asked anew on each call, not cached. Without a scene even Find throws from here, though it
// returns null for an absent element.
Scene& Controller::CurrentScene() const {
    Scene* scene = engine_.CurrentScene();
    if (scene == nullptr) {
        throw std::logic_error("No scene is loaded");
    }
    return *scene;
}

DeviceContext& Controller::Device() const {
    return engine_.Device();
}
DeviceServices& Controller::Services() const {
    return engine_.Services();
}

Element& Controller::Get(std::string_view pathOrName) const {
    return CurrentScene().Get(pathOrName);
}
Element* Controller::Find(std::string_view pathOrName) const {
    return CurrentScene().Find(pathOrName);
}

double Controller::DeltaTime() const {
    return engine_.DeltaTime();
}
double Controller::Time() const {
    return engine_.Time();
}

RoutineScheduler::Id Controller::StartRoutine(Routine routine) {
    return engine_.Routines().Start(this, std::move(routine));
}
void Controller::StopRoutine(RoutineScheduler::Id id) {
    engine_.Routines().Stop(id);
}
void Controller::StopAllRoutines() {
    engine_.Routines().StopAll(this);
}

RoutineScheduler::Id Controller::Invoke(std::function<void()> action, double seconds) {
    return StartRoutine(DelayedCall(std::move(action), seconds));
}

// The first call waits for `delay` alone: with 2 and 5 the waits end near 2, 7 and 12 seconds.
RoutineScheduler::Id Controller::InvokeRepeating(std::function<void()> action, double delay,
                                                 double interval) {
    if (interval <= 0) {
        throw std::invalid_argument("InvokeRepeating needs a positive interval");
    }
    return StartRoutine(RepeatingCall(std::move(action), delay, interval));
}

}  // namespace valskarn::engine
