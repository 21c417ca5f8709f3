#pragma once
// The engine of one device: the current scene and its controllers, the frame loop and the timed
// routines. A backend (headless for tests, Qt Quick for the app) calls Step once per frame and
// draws the current scene's element tree between frames.
//
// One frame: the device's main-thread queue is drained, every controller updates, due routines
// resume, end-of-frame routines resume, destroyed elements are freed, and a scene load asked
// for during the frame takes place (the new scene's controllers start then and first update in
// the next frame).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/DeviceContext.hpp"
#include "engine/Controller.hpp"
#include "engine/DeviceServices.hpp"
#include "engine/Element.hpp"
#include "engine/LogConsole.hpp"
#include "engine/Routine.hpp"

namespace valskarn::engine {

class ControllerRegistry {
public:
    using Factory = std::function<std::unique_ptr<Controller>(Engine&)>;

    // Controllers of one scene are created in the order registered.
    void Register(std::string sceneName, Factory factory);
    template <class C>
    void Register(std::string sceneName) {
        Register(std::move(sceneName), [](Engine& engine) { return std::make_unique<C>(engine); });
    }
    std::vector<Factory> For(const std::string& sceneName) const;

private:
    std::vector<std::pair<std::string, Factory>> factories_;
};

// Fills the text of elements that carry a label key, for the scene being shown.
using LabelSource =
    std::function<std::optional<std::string>(const std::string& scene, const std::string& key)>;

class Engine {
public:
    Engine(DeviceContext& device, std::shared_ptr<DeviceServices> services,
           std::filesystem::path assets);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    DeviceContext& Device() const { return device_; }
    DeviceServices& Services() const { return *services_; }
    const std::filesystem::path& Assets() const { return assets_; }
    ControllerRegistry& Controllers() { return registry_; }
    RoutineScheduler& Routines() { return routines_; }
    // The device's in-game log console, installed on the device's LogManager.
    LogConsole& Console() const { return *console_; }

    // Reads the scene's layout now (throwing when it is missing or broken) and replaces the
    // current scene at the end of the frame, or at the start of the next frame when asked
    // between frames.
    void LoadScene(const std::string& name);
    Scene* CurrentScene() const { return scene_.get(); }
    std::string CurrentSceneName() const;
    // Every scene that has been shown, in order.
    const std::vector<std::string>& LoadHistory() const { return history_; }
    // Called after each load, once the new scene's controllers have started.
    void OnSceneLoaded(std::function<void(Scene&)> listener);

    void Step(double frameTime);
    std::uint64_t FrameCount() const { return frame_; }
    double Time() const { return static_cast<double>(now_) / 1'000'000.0; }
    double DeltaTime() const { return deltaTime_; }

    void SetLabelSource(LabelSource source);
    void RefreshLabels();

    // Tells the controllers that the application is quitting, then asks the device to quit.
    // Only the first call does anything: the device's own quit may call back here.
    void Quit();

    // The controllers of the current scene, for tests and tools.
    template <class C>
    C* FindController() const {
        for (const auto& controller : controllers_) {
            if (auto* found = dynamic_cast<C*>(controller.get())) {
                return found;
            }
        }
        return nullptr;
    }

private:
    void ApplyPendingLoad();
    void TearDownScene();
    void ApplyLabels(Scene& scene);
    void ApplyLogSettings(Scene& scene);
    void Guarded(const char* what, const std::function<void()>& action);

    DeviceContext& device_;
    std::shared_ptr<DeviceServices> services_;
    std::filesystem::path assets_;
    ControllerRegistry registry_;
    RoutineScheduler routines_;
    LabelSource labels_;
    std::shared_ptr<LogConsole> console_;

    std::unique_ptr<Scene> scene_;
    std::vector<std::unique_ptr<Controller>> controllers_;
    std::optional<std::pair<std::string, std::unique_ptr<Element>>> pending_;
    std::vector<std::string> history_;
    std::vector<std::function<void(Scene&)>> loadListeners_;

    std::uint64_t frame_ = 0;
    Micros now_ = 0;
    double deltaTime_ = 0;
    bool quitting_ = false;
};

}  // namespace valskarn::engine
