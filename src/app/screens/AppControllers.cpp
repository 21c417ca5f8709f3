/*
 * Binds scene names to factories that build the controllers when given an engine. The factories
 * hold copies of the settings they need, so they stay usable after registration returns. Both the
 * language choice and the ticker get the same localisation package.
 */
#include "app/screens/AppControllers.hpp"

#include "app/screens/AnnouncementHandler.hpp"
#include "app/screens/LanguageChoice.hpp"
#include "app/screens/NotificationManager.hpp"

namespace valskarn::app {

void RegisterAppControllers(engine::ControllerRegistry& registry, AppControllerSettings settings) {
    registry.Register(StartupScene, [settings](engine::Engine& engine) {
        return std::make_unique<Splash>(engine, settings.checkDependencies,
                                        settings.initialiseCloudApp, settings.watchConnection);
    });
    registry.Register("GameCreate", [package = settings.localisation](engine::Engine& engine) {
        return std::make_unique<localisation>(engine, package);
    });
    registry.Register("GameCreate", [package = settings.localisation,
                                     measure = settings.tickerMeasure](engine::Engine& engine) {
        // The preferences are looked up here because the device is known only once an engine is
        // passed in.
        return std::make_unique<AnnouncementHandler>(
            engine, package, PrefsStore::Instance(engine.Device()), measure);
    });
    registry.Register("GameCreate", [push = settings.push](engine::Engine& engine) {
        return std::make_unique<NotificationManager>(engine, push);
    });
}

}  // namespace valskarn::app
