#pragma once
// The app's one music setting ("musicOff"), shown by a screen's music source and its on and off
// pictures. Every screen with a music control runs this same rule, so the setting is one for
// the whole app.

#include "app/PrefsStore.hpp"
#include "engine/Controller.hpp"

namespace valskarn::app {

class MusicSwitch {
public:
    // Any element may be null: a screen without that element simply has nothing to show.
    MusicSwitch(PrefsStore& prefs, engine::Element* audioSource, engine::Element* soundOnImage,
                engine::Element* soundOffImage);

    // "musicOff" as stored: true means the music plays. Throws when the value cannot be read.
    static bool ReadSound(const PrefsStore& prefs);

    bool sound() const { return sound_; }
    // Takes `sound` and shows it: the source plays or not, and the matching picture shows.
    void Apply(bool sound);
    // Flips the setting, stores it and saves at once. When the save fails nothing changes (the
    // stored value and what is shown stay as they were) and the error is passed on.
    void Flip();

private:
    PrefsStore& prefs_;
    engine::Element* audioSource_;
    engine::Element* soundOnImage_;
    engine::Element* soundOffImage_;
    bool sound_ = true;
};

// The music control of a screen: "buttonSound" with its pictures "soundOnImage" and
// "soundOffImage", and the screen's music source "audioSource".
class musicHandlerScript : public engine::Controller {
public:
    explicit musicHandlerScript(engine::Engine& engine) : Controller(engine) {}

    void Start() override;
    bool sound() const { return switch_ ? switch_->sound() : true; }

private:
    std::unique_ptr<MusicSwitch> switch_;
};

}  // namespace valskarn::app
