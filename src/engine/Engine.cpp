#include "engine/Engine.hpp"

#include <stdexcept>

#include "engine/Layout.hpp"

namespace valskarn::engine {

void ControllerRegistry::Register(std::string sceneName, Factory factory) {
    if (!factory) {
        throw std::invalid_argument("A controller factory is needed for " + sceneName);
    }
    factories_.emplace_back(std::move(sceneName), std::move(factory));
}

std::vector<ControllerRegistry::Factory> ControllerRegistry::For(
    const std::string& sceneName) const {
    std::vector<Factory> found;
    for (const auto& [scene, factory] : factories_) {
        if (scene == sceneName) {
            found.push_back(factory);
        }
    }
    return found;
}

Engine::Engine(DeviceContext& device, std::shared_ptr<DeviceServices> services,
               std::filesystem::path assets)
    : device_(device), services_(std::move(services)), assets_(std::move(assets)) {
    if (!services_) {
        throw std::invalid_argument("The engine needs device services");
    }
    routines_.SetErrorHandler(
        [this](const std::string& message) { device_.Log().LogError(message); });
    // A console the device was given already (by a tool or a test) stays.
    console_ = std::dynamic_pointer_cast<LogConsole>(device_.Log().Console());
    if (!console_) {
        console_ = std::make_shared<LogConsole>();
        device_.Log().SetConsole(console_);
    }
}

Engine::~Engine() {
    TearDownScene();
}

std::string Engine::CurrentSceneName() const {
    return scene_ ? scene_->Name() : std::string();
}

void Engine::LoadScene(const std::string& name) {
    pending_.emplace(name, LoadSceneLayout(assets_, name));
}

void Engine::OnSceneLoaded(std::function<void(Scene&)> listener) {
    loadListeners_.push_back(std::move(listener));
}

void Engine::Guarded(const char* what, const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        device_.Log().LogError(std::string(what) + " failed in scene " + CurrentSceneName() + ": " +
                               e.what());
    }
}

void Engine::TearDownScene() {
    for (auto it = controllers_.rbegin(); it != controllers_.rend(); ++it) {
        Controller& controller = **it;
        routines_.StopAll(&controller);
        Guarded("OnDestroy", [&] { controller.OnDestroy(); });
    }
    // A routine started by OnDestroy would outlive its controller.
    for (const auto& controller : controllers_) {
        routines_.StopAll(controller.get());
    }
    controllers_.clear();
    scene_.reset();
}

void Engine::ApplyPendingLoad() {
    while (pending_) {
        auto [name, root] = std::move(*pending_);
        pending_.reset();
        TearDownScene();
        scene_ = std::make_unique<Scene>(name, std::move(root));
        history_.push_back(name);
        ApplyLabels(*scene_);
        ApplyLogSettings(*scene_);
        for (const auto& factory : registry_.For(name)) {
            Guarded("Creating a controller", [&] { controllers_.push_back(factory(*this)); });
        }
        // Start may itself load another scene; the loop then replaces this one at once.
        for (std::size_t i = 0; i < controllers_.size() && !pending_; ++i) {
            Guarded("Start", [&] { controllers_[i]->Start(); });
        }
        if (!pending_) {
            for (const auto& listener : loadListeners_) {
                listener(*scene_);
            }
        }
    }
}

// A scene's layout sets the log through its "LogManager" element: the flag
// "EnableInGameOnlyLog" sends ordinary lines to the in-game console only, and such a screen
// keeps the player from opening the console (no shake gesture, no toggle key).
void Engine::ApplyLogSettings(Scene& scene) {
    const Element* settings = scene.Find("LogManager");
    if (settings == nullptr) {
        return;
    }
    device_.Log().EnableInGameOnlyLog = settings->Flag("EnableInGameOnlyLog");
    console_->SetShakeToOpen(false);
    console_->SetToggleKeyEnabled(false);
}

void Engine::Step(double frameTime) {
    if (frameTime < 0) {
        throw std::invalid_argument("A frame time cannot be negative");
    }
    ++frame_;
    deltaTime_ = frameTime;
    now_ += ToMicros(frameTime);
    routines_.BeginFrame(frame_, now_);

    ApplyPendingLoad();  // a load asked for between frames
    device_.MainThread().RunPending();
    // Index loop: an update may not add controllers, but a scene load it asks for waits for
    // the end of the frame, so the list stays as it is here.
    for (std::size_t i = 0; i < controllers_.size(); ++i) {
        Guarded("Update", [&] { controllers_[i]->Update(); });
    }
    routines_.Tick(frame_, now_);
    routines_.EndOfFrame(frame_);
    if (scene_) {
        scene_->FreeDestroyed();
    }
    ApplyPendingLoad();
}

void Engine::SetLabelSource(LabelSource source) {
    labels_ = std::move(source);
    RefreshLabels();
}

void Engine::RefreshLabels() {
    if (scene_) {
        ApplyLabels(*scene_);
    }
}

void Engine::ApplyLabels(Scene& scene) {
    if (!labels_) {
        return;
    }
    scene.ForEach([&](Element& element) {
        const std::string& key = element.LabelKey();
        if (key.empty()) {
            return;
        }
        // "Chat/Send" names its own block: the labels of a fragment that several scenes share.
        const auto slash = key.find('/');
        auto text = slash == std::string::npos
                        ? labels_(scene.Name(), key)
                        : labels_(key.substr(0, slash), key.substr(slash + 1));
        if (text) {
            element.SetText(std::move(*text));
        }
    });
}

void Engine::Quit() {
    if (quitting_) {
        return;
    }
    quitting_ = true;
    for (const auto& controller : controllers_) {
        Guarded("OnApplicationQuit", [&] { controller->OnApplicationQuit(); });
    }
    services_->Quit();
}

}  // namespace valskarn::engine
