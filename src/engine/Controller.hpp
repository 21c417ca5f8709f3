#pragma once
// A screen controller: a plain class that lives with its scene. The engine creates the
// controllers registered for a scene's name when the scene loads, calls Start once, Update once
// per frame, and OnDestroy before the scene goes. Controllers reach their elements by name and
// the engine's services through the members below; they never see the renderer.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/DeviceContext.hpp"
#include "core/Task.hpp"
#include "engine/DeviceServices.hpp"
#include "engine/Element.hpp"
#include "engine/Routine.hpp"

namespace valskarn::engine {

class Engine;

class Controller {
public:
    explicit Controller(Engine& engine);
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    virtual ~Controller();

    virtual void Start() {}
    virtual void Update() {}
    virtual void OnDestroy() {}
    virtual void OnApplicationQuit() {}

protected:
    Engine& GetEngine() const { return engine_; }
    Scene& CurrentScene() const;
    DeviceContext& Device() const;
    DeviceServices& Services() const;
    LogManager& Log() const { return Device().Log(); }

    // Elements of this controller's scene, by name or path; Get throws when absent.
    Element& Get(std::string_view pathOrName) const;
    Element* Find(std::string_view pathOrName) const;

    double DeltaTime() const;
    double Time() const;

    RoutineScheduler::Id StartRoutine(Routine routine);
    void StopRoutine(RoutineScheduler::Id id);
    void StopAllRoutines();
    // Calls `action` after `seconds` of frame time, unless the routines are stopped first.
    RoutineScheduler::Id Invoke(std::function<void()> action, double seconds);
    // Calls `action` after `delay`, then every `interval`, until stopped.
    RoutineScheduler::Id InvokeRepeating(std::function<void()> action, double delay,
                                         double interval);

    // Runs `handler` on the main thread in a frame after `task` completes, unless this
    // controller has gone with its scene by then. Completions may arrive on any thread. A
    // handler that throws is logged like a failed update.
    template <class T, class H>
    void ContinueOnMainThread(Task<T> task, H handler) {
        std::weak_ptr<void> alive = lifetime_;
        DeviceContext* device = &Device();
        task.ContinueWith(
            [alive, device, handler = std::move(handler)](Task<T> done) mutable {
                if (alive.expired()) {
                    return;
                }
                try {
                    handler(std::move(done));
                } catch (const std::exception& e) {
                    device->Log().LogError(std::string("A completion handler failed: ") +
                                           e.what());
                }
            },
            &Device().MainThread());
    }

private:
    Engine& engine_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace valskarn::engine
