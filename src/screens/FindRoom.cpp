/*
 * Looks up the findRoom element and, when the scene has one, makes a click on it load the public
 * room list.
 */
#include "engine/Engine.hpp"
#include "screens/MatchMakingHandler.hpp"

namespace valskarn::screens {

void FindRoom::Start() {
    findRoom = Find("findRoom");
    if (findRoom != nullptr) {
        findRoom->AddOnClick([this] { GetEngine().LoadScene("MatchMaking"); });
    }
}

}  // namespace valskarn::screens
