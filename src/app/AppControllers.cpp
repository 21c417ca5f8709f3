/*
 * Binds scene names to factories that build a new controller for the engine they are given. The
 * factories own copies of the settings they need, so they stay valid after the registering call
 * returns.
 */
#include "app/AppControllers.hpp"

#include "app/AnnouncementHandler.hpp"
#include "app/LanguageChoice.hpp"
#include "app/NotificationManager.hpp"

namespace valskarn::app {

void RegisterAppControllers(engine::ControllerRegistry& registry, AppControllerSettings settings) {
    registry.Register(StartupScene, [settings](engine::Engine& engine) {
        return std::make_unique<Splash>(engine, settings.checkDependencies,
                                        settings.initialiseCloudApp, settings.watchConnection);
    });
    registry.Register("GameCreate", [package = settings.localisation](engine::Engine& engine) {
        return std::make_unique<localisation>(engine, package);
    });
    // The preferences store belongs to a device, so it is looked up inside the factory, where the
    // engine is known. The measure must be callable: an empty function would replace the default
    // estimate and throw when the ticker first measures its text.
    registry.Register("GameCreate", [package = settings.localisation,
                                     measure = settings.tickerMeasure](engine::Engine& engine) {
        return std::make_unique<AnnouncementHandler>(
            engine, package, PrefsStore::Instance(engine.Device()), measure);
    });
    registry.Register("GameCreate", [push = settings.push](engine::Engine& engine) {
        return std::make_unique<NotificationManager>(engine, push);
    });
}

}  // namespace valskarn::app
