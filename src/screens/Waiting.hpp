#pragma once
// The waiting dots of the join and create popups: ".", "..", "..." one step a second, repeating,
// written into every given text, until the screen stops its routines.

#include <vector>

#include "engine/Element.hpp"
#include "engine/Routine.hpp"
#include "model/Room.hpp"

namespace valskarn::screens {

engine::Routine WaitingDots(std::vector<engine::Element*> texts);

// What the screens show for a join outcome in the log.
const char* JoinStatusName(model::RoomJoinStatus status);

}  // namespace valskarn::screens
