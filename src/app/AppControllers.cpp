#include "app/AppControllers.hpp"

#include "app/LanguageChoice.hpp"

namespace valskarn::app {

void RegisterAppControllers(engine::ControllerRegistry& registry, AppControllerSettings settings) {
    registry.Register(StartupScene, [settings](engine::Engine& engine) {
        return std::make_unique<Splash>(engine, settings.checkDependencies,
                                        settings.initialiseCloudApp, settings.watchConnection);
    });
    registry.Register("GameCreate", [package = settings.localisation](engine::Engine& engine) {
        return std::make_unique<localisation>(engine, package);
    });
}

}  // namespace valskarn::app
