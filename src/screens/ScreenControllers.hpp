#pragma once
// The controllers of the home screen and the public room list, bound to their scene names.

#include <cstdint>

#include "engine/Engine.hpp"
#include "screens/MatchMakingHandler.hpp"

namespace valskarn::screens {

inline constexpr const char* HomeScene = "GameCreate";
inline constexpr const char* PublicListScene = "MatchMaking";

struct ScreenSettings {
    // How many of the most recent public rooms the list asks for.
    std::int32_t roomLimit = MatchMakingHandler::DefaultRoomLimit;
};

// The home screen also carries the update popup, the store-link refresh and the credits
// control; the public list carries the music control.
void RegisterScreenControllers(engine::ControllerRegistry& registry, ScreenSettings settings = {});

}  // namespace valskarn::screens
