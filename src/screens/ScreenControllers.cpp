/*
 * Ties each controller type to the scene it serves, so that the registry can build it for that
 * scene.
 */
#include "screens/ScreenControllers.hpp"

#include "app/screens/HelpToolTips.hpp"
#include "app/screens/MusicSwitch.hpp"
#include "app/screens/UpdateHandler.hpp"
#include "screens/BackToTable.hpp"
#include "screens/CanvasStartGame.hpp"

namespace valskarn::screens {

void RegisterScreenControllers(engine::ControllerRegistry& registry, ScreenSettings settings) {
    registry.Register<CanvasStartGame>(HomeScene);
    registry.Register<FindRoom>(HomeScene);
    registry.Register<BackToTable>(HomeScene);
    registry.Register<app::fadeInOutScript>(HomeScene);
    registry.Register<app::StoreUrlHandler>(HomeScene);
    registry.Register<app::UpdateHandler>(HomeScene);

    // Needs a factory because the constructor takes a room limit; settings is captured by value,
    // so the factory does not depend on this call's parameter.
    registry.Register(PublicListScene, [settings](engine::Engine& engine) {
        return std::make_unique<MatchMakingHandler>(engine, settings.roomLimit);
    });
    registry.Register<app::musicHandlerScript>(PublicListScene);
}

}  // namespace valskarn::screens
