/*
 * Drives an engine without a display: frames advance only when a caller steps them, and input goes
 * to elements looked up by name in the current scene. The device half records shares and pictures
 * instead of performing them. A scene must be opened before any lookup or input, which otherwise
 * throws.
 */
#include "engine/Headless.hpp"

#include <stdexcept>

#include "engine/Layout.hpp"

namespace valskarn::engine {

Task<ShareResult> HeadlessDevice::Share(std::string subject, std::string text) {
    shares.push_back({std::move(subject), std::move(text), {}});
    // Taken from the stored entry, so the share stays pending until that entry's result is
    // settled.
    return shares.back().result.GetTask();
}

Task<std::string> HeadlessDevice::SavePicture(std::string name) {
    savedPictures.push_back(name);
    return MakeCompletedTask(name + ".png");
}

HeadlessApp::HeadlessApp(DeviceContext& device, std::filesystem::path assets)
    : deviceServices_(std::make_shared<HeadlessDevice>()),
      engine_(device, deviceServices_, std::move(assets)) {}

void HeadlessApp::Open(const std::string& scene, double frameTime) {
    engine_.LoadScene(scene);
    // LoadScene only queues the layout; this step swaps it in, so Start and a first Update have
    // both run on return.
    engine_.Step(frameTime);
}

void HeadlessApp::StepFrames(int frames, double frameTime) {
    for (int i = 0; i < frames; ++i) {
        engine_.Step(frameTime);
    }
}

void HeadlessApp::StepSeconds(double seconds, double frameTime) {
    // A zero step would never advance the clock, and the loop below would not end.
    if (frameTime <= 0) {
        throw std::invalid_argument("StepSeconds needs a positive frame time");
    }
    // Whole frames only, so time may overshoot: 1 second at 0.75 per frame takes two steps and
    // ends at 1.5.
    Micros end = ToMicros(engine_.Time() + seconds);
    while (ToMicros(engine_.Time()) < end) {
        engine_.Step(frameTime);
    }
}

Scene& HeadlessApp::CurrentScene() {
    Scene* scene = engine_.CurrentScene();
    if (scene == nullptr) {
        throw std::logic_error("No scene is showing");
    }
    return *scene;
}

Element& HeadlessApp::Get(std::string_view pathOrName) {
    return CurrentScene().Get(pathOrName);
}
// Null means no such element; having no scene still throws.
Element* HeadlessApp::Find(std::string_view pathOrName) {
    return CurrentScene().Find(pathOrName);
}

// False when the element is inactive or not interactable; an absent one throws.
bool HeadlessApp::Click(std::string_view pathOrName) {
    return Get(pathOrName).Click();
}
bool HeadlessApp::Type(std::string_view pathOrName, std::string text) {
    return Get(pathOrName).Type(std::move(text));
}
bool HeadlessApp::Toggle(std::string_view pathOrName, bool on) {
    return Get(pathOrName).UserToggle(on);
}
bool HeadlessApp::Choose(std::string_view pathOrName, int index) {
    return Get(pathOrName).UserChoose(index);
}

}  // namespace valskarn::engine
