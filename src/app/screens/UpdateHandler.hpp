#pragma once
// Screen components of the update check: the update popup, and the store-link refresh.

#include "engine/Controller.hpp"

namespace valskarn::app {

// Shows "UpdatePopup" when a newer version is offered for this platform; its okay control
// ("updateOkayButton") opens the store page of the platform. The popup has no close control.
class UpdateHandler : public engine::Controller {
public:
    explicit UpdateHandler(engine::Engine& engine) : Controller(engine) {}

    void Start() override;
    void okayHandler();

private:
    engine::Element* UpdatePopup = nullptr;
    engine::Element* updateOkayButton = nullptr;
};

// Refreshes the store links when its screen opens; the outcome is not used.
class StoreUrlHandler : public engine::Controller {
public:
    explicit StoreUrlHandler(engine::Engine& engine) : Controller(engine) {}
    void Start() override;
};

// Opens `url` on the device when it is a web or store address; otherwise logs and does nothing.
void OpenLink(engine::DeviceServices& services, LogManager& log, const std::string& url);

}  // namespace valskarn::app
