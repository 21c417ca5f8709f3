#pragma once
// Small help components: the tooltips that explain the four counters of the round board, and
// the credits control's binding to the credits popup's animation.

#include <string>
#include <string_view>

#include "engine/Controller.hpp"

namespace valskarn::app {

// The tooltip text for `key` ("minPlayers", "voteCycle", "skipCycle", "playerCount") in
// language `lang`; empty for any other key.
std::string ToolTipText(std::string_view key, std::string_view lang);

class HelpToolTipHandler : public engine::Controller {
public:
    explicit HelpToolTipHandler(engine::Engine& engine) : Controller(engine) {}

    void Start() override;
    void ShowToolTip(std::string_view key);
    // Pressing the background: the text is emptied and the tooltip closes.
    void CloseToolTip();
    void deactivatePopup();

private:
    engine::Element* ToolTipComp = nullptr;
    engine::Element* ToopTipMessage = nullptr;
    engine::Element* opacityRectangle = nullptr;
    std::string lang = "en";
};

// Pressing "buttonCredits" sets "IsFadeP2" of the credits popup's animator
// ("animatorCreditsPopup") to false.
class fadeInOutScript : public engine::Controller {
public:
    explicit fadeInOutScript(engine::Engine& engine) : Controller(engine) {}
    void Start() override;
};

}  // namespace valskarn::app
