/*
 * Keeps a screen's music source and its on and off pictures in step with one stored setting. Start
 * builds the switch, binds the button and applies the stored value; a press then goes through
 * Flip, which saves first and shows the result afterwards.
 */
#include "app/screens/MusicSwitch.hpp"

namespace valskarn::app {

MusicSwitch::MusicSwitch(PrefsStore& prefs, engine::Element* audioSource,
                         engine::Element* soundOnImage, engine::Element* soundOffImage)
    : prefs_(prefs),
      audioSource_(audioSource),
      soundOnImage_(soundOnImage),
      soundOffImage_(soundOffImage) {}

bool MusicSwitch::ReadSound(const PrefsStore& prefs) {
    // The stored flag is inverted: 0 gives true, and any other number gives false.
    return prefs.GetInt(PrefKeys::MusicOff) == 0;
}

void MusicSwitch::Apply(bool sound) {
    sound_ = sound;
    if (audioSource_ != nullptr) {
        audioSource_->SetActive(sound);
    }
    if (soundOnImage_ != nullptr) {
        soundOnImage_->SetActive(sound);
    }
    if (soundOffImage_ != nullptr) {
        soundOffImage_->SetActive(!sound);
    }
}

void MusicSwitch::Flip() {
    const bool turnedOn = !sound_;
    // Saving comes before Apply, so a throw here leaves sound_ and the elements as they were.
    prefs_.SetIntAndSave(PrefKeys::MusicOff, turnedOn ? 0 : 1);
    Apply(turnedOn);
}

void musicHandlerScript::Start() {
    auto prefs = PrefsStore::Instance(Device());
    switch_ = std::make_unique<MusicSwitch>(*prefs, Find("audioSource"), Find("soundOnImage"),
                                            Find("soundOffImage"));
    Get("buttonSound").AddOnClick([this] { switch_->Flip(); });
    // A setting that cannot be read counts as on, and the screen still gets a consistent state
    // from Apply.
    bool sound = true;
    try {
        sound = MusicSwitch::ReadSound(*prefs);
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not read the music setting: ") + e.what());
    }
    switch_->Apply(sound);
}

}  // namespace valskarn::app
