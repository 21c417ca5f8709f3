/*
 * Offers a player who left a running game the way back to their seat. Start takes the last room's
 * id from the preferences, reads that room once and shows the panel only if the game still runs
 * and the player is in its list. A tap reads the room again, joins it and loads the table scene.
 * When there is no seat to return to, the stored room is forgotten, with a short notice if the
 * player had tapped. Both reads end in OnChecked, and busy_ keeps a second request from starting
 * while one is under way.
 */
#include "screens/BackToTable.hpp"

#include <algorithm>

#include "app/Localisation.hpp"
#include "app/Localised.hpp"
#include "core/ErrorText.hpp"
#include "engine/Engine.hpp"
#include "model/Phase.hpp"
#include "rooms/RoomOperation.hpp"

namespace valskarn::screens {

namespace {

using model::RoomJoinStatus;

// The three tables list their languages in the same order: English, French, Italian, Spanish,
// German, Korean, Russian, Arabic. A text put in another position would appear under the wrong
// language.
constexpr app::LocalisedTexts Offer = {"Back to your table",     "Retour à votre table",
                                       "Torna al tuo tavolo",    "Volver a tu mesa",
                                       "Zurück an deinen Tisch", "내 테이블로 돌아가기",
                                       "Вернуться за свой стол", "العودة إلى طاولتك"};
// Each text ends with a separator because ShowTexts appends the room id directly: "Game in
// progress · " and "AB12" give "Game in progress · AB12".
constexpr app::LocalisedTexts InProgress = {
    "Game in progress · ", "Partie en cours · ", "Partita in corso · ", "Partida en curso · ",
    "Spiel läuft · ",      "게임 진행 중 · ",    "Игра идёт · ",        "اللعبة جارية · "};
constexpr app::LocalisedTexts Ended = {"That game has ended",     "Cette partie est terminée",
                                       "Quella partita è finita", "Esa partida ha terminado",
                                       "Dieses Spiel ist vorbei", "그 게임은 끝났습니다",
                                       "Эта игра закончилась",    "انتهت تلك اللعبة"};

// How long the note that a game has ended stays.
constexpr double NoticeSeconds = 4;

}  // namespace

BackToTable::BackToTable(engine::Engine& engine) : Controller(engine) {}

std::optional<model::Player> BackToTable::SeatToGoBackTo(const model::Room& room,
                                                         const std::string& userId) {
    // GamePlay and Players are optional in a room, so both are checked before the round status and
    // the search below rely on them.
    if (!room.InGame || !room.GamePlay || !room.Players || userId.empty()) {
        return std::nullopt;
    }
    // InGame alone does not settle it: a room still marked as in game in which either team has
    // already won offers no seat.
    const auto status = model::getGameRoundStatus(room);
    if (status == model::GameRoundStatus::GOOD_TEAM_WINS ||
        status == model::GameRoundStatus::BAD_TEAM_WINS) {
        return std::nullopt;
    }
    const auto seat = std::find_if(room.Players->begin(), room.Players->end(),
                                   [&](const model::Player& p) { return p.UserId == userId; });
    if (seat == room.Players->end()) {
        return std::nullopt;
    }
    return *seat;
}

void BackToTable::Start() {
    panel_ = Find("backToTable");
    if (panel_ == nullptr) {
        return;  // a layout without the offer
    }
    button_ = &panel_->At("backToTableButton");
    caption_ = &panel_->At("Caption");
    notice_ = &panel_->At("Notice");
    // Hidden until the room has been read, so the offer does not flash up for a game that turns
    // out to be over.
    panel_->SetActive(false);
    button_->AddOnClick([this] { Rejoin(); });
    prefs_ = app::PrefsStore::Instance(Device());
    try {
        roomId_ = prefs_->GetString(app::PrefKeys::LastRoom);
        lang_ = app::ReadLanguageCode(*prefs_);
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not read the last room: ") + e.what());
        return;
    }
    if (roomId_.empty()) {
        return;
    }
    try {
        // Set before the request starts and cleared on both ways out, in the callback and in the
        // handler for a request that could not be started.
        busy_ = true;
        ContinueOnMainThread(rooms::RoomOperation::Instance(Device())->ReadRoomOnce(roomId_),
                             [this](Task<std::optional<model::Room>> done) {
                                 busy_ = false;
                                 if (done.IsSucceeded()) {
                                     OnChecked(done.Result(), false);
                                 } else {
                                     // Offline now: no offer, but the room is kept for later.
                                     Log().LogError("Could not look at the last room: " +
                                                    ErrorText(done.Exception(), "cancelled"));
                                 }
                             });
    } catch (const std::exception& e) {
        busy_ = false;
        Log().LogError(std::string("No room service for the last room: ") + e.what());
    }
}

void BackToTable::Update() {
    if (panel_ == nullptr || !prefs_) {
        return;
    }
    try {
        // The language is compared on each update, and the texts are rewritten only when it
        // differs. If reading throws, lang_ keeps its old value and the comparison is made again
        // next time.
        if (auto code = app::ReadLanguageCode(*prefs_); code != lang_) {
            lang_ = std::move(code);
            ShowTexts();
        }
    } catch (const std::exception&) {
        // The home screen reports an unreadable language; the offer keeps its texts.
    }
}

// Fills all three texts, hidden ones included, so whichever part is shown next is already in the
// current language.
void BackToTable::ShowTexts() {
    button_->SetText(app::Localised(lang_, Offer));
    caption_->SetText(app::Localised(lang_, InProgress) + roomId_);
    notice_->SetText(app::Localised(lang_, Ended));
}

void BackToTable::OnChecked(std::optional<model::Room> room, bool tapped) {
    // Read only now because ReadRoomOnce signs in first and that stores the id. A missing room
    // gives no seat, just like a finished game.
    const auto user = rooms::RoomOperation::Instance(Device())->userId();
    const auto seat = room ? SeatToGoBackTo(*room, user) : std::nullopt;
    if (!seat) {
        // Looked at as the screen opens, a finished game needs no word: the offer never showed.
        Withdraw(tapped);
        return;
    }
    if (tapped) {
        // Joining under the name already in the seat means that the join leaves it unchanged.
        name_ = seat->Name;
        ContinueOnMainThread(
            rooms::RoomOperation::Instance(Device())->JoinPlayerToRoom(roomId_, name_),
            [this](Task<RoomJoinStatus> done) {
                busy_ = false;
                // Only the two outcomes for a returning player open the table. If the seat has
                // gone while the game still runs, the join answers FULL or IN_GAME, and the offer
                // is withdrawn below.
                const bool back =
                    done.IsSucceeded() && (done.Result() == RoomJoinStatus::EXISITING_PLAYER ||
                                           done.Result() == RoomJoinStatus::EXISITING_OWNER);
                if (back) {
                    GetEngine().LoadScene(TableScene);
                    return;
                }
                if (!done.IsSucceeded()) {
                    Log().LogError("Could not go back to the table: " +
                                   ErrorText(done.Exception(), "cancelled"));
                    button_->SetInteractable(true);
                    return;  // a network fault: the offer stays, to be tried again
                }
                Withdraw(true);
            });
        busy_ = true;
        return;
    }
    ShowTexts();
    // The notice shares the panel with the button and caption, so it is switched off before the
    // panel is shown as an offer.
    notice_->SetActive(false);
    button_->SetActive(true);
    caption_->SetActive(true);
    button_->SetInteractable(true);
    panel_->SetActive(true);
}

void BackToTable::Rejoin() {
    if (busy_) {
        return;
    }
    busy_ = true;
    // The button is disabled for the whole way back and enabled again on the paths that let the
    // player retry.
    button_->SetInteractable(false);
    // Read again at the tap: the game may have ended since the screen opened.
    ContinueOnMainThread(rooms::RoomOperation::Instance(Device())->ReadRoomOnce(roomId_),
                         [this](Task<std::optional<model::Room>> done) {
                             busy_ = false;
                             if (!done.IsSucceeded()) {
                                 Log().LogError("Could not look at the last room: " +
                                                ErrorText(done.Exception(), "cancelled"));
                                 button_->SetInteractable(true);
                                 return;
                             }
                             OnChecked(done.Result(), true);
                         });
}

void BackToTable::Withdraw(bool ended) {
    try {
        // Forgetting the room comes first, so the next start finds nothing to offer. A preferences
        // error is only logged, and the panel is still updated.
        prefs_->DeleteKey(app::PrefKeys::LastRoom);
        prefs_->Save();
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not forget the last room: ") + e.what());
    }
    if (!ended) {
        panel_->SetActive(false);
        return;
    }
    // The button and caption give way to the notice inside the same panel, which the delayed call
    // hides again after NoticeSeconds.
    ShowTexts();
    button_->SetActive(false);
    caption_->SetActive(false);
    notice_->SetActive(true);
    panel_->SetActive(true);
    Invoke([this] { panel_->SetActive(false); }, NoticeSeconds);
}

}  // namespace valskarn::screens
