#pragma once
// The home screen's push controller: when the screen opens it starts the device's push client
// with the app's push settings.

#include "app/PushNotifications.hpp"
#include "engine/Controller.hpp"

namespace valskarn::app {

class NotificationManager : public engine::Controller {
public:
    NotificationManager(engine::Engine& engine, PushSettings settings = {});
    void Start() override;
    // Where the service reports the player's answer to a permission prompt.
    void OnPermissionResponse(bool accepted);

private:
    PushSettings settings_;
};

}  // namespace valskarn::app
