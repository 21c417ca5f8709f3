#pragma once
// The controllers of the app's own scenes, bound to their scene names.

#include <functional>
#include <memory>

#include "app/Localisation.hpp"
#include "app/screens/AnnouncementHandler.hpp"
#include "app/screens/NotificationManager.hpp"
#include "app/screens/Splash.hpp"
#include "engine/Engine.hpp"

namespace valskarn::app {

inline constexpr const char* StartupScene = "Splash";

struct AppControllerSettings {
    DependencyCheck checkDependencies;
    std::function<void()> initialiseCloudApp;
    std::shared_ptr<LocalisationPackage> localisation;
    // Lets a failed start-up check run again by itself once the connection is up.
    ConnectionWatch watchConnection;
    // The push client's settings for NotificationManager on the home screen.
    PushSettings push;
    // How the renderer measures the ticker's line; the estimate when none is given.
    TextWidthMeasure tickerMeasure = EstimatedTextWidth;
};

void RegisterAppControllers(engine::ControllerRegistry& registry, AppControllerSettings settings);

}  // namespace valskarn::app
