// The local player's input at the table: taps on seats (picking the team, naming Merlin, the
// owner's kick button in the lobby), the crown holder's confirm bar, the two votes and the
// Assassin's confirmation. Each handler sends one move and leaves the drawing of its result to
// the next snapshot. A tap that the last snapshot does not allow writes nothing.

#include <algorithm>

#include "model/Phase.hpp"
#include "model/Rules.hpp"
#include "table/RealTimeGamePlayManager.hpp"

namespace valskarn::table {

namespace {

bool IsSeated(const model::Room& room, const std::string& userId) {
    return room.Players && std::any_of(room.Players->begin(), room.Players->end(),
                                       [&](const auto& p) { return p.UserId == userId; });
}

// The snapshot stores the character as a plain integer, hence the cast. A user without a character
// is not the Assassin.
bool IsAssassin(const model::Room& room, const std::string& userId) {
    const auto local = model::CharacterOfUser(room, userId);
    return local && local->Character == static_cast<std::int32_t>(model::GameCharacter::Assassin);
}

}  // namespace

// Handlers pass false before they write a seat move and the fresh answer of SeatsArePickable()
// once it has ended.
void RealTimeGamePlayManager::SetSeatsClickable(bool clickable) {
    seats_.ForEach([clickable](Seat& seat) { seat.Root->SetInteractable(clickable); });
}

// A move is due when the last snapshot calls for it and it has not already been made. The second
// test is needed because the answer to a move can arrive before the snapshot that shows its
// effect. A snapshot that makes the rules throw counts as nothing due.
bool RealTimeGamePlayManager::IsDue(model::MoveKind move) const {
    if (!room_ || !room_->InGame || !room_->GamePlay || Made(move)) {
        return false;
    }
    try {
        const auto due = model::DueMoves(*room_, roomOperations->userId());
        return std::find(due.begin(), due.end(), move) != due.end();
    } catch (const std::exception&) {
        return false;
    }
}

// Identifies a move by its kind and by where the table stands now. A team vote in round 2 is
// {VoteTeam, 2, 0}, and after one skip it is {VoteTeam, 2, 1}, so the same player can vote again
// in the same round. Empty outside a running game or when the round cannot be read.
std::optional<RealTimeGamePlayManager::MadeMove> RealTimeGamePlayManager::MoveHere(
    model::MoveKind move) const {
    if (!room_ || !room_->InGame || !room_->GamePlay) {
        return std::nullopt;
    }
    try {
        const auto round = room_->GamePlay->CurrentRound;
        return MadeMove{move, round, model::GetRound(*room_, round).SkipCount};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Looks up the key for the current round and skip count, so a remembered move stops matching by
// itself once the table moves on.
bool RealTimeGamePlayManager::Made(model::MoveKind move) const {
    const auto here = MoveHere(move);
    return here && std::find(madeMoves_.begin(), madeMoves_.end(), *here) != madeMoves_.end();
}

// Compares the key taken when the move was sent with the key of the present snapshot. If there is
// no game any more, MoveHere is empty and the result is false.
bool RealTimeGamePlayManager::StillAt(const std::optional<MadeMove>& move) const {
    return move && MoveHere(move->Move) == move;
}

// Takes the key captured at sending, not a new one, because the table may have advanced before the
// answer came. An empty key or one already held changes nothing.
void RealTimeGamePlayManager::RememberMade(const std::optional<MadeMove>& move) {
    if (move && std::find(madeMoves_.begin(), madeMoves_.end(), *move) == madeMoves_.end()) {
        madeMoves_.push_back(*move);
    }
}

// Whether the last snapshot lets the local player pick seats: the crown holder's team, or the
// Assassin's guess before it is confirmed.
bool RealTimeGamePlayManager::SeatsArePickable() const {
    if (!room_ || !room_->InGame || !room_->GamePlay) {
        return false;
    }
    try {
        const std::string userId = roomOperations->userId();
        switch (model::getGameRoundStatus(*room_)) {
            case model::GameRoundStatus::TEAM_SELCTION: {
                const auto crown = model::CrownHolder(*room_);
                return crown && crown->UserId == userId && !Made(model::MoveKind::PickTeam);
            }
            case model::GameRoundStatus::MERLIN_SELECT:
                // The guess can be changed until it is confirmed: either the snapshot's
                // MerlinSelected or a confirmation already made from here closes the seats.
                return IsAssassin(*room_, userId) && !room_->GamePlay->MerlinSelected &&
                       !Made(model::MoveKind::NameMerlin);
            default:
                return false;
        }
    } catch (const std::exception&) {
        return false;
    }
}

// In the lobby a tap only toggles the kick button; in a game it names Merlin or edits the team,
// depending on the round status. Each game tap writes to the server, and seatMoveInFlight_ keeps a
// second one from starting before the first has ended.
void RealTimeGamePlayManager::OnSelectPlayer(Seat& player) {
    if (!room_) {
        return;
    }
    const std::string& userId = player.CharacterPlayerMapScript.UserId;
    if (!room_->InGame) {
        // Only the owner's seats can be tapped in the lobby; a tap shows the seat's kick button.
        if (!roomOperations->isRoomOwner()) {
            return;
        }
        // The button may appear on an empty seat or the owner's own, but it cannot be pressed
        // there.
        player.Kick->SetInteractable(!userId.empty() && userId != roomOperations->userId());
        player.Kick->SetActive(!player.Kick->ActiveSelf());
        return;
    }
    if (!room_->GamePlay || seatMoveInFlight_ || !SeatsArePickable() || !IsSeated(*room_, userId)) {
        return;
    }
    const auto status = model::getGameRoundStatus(*room_);
    const auto round = room_->GamePlay->CurrentRound;
    if (status == model::GameRoundStatus::MERLIN_SELECT) {
        SetSeatsClickable(false);
        seatMoveInFlight_ = true;
        selectedMerlinId = userId;
        // Marks the tapped seat and unmarks the others in one pass, so changing the guess leaves a
        // single mark.
        seats_.ForEach([&](Seat& seat) { seat.MerlinSelected->SetActive(&seat == &player); });
        WhenDone<void>(
            gameOperations->MerlinSelect(userId), {},
            [this] { Log().LogError("Merlin select failed"); },
            [this] {
                seatMoveInFlight_ = false;
                // Asks again instead of passing true, since a snapshot that arrived meanwhile may
                // have ended the picking.
                SetSeatsClickable(SeatsArePickable());
            });
        return;
    }
    // Picking the team.
    SetSeatsClickable(false);
    seatMoveInFlight_ = true;
    const auto teamSize =
        getMaxPlayerRound(static_cast<std::int32_t>(room_->Players->size()), round);
    if (!selectedPlayers) {
        selectedPlayers.emplace();
    }
    auto& picks = *selectedPlayers;
    // The seat's own mark decides whether the tap removes or adds. With a team size of 3 and two
    // picks, a new seat becomes the third; a tap on a fourth changes nothing in the list, though
    // the same list is still sent below.
    if (player.Selected->ActiveSelf()) {
        std::erase(picks, userId);
        player.Selected->SetActive(false);
    } else if (std::ssize(picks) < teamSize) {
        picks.push_back(userId);
        player.Selected->SetActive(true);
    } else {
        Log().Log("Full selected");
    }
    // The confirm bar follows the local picks at once: it comes up with the last pick and goes
    // down again when one is taken back.
    const bool full = std::ssize(picks) >= teamSize;
    Get("SelectTeam").SetFlag("IsQuestion", full);
    Get("TableMovement").SetFlag("IsQuestion", full);
    // The tick waits for the snapshot that holds the whole team.
    Get("SelectTeam/buttonTick").SetInteractable(false);
    WhenDone<void>(
        gameOperations->SelectPlayers(picks, round), {}, [this] { Log().LogError("Error select"); },
        [this] {
            seatMoveInFlight_ = false;
            SetSeatsClickable(SeatsArePickable());
        });
}

// The conditions are tested again here because the kick button was shown by an earlier tap, and
// since then the game may have started or the player left.
void RealTimeGamePlayManager::OnKickClick(Seat& player) {
    const std::string userId = player.CharacterPlayerMapScript.UserId;
    if (userId.empty() || !room_ || room_->InGame || !roomOperations->isRoomOwner() ||
        userId == roomOperations->userId() || !IsSeated(*room_, userId)) {
        return;
    }
    // Hides the seat before the answer arrives; a failed kick shows it again, with the kick button
    // still hidden.
    player.Root->SetActive(false);
    player.Kick->SetActive(false);
    // The failure callback keeps this pointer, so the seat must outlive the pending call.
    Seat* seat = &player;
    WhenDone<model::PlayerKickStatus>(
        roomOperations->KickPlayer(roomOperations->roomId(), userId),
        [this, userId](const Task<model::PlayerKickStatus>&) {
            Log().Log("User removed");
            OnPlayerKicked(userId);
        },
        [seat] { seat->Root->SetActive(true); });
}

// Shares hasPendingOperation with the votes and the Merlin confirmation, so none of them starts
// while another is pending.
void RealTimeGamePlayManager::tickHandler() {
    if (hasPendingOperation || !IsDue(model::MoveKind::PickTeam)) {
        return;
    }
    const auto round = room_->GamePlay->CurrentRound;
    // Checks the team in the snapshot, not the local picks: with three picked here but only two
    // stored so far, the tick does nothing.
    const auto& stored = model::GetRound(*room_, round).SelectedPlayers;
    if (!stored ||
        std::ssize(*stored) !=
            getMaxPlayerRound(static_cast<std::int32_t>(room_->Players->size()), round)) {
        return;
    }
    Get("SelectTeam/buttonTick").SetInteractable(false);
    Get("SelectTeam/buttonCross").SetInteractable(false);
    hasPendingOperation = true;
    WhenDone<void>(
        gameOperations->SelectPlayersFinished(true, round, roomOperations->userId()),
        [this, made = MoveHere(model::MoveKind::PickTeam)](const Task<void>&) {
            RememberMade(made);
            Log().Log("Team selected finished updated");
            // If the table has moved on, the bar may already serve a newer pick and is left alone.
            if (StillAt(made)) {
                Get("SelectTeam").SetFlag("IsQuestion", false);
                Get("TableMovement").SetFlag("IsQuestion", false);
            }
        },
        [this] {
            Get("SelectTeam/buttonTick").SetInteractable(true);
            Get("SelectTeam/buttonCross").SetInteractable(true);
            Log().LogError("SelectPlayersFinished failed");
        },
        {}, /*localMove=*/true);
}

// The cross of the confirm bar starts the pick over: the team is emptied for everybody.
void RealTimeGamePlayManager::crossHandler() {
    // The cross writes the same stored team as a seat tap, so it also waits for a tap in flight;
    // otherwise two writes of the team would be under way together.
    if (hasPendingOperation || seatMoveInFlight_ || !IsDue(model::MoveKind::PickTeam)) {
        return;
    }
    // Replaces the old list, if there was one, with an empty one, so the next tap starts from zero
    // picks.
    selectedPlayers.emplace();
    seats_.ForEach([](Seat& seat) { seat.Selected->SetActive(false); });
    Get("SelectTeam").SetFlag("IsQuestion", false);
    Get("TableMovement").SetFlag("IsQuestion", false);
    SetSeatsClickable(false);
    seatMoveInFlight_ = true;
    WhenDone<void>(
        gameOperations->SelectPlayers({}, room_->GamePlay->CurrentRound), {},
        [this] { Log().LogError("Error select"); },
        [this] {
            seatMoveInFlight_ = false;
            SetSeatsClickable(SeatsArePickable());
        });
}

// Common path of the four vote handlers: `teamVote` chooses the move kind, the server call and the
// log texts. The callbacks keep `panel` and `flag` as bare pointers, so callers must pass strings
// that outlive the call, such as literals.
void RealTimeGamePlayManager::SendVote(const char* panel, const char* flag, bool teamVote,
                                       bool value) {
    if (hasPendingOperation ||
        !IsDue(teamVote ? model::MoveKind::VoteTeam : model::MoveKind::VoteQuest)) {
        return;
    }
    auto& popup = Get(panel);
    // Both buttons go off together, so that the opposite vote cannot be pressed while this one is
    // on its way.
    popup.At("accept").SetInteractable(false);
    popup.At("reject").SetInteractable(false);
    hasPendingOperation = true;
    const auto round = room_->GamePlay->CurrentRound;
    const std::string userId = roomOperations->userId();
    auto task = teamVote ? gameOperations->AcceptOrReject(round, userId, value)
                         : gameOperations->PassOrFail(round, userId, value);
    const char* successLog = teamVote ? "Accept reject updated" : "Pass fail updated";
    // Fixed at sending. If the vote went out at round 2 with skip count 0 and the snapshot shows
    // skip count 1 when the answer comes, StillAt is false and the newer prompt is not closed.
    const auto made = MoveHere(teamVote ? model::MoveKind::VoteTeam : model::MoveKind::VoteQuest);
    const char* errorLog = teamVote ? (value ? "Team vote error" : "Acept reject failed")
                                    : (value ? "yes pass fail failed" : "no pass fail falied");
    WhenDone<void>(
        std::move(task),
        [this, successLog, panel, flag, made](const Task<void>&) {
            RememberMade(made);
            Log().Log(successLog);
            // A late answer finds the table at a newer decision, whose prompt stays up.
            if (StillAt(made)) {
                Get(panel).SetFlag(flag, false);
                Get("TableMovement").SetFlag("IsQuestion", false);
            }
        },
        [this, errorLog, panel] {
            Log().LogError(errorLog);
            // After a failure nothing has been remembered as made, so the player can vote again,
            // either way.
            Get(panel).At("accept").SetInteractable(true);
            Get(panel).At("reject").SetInteractable(true);
        },
        {}, /*localMove=*/true);
}

void RealTimeGamePlayManager::yesVoteForTeamHandler() {
    SendVote("VoteForTeam", "IsTeamOkay", /*teamVote=*/true, true);
}
void RealTimeGamePlayManager::noVoteForTeamHandler() {
    SendVote("VoteForTeam", "IsTeamOkay", /*teamVote=*/true, false);
}
void RealTimeGamePlayManager::yesPassFailVoteHandler() {
    SendVote("PassFailVote", "IsPassFail", /*teamVote=*/false, true);
}
void RealTimeGamePlayManager::noPassFailVoteHandler() {
    SendVote("PassFailVote", "IsPassFail", /*teamVote=*/false, false);
}

// Needs both a guess made on this screen and a MerlinId in the snapshot, so a guess that has not
// reached the snapshot cannot be confirmed. The order of the tests matters: room_ and GamePlay are
// checked before they are read.
void RealTimeGamePlayManager::yesForMerlinHandler() {
    if (hasPendingOperation || !selectedMerlinId || !room_ || !room_->InGame || !room_->GamePlay ||
        !room_->GamePlay->MerlinId || room_->GamePlay->MerlinSelected ||
        Made(model::MoveKind::NameMerlin) || !IsAssassin(*room_, roomOperations->userId()) ||
        model::getGameRoundStatus(*room_) != model::GameRoundStatus::MERLIN_SELECT) {
        return;
    }
    Get("MerlinSelectConfirm/accept").SetInteractable(false);
    hasPendingOperation = true;
    WhenDone<void>(
        gameOperations->MerlinSelectConfirm(true),
        [this, made = MoveHere(model::MoveKind::NameMerlin)](const Task<void>&) {
            RememberMade(made);
            if (StillAt(made)) {
                Get("MerlinSelectConfirm").SetFlag("IsMerlinConfirm", false);
            }
        },
        [this] {
            Get("MerlinSelectConfirm/accept").SetInteractable(true);
            // Clears the flag in the held snapshot, because while it is set both this handler and
            // SeatsArePickable() refuse, and the Assassin could not try again. The room is tested
            // anew since it may have gone before the failure arrived.
            if (room_ && room_->GamePlay) {
                room_->GamePlay->MerlinSelected = false;
            }
        },
        {}, /*localMove=*/true);
}

}  // namespace valskarn::table
