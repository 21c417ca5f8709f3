#pragma once
// The headless backend: an engine with a scripted device, driven by tests. Tests click and
// type into elements, step frames with a chosen frame time and read element state.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/DeviceContext.hpp"
#include "engine/DeviceServices.hpp"
#include "engine/Engine.hpp"
#include "engine/Layout.hpp"

namespace valskarn::engine {

// A device whose platform, back key and share outcome the test chooses, and which records what
// the screens asked of it.
class HeadlessDevice : public DeviceServices {
public:
    struct ShareRequest {
        std::string subject;
        std::string text;
        TaskCompletionSource<ShareResult> result;
    };

    RuntimePlatform platform = RuntimePlatform::LinuxPlayer;
    bool backKeyHeld = false;
    SleepTimeout sleepTimeout = SleepTimeout::SystemSetting;
    std::vector<std::string> openedUrls;
    std::vector<ShareRequest> shares;        // complete `result` to report how the sheet ended
    std::vector<std::string> savedPictures;  // the names asked for, each saved at once
    int quitRequests = 0;

    RuntimePlatform Platform() const override { return platform; }
    bool BackKeyHeld() const override { return backKeyHeld; }
    void SetSleepTimeout(SleepTimeout timeout) override { sleepTimeout = timeout; }
    SleepTimeout GetSleepTimeout() const override { return sleepTimeout; }
    void OpenUrl(const std::string& url) override { openedUrls.push_back(url); }
    Task<ShareResult> Share(std::string subject, std::string text) override;
    Task<std::string> SavePicture(std::string name) override;
    void Quit() override { ++quitRequests; }
};

class HeadlessApp {
public:
    explicit HeadlessApp(DeviceContext& device, std::filesystem::path assets = DefaultAssetsDir());

    Engine& GetEngine() { return engine_; }
    HeadlessDevice& Device() { return *deviceServices_; }
    ControllerRegistry& Controllers() { return engine_.Controllers(); }

    // Loads a scene and runs one frame so that it is showing.
    void Open(const std::string& scene, double frameTime = DefaultFrameTime);

    void Step(double frameTime = DefaultFrameTime) { engine_.Step(frameTime); }
    void StepFrames(int frames, double frameTime = DefaultFrameTime);
    // Steps frames of `frameTime` until at least `seconds` of frame time have passed.
    void StepSeconds(double seconds, double frameTime = DefaultFrameTime);

    Scene& CurrentScene();
    std::string SceneName() const { return engine_.CurrentSceneName(); }
    Element& Get(std::string_view pathOrName);
    Element* Find(std::string_view pathOrName);

    // Input as a player gives it; false when the element does not take input now.
    bool Click(std::string_view pathOrName);
    bool Type(std::string_view pathOrName, std::string text);
    bool Toggle(std::string_view pathOrName, bool on);
    bool Choose(std::string_view pathOrName, int index);

    static constexpr double DefaultFrameTime = 1.0 / 60.0;

private:
    std::shared_ptr<HeadlessDevice> deviceServices_;
    Engine engine_;
};

}  // namespace valskarn::engine
