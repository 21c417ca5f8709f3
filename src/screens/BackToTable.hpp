#pragma once
// The home screen's way back to a running game: the room whose table this device last opened,
// kept in the preferences, is read once as the screen opens and offered while its game runs and
// the player still sits at it. One tap rejoins; a room whose game has ended by then takes the
// offer away with a short note.

#include <memory>
#include <optional>
#include <string>

#include "app/PrefsStore.hpp"
#include "engine/Controller.hpp"
#include "model/Room.hpp"

namespace valskarn::screens {

class BackToTable : public engine::Controller {
public:
    explicit BackToTable(engine::Engine& engine);

    void Start() override;
    void Update() override;

    // The seat `userId` would go back to in `room`: set while a game runs there, not yet over,
    // with that player seated.
    static std::optional<model::Player> SeatToGoBackTo(const model::Room& room,
                                                       const std::string& userId);

    static constexpr const char* TableScene = "GamePlay";

private:
    void OnChecked(std::optional<model::Room> room, bool tapped);
    void Rejoin();
    // The offer goes, and the kept room with it; `ended` tells the player why.
    void Withdraw(bool ended);
    void ShowTexts();

    std::shared_ptr<app::PrefsStore> prefs_;
    engine::Element* panel_ = nullptr;
    engine::Element* button_ = nullptr;
    engine::Element* caption_ = nullptr;
    engine::Element* notice_ = nullptr;
    std::string roomId_;
    std::string name_;
    std::string lang_ = "en";
    bool busy_ = false;
};

}  // namespace valskarn::screens
