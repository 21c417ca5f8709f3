/*
 * Animates waiting texts and names join outcomes for the log; the two functions share no state.
 */
#include "screens/Waiting.hpp"

namespace valskarn::screens {

// The coroutine keeps its own copy of the vector across suspensions, but the elements pointed to
// must outlive it.
engine::Routine WaitingDots(std::vector<engine::Element*> texts) {
    for (;;) {
        for (const char* dots : {".", "..", "..."}) {
            for (engine::Element* text : texts) {
                text->SetText(dots);
            }
            co_await engine::WaitSeconds(1);
        }
    }
}

const char* JoinStatusName(model::RoomJoinStatus status) {
    using enum model::RoomJoinStatus;
    switch (status) {
        case SUCCESS:
            return "SUCCESS";
        case FULL:
            return "FULL";
        case FAIL:
            return "FAIL";
        case EXISITING_PLAYER:
            return "EXISITING_PLAYER";
        case EXISITING_OWNER:
            return "EXISITING_OWNER";
        case NOT_EXIST:
            return "NOT_EXIST";
        case IN_GAME:
            return "IN_GAME";
    }
    // Reached only by a value outside the enumerators above.
    return "UNKNOWN";
}

}  // namespace valskarn::screens
