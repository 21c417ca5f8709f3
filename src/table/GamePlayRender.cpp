// Drawing one snapshot: the lobby, a game's seats, reveal, board and skip track, the end of a
// game, and the screen's small panels (help, music, share).

#include <algorithm>
#include <chrono>

#include "app/PrefsStore.hpp"
#include "chat/panel/ChatHandler.hpp"
#include "model/Phase.hpp"
#include "model/Roles.hpp"
#include "model/Rules.hpp"
#include "table/ChatSides.hpp"
#include "table/RealTimeGamePlayManager.hpp"
#include "table/Story.hpp"

namespace valskarn::table {

namespace {

// Seconds between outClickHandler clearing the panel flags and setFalse deactivating the panels,
// so that their closing transitions have time to play.
constexpr double PanelHideDelay = 0.2;
// This is the span over which FadeTo's step grows from 0 to 1, not the time the eye sees: the step
// compounds on each frame, so most of the change comes in the first few seconds.
constexpr double EndFadeSeconds = 80;

// A steady clock never jumps when the wall clock is set, so differences between two readings are
// real elapsed time. The value means nothing on its own.
std::int64_t SteadyMicrosNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Draws nothing until a room with a player list exists. For a game, PlanGame runs to its end
// before RenderGame starts, so a snapshot it rejects by throwing leaves the screen as it was.
void RealTimeGamePlayManager::setInGameStates(bool isInGame) {
    if (!room_ || !room_->Players) {
        return;
    }
    if (isInGame) {
        RenderGame(PlanGame(*room_));
    } else {
        RenderLobby();
    }
}

// --- the lobby ---

void RealTimeGamePlayManager::RenderLobby() {
    const model::Room& room = *room_;
    const auto& players = *room.Players;
    const auto n = static_cast<std::int32_t>(players.size());
    const bool owner = roomOperations->isRoomOwner();
    madeMoves_.clear();  // the next game starts with none

    Get("playAgainButton").SetInteractable(true);
    // A fade still running from the last game would go on writing avatar tints each frame, over
    // those set below, so it is stopped and its handle dropped first.
    if (allFade) {
        StopRoutine(*allFade);
        allFade.reset();
    }
    Get("tableOptions").SetActive(true);
    Get("startedObjects").SetActive(false);
    // The board belongs to a game; the lobby shows the table alone.
    Get("RoundBoard").SetFlag("IsRoundFade", false);
    clearVictoryMessages();
    auto& start = Get("StartButton");
    // Off by default: the branches below turn the button on only when their conditions hold, so a
    // table with too few players needs no case of its own.
    start.SetInteractable(false);
    selectedPlayers.reset();
    board_.setSkipSprite(-1);
    board_.resetPassFailUI();
    hideAllConfirmBoxes();

    // Seats are looked up by position together with the table size, so both must come from the
    // same player list. A position without a seat is skipped.
    for (std::int32_t i = 0; i < n; ++i) {
        if (Seat* seat = seats_.SeatAtIndex(i, n)) {
            if (players[static_cast<std::size_t>(i)].IsReady) {
                seat->Root->SetTint(Tints::White);
                seat->Avatar->SetTint(Tints::Clear);
            } else {
                seat->Root->SetTint(Tints::Dark);
            }
        }
    }
    seats_.RemoveBadShow();
    seats_.ForEach([](Seat& seat) { TintText(*seat.Name, Tints::White); });
    // Hands the chat a lookup built from no reveals, in place of the one the last game's render
    // gave it.
    ShowSidesInChat({});

    auto& status = Get("tableOptions/Text");
    const std::string userId = roomOperations->userId();
    if (owner) {
        // Starting takes at least five players, all of them ready except the owner, whose own flag
        // is ignored. With six seated and one other not ready, the button stays off and the status
        // says so.
        if (n > 4) {
            status.SetText("");
            const auto notReady = std::find_if(players.begin(), players.end(), [&](const auto& p) {
                return !p.IsReady && p.UserId != userId;
            });
            if (notReady != players.end()) {
                status.SetText(app::Localised(lang_, texts::NotReady));
            } else {
                start.SetInteractable(true);
            }
        } else {
            status.SetText(app::Localised(lang_, texts::Waiting));
        }
        // The status text was set afresh on each path above, so this line is put in front of it
        // once per render and does not pile up. RenderGame clears the flag.
        if (becameOwner_) {
            // Told until the game starts: the start button is theirs now.
            const std::string line = status.Text();
            status.SetText(app::Localised(lang_, texts::NowOwner) +
                           (line.empty() ? "" : "\n" + line));
        }
        seats_.ForEach([](Seat& seat) { seat.Root->SetInteractable(true); });
        RenderPracticeBots(n);
    } else {
        auto& label = Get("readyText");
        label.SetText(app::Localised(lang_, texts::Ready));
        // For players who are not the owner the same button is enabled regardless of who is ready,
        // and the label follows their own flag in the snapshot: Cancel when ready, Ready when not.
        // Below five players the button stays off and isReady keeps its earlier value.
        if (n > 4) {
            status.SetText("");
            start.SetInteractable(true);
            for (const auto& player : players) {
                if (player.UserId == userId) {
                    isReady = player.IsReady;
                }
            }
            label.SetText(app::Localised(lang_, isReady ? texts::Cancel : texts::Ready));
        } else {
            status.SetText(app::Localised(lang_, texts::Waiting));
        }
        seats_.ForEach([](Seat& seat) { seat.Root->SetInteractable(false); });
    }
    EndOfRender();
}

// Called for the room owner only. The chooser's value is an offset from MinPlayersPerGame, not a
// number of seats: value 2 stands for a table of the minimum plus two.
void RealTimeGamePlayManager::RenderPracticeBots(std::int32_t seated) {
    auto& panel = Get("practiceBots");
    panel.SetActive(practiceBots_ != nullptr);
    if (!practiceBots_) {
        return;
    }
    auto& size = Get("botTableSize");
    // The chooser never offers fewer seats than are taken.
    const auto least = std::max(seated, model::MinPlayersPerGame) - model::MinPlayersPerGame;
    // Raised without notifying, so that a correction made while drawing is not handled as a choice
    // by the user.
    if (size.Value() < least) {
        size.SetValueWithoutNotify(least);
    }
    // Bots can be added while the chosen size exceeds the seats taken. With the chooser at 0 and
    // the minimum already seated, the button is off.
    Get("fillBotsButton").SetInteractable(seated < model::MinPlayersPerGame + size.Value());
}

// Logs the milliseconds since swStart_ was last set, then moves that mark to now. Both the lobby
// and the game render end here.
void RealTimeGamePlayManager::EndOfRender() {
    const double elapsedMs = static_cast<double>(SteadyMicrosNow() - swStart_) / 1000.0;
    Log().LogFormat("Time elapsed: {0}", elapsedMs);
    swStart_ = SteadyMicrosNow();
}

// --- a game ---

RealTimeGamePlayManager::GamePlan RealTimeGamePlayManager::PlanGame(const model::Room& room) {
    if (!room.GamePlay) {
        throw model::RoomStateError("The room is in a game without its game state");
    }
    GamePlan plan;
    plan.Status = model::getGameRoundStatus(room);
    // Every round is painted on the board, so every round must be there.
    for (std::int32_t round = 1; round <= 5; ++round) {
        // The returned round is dropped; the call is made for its check alone.
        model::GetRound(room, round);
    }
    const std::string userId = roomOperations->userId();
    const auto local = model::CharacterOfUser(room, userId);
    if (!local) {
        throw model::RoomStateError("The local player has no role in this game");
    }
    plan.LocalRole = local->Character;
    plan.HoldsCrown = local->IsTurn;
    plan.Reveals = model::RevealFor(room, userId);
    // One seat is pushed per character, in the order of Characters, and never null. RenderGame
    // relies on this when it uses a single index for characters, reveals and seats.
    for (const auto& entry : room.GamePlay->Characters) {
        Seat* seat = seats_.SeatOfUser(room, entry.UserId);
        if (seat == nullptr) {
            throw model::RoomStateError("The player " + entry.UserId + " has no seat");
        }
        plan.SeatsOfCharacters.push_back(seat);
    }
    return plan;
}

// Redraws the whole game from a plan made for the current room_. Order matters: seat records are
// filled and clicks withdrawn before RenderPhase, which reads the records and gives clicks back
// where the local player may choose a seat.
void RealTimeGamePlayManager::RenderGame(const GamePlan& plan) {
    const model::Room& room = *room_;
    const auto n = static_cast<std::int32_t>(room.Players->size());
    becameOwner_ = false;
    Get("tableOptions").SetActive(false);
    Get("startedObjects").SetActive(true);
    Get("RoundBoard").SetFlag("IsRoundFade", true);

    auto prefs = app::PrefsStore::Instance(Device());
    // Trouble with the preferences is logged and the render goes on. The help opens before the
    // flag is written, so a failed save does not keep a new player from seeing it.
    try {
        if (prefs->GetInt(app::PrefKeys::NewUser, 0) == 0) {
            helpHandler();
            prefs->SetInt(app::PrefKeys::NewUser, 1);
            prefs->Save();
        }
        newUser = false;
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not read the first-game flag: ") + e.what());
    }

    board_.questMap(n);
    // Each render starts with the seats closed to clicks. RenderPhase reopens them for the crown
    // holder picking a team or the Assassin naming a target, unless a seat move is still in
    // flight.
    SetSeatsClickable(false);
    const auto& characters = room.GamePlay->Characters;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        // RenderMerlinSelect finds the marked seat through this record, so it must be up to date
        // before the phase is drawn.
        auto& record = plan.SeatsOfCharacters[i]->CharacterPlayerMapScript;
        record.UserId = characters[i].UserId;
        record.Character = characters[i].Character;
        record.IsTurn = characters[i].IsTurn;
    }

    RenderPhase(plan);
    ShowTurnHint(plan);

    // Reveals are matched to seats by position, so they must be in the order of Characters and no
    // longer than that list.
    for (std::size_t i = 0; i < plan.Reveals.size(); ++i) {
        seats_.RevealPass(*plan.SeatsOfCharacters[i], plan.Reveals[i]);
    }
    ShowSidesInChat(plan.Reveals);
    seats_.ForEach([](Seat& seat) { seat.Kick->SetActive(false); });
    board_.setSkipSprite(model::GetRound(room, room.GamePlay->CurrentRound).SkipCount);
    board_.setPassFailUI(room, Log());
    EndOfRender();
}

void RealTimeGamePlayManager::ShowSidesInChat(const std::vector<model::SeatReveal>& reveals) {
    if (chatPanel_ != nullptr) {
        chatPanel_->showSides(SideLookup(SidesShown(reveals)));
    }
}

void RealTimeGamePlayManager::RenderPhase(const GamePlan& plan) {
    using model::GameRoundStatus;
    switch (plan.Status) {
        case GameRoundStatus::TEAM_SELCTION:
            RenderTeamSelection(plan);
            break;
        case GameRoundStatus::TEAM_SELECT_FINISHED:
            RenderTeamVote(plan);
            break;
        case GameRoundStatus::TEAM_SELECT_VOTE_FINISHED:
            RenderVoteFinished(plan);
            break;
        case GameRoundStatus::ROUND_FINISHED:
            // Dropping the local picks here lets the next team selection fill its list from the
            // new round's document.
            selectedPlayers.reset();
            selectedMerlinId.reset();
            hideAllConfirmBoxes();
            break;
        case GameRoundStatus::MERLIN_SELECT:
            RenderMerlinSelect(plan);
            break;
        case GameRoundStatus::GOOD_TEAM_WINS:
        case GameRoundStatus::BAD_TEAM_WINS:
            RenderGameOver(plan);
            break;
        default:
            break;
    }
}

// All marks are cleared first, so someone dropped from the team loses theirs. A round without a
// team leaves no one marked, and a member without a seat is passed over.
void RealTimeGamePlayManager::ShowTeam(const model::GameRound& round) {
    seats_.ForEach([](Seat& seat) { seat.Selected->SetActive(false); });
    for (const auto& userId : round.SelectedPlayers.value_or(std::vector<std::string>{})) {
        if (Seat* seat = seats_.SeatOfUser(*room_, userId)) {
            seat->Selected->SetActive(true);
        }
    }
}

void RealTimeGamePlayManager::DimAllSeats() {
    seats_.ForEach([](Seat& seat) {
        seat.Root->SetTint(Tints::Dark);
        seat.Avatar->SetTint(Tints::Grey);
    });
}

// Shows the popup even while an earlier operation is pending, but with both buttons off. The panel
// and flag are then remembered so that EnableWaitingPopup can turn the buttons on.
void RealTimeGamePlayManager::OpenVotePopup(const char* panel, const char* flag) {
    auto& popup = Get(panel);
    popup.At("accept").SetInteractable(!hasPendingOperation);
    popup.At("reject").SetInteractable(!hasPendingOperation);
    popup.SetFlag(flag, true);
    // TableMovement has one IsQuestion flag shared by the team bar and the popups, so code that
    // closes one of them has to clear this as well.
    Get("TableMovement").SetFlag("IsQuestion", true);
    if (hasPendingOperation) {
        waitingPopup_ = WaitingPopup{panel, flag};
    }
}

void RealTimeGamePlayManager::EnableWaitingPopup() {
    // Taking the value also empties the field, so a remembered popup is enabled at most once.
    const auto waiting = std::exchange(waitingPopup_, std::nullopt);
    if (!waiting) {
        return;
    }
    auto& popup = Get(waiting->Panel);
    // A later render may have closed the popup while the operation was pending; its buttons are
    // then left alone.
    if (popup.Flag(waiting->Flag)) {
        popup.At("accept").SetInteractable(true);
        popup.At("reject").SetInteractable(true);
    }
}

void RealTimeGamePlayManager::RenderTeamSelection(const GamePlan& plan) {
    const model::Room& room = *room_;
    const auto& round = model::GetRound(room, room.GamePlay->CurrentRound);
    const auto n = static_cast<std::int32_t>(room.Players->size());
    const auto teamSize = getMaxPlayerRound(n, room.GamePlay->CurrentRound);
    selectedMerlinId.reset();
    Log().Log("Selecting phase");
    Get("VoteForTeam").SetFlag("IsTeamOkay", false);
    Get("PassFailVote").SetFlag("IsPassFail", false);
    Get("MerlinSelectConfirm").SetFlag("IsMerlinConfirm", false);

    // A missing list or any other size counts as incomplete. If the round needs three and the
    // document holds two, the tick stays off.
    const bool teamInDocument =
        round.SelectedPlayers && std::ssize(*round.SelectedPlayers) == teamSize;
    // A team already confirmed is not picked again, whatever an older snapshot shows.
    if (plan.HoldsCrown && !Made(model::MoveKind::PickTeam)) {
        // The server confirms a team only at its exact size: the tick waits for the document.
        Get("SelectTeam/buttonTick").SetInteractable(teamInDocument && !hasPendingOperation);
        Get("SelectTeam/buttonCross").SetInteractable(!hasPendingOperation);
        // While an earlier seat move is in flight the seats stay as RenderGame left them, so a
        // second pick cannot overtake the first.
        if (!seatMoveInFlight_) {
            seats_.ForEach([](Seat& seat) { seat.Root->SetInteractable(true); });
        }
        // The bar is opened only for a full team. If the team becomes short again, a bar already
        // open stays up with its tick disabled.
        if (teamInDocument) {
            Get("SelectTeam").SetFlag("IsQuestion", true);
            Get("TableMovement").SetFlag("IsQuestion", true);
        }
    } else {
        // A crown that moved on takes the last holder's bar with it.
        Get("SelectTeam").SetFlag("IsQuestion", false);
        Get("TableMovement").SetFlag("IsQuestion", false);
    }

    seats_.ForEach([](Seat& seat) { seat.Selected->SetActive(false); });
    DimAllSeats();
    if (round.SelectedPlayers) {
        // The document fills the local list only when there is none, as after a lobby or a
        // finished round. A list already being edited is kept, so an older snapshot cannot undo
        // local picks, though the marks on the seats still follow the document.
        const bool rebuilt = !selectedPlayers.has_value();
        if (rebuilt) {
            selectedPlayers.emplace();
        }
        for (const auto& userId : *round.SelectedPlayers) {
            if (Seat* seat = seats_.SeatOfUser(room, userId)) {
                seat->Selected->SetActive(true);
                seat->Root->SetTint(Tints::White);
            }
            if (rebuilt) {
                selectedPlayers->push_back(userId);
            }
        }
    }
}

void RealTimeGamePlayManager::RenderTeamVote(const GamePlan& plan) {
    const model::Room& room = *room_;
    const auto& round = model::GetRound(room, room.GamePlay->CurrentRound);
    Log().Log("Voting phase");
    selectedPlayers.reset();
    selectedMerlinId.reset();
    Get("SelectTeam").SetFlag("IsQuestion", false);
    ShowTeam(round);
    DimAllSeats();
    // The local record counts as a vote before the document shows it; otherwise a snapshot taken
    // before the vote arrived would open the popup again.
    bool voted = Made(model::MoveKind::VoteTeam);
    if (round.AcceptOrReject) {
        // The players who have voted light up.
        for (const auto& element : *round.AcceptOrReject) {
            // Each element maps user ids to votes. Only the ids are read here, so the seats show
            // who has voted, not how.
            for (const auto& vote : element) {
                if (Seat* seat = seats_.SeatOfUser(room, vote.first)) {
                    seat->Root->SetTint(Tints::White);
                    seat->Avatar->SetTint(Tints::White);
                }
            }
        }
        voted = voted || std::any_of(round.AcceptOrReject->begin(), round.AcceptOrReject->end(),
                                     [&](const auto& element) {
                                         return element.contains(roomOperations->userId());
                                     });
    }
    // The crown holder's accept came with the confirmation.
    if (voted || (round.AcceptOrReject && plan.HoldsCrown)) {
        Get("VoteForTeam").SetFlag("IsTeamOkay", false);
        // While the crown holder's operation is pending the table stays in its question position;
        // a later render with nothing pending clears it.
        if (!plan.HoldsCrown || !hasPendingOperation) {
            Get("TableMovement").SetFlag("IsQuestion", false);
        }
        return;
    }
    // Reached when no votes are in the document yet. The holder is not asked, for the same reason
    // as above, so the popup below opens only for other players who have not voted.
    if (plan.HoldsCrown) {
        return;
    }
    OpenVotePopup("VoteForTeam", "IsTeamOkay");
}

void RealTimeGamePlayManager::RenderVoteFinished(const GamePlan&) {
    const model::Room& room = *room_;
    const auto& round = model::GetRound(room, room.GamePlay->CurrentRound);
    const auto n = static_cast<std::int32_t>(room.Players->size());
    Get("VoteForTeam").SetFlag("IsTeamOkay", false);
    Get("SelectTeam").SetFlag("IsQuestion", false);
    Log().Log("Pass fail phase");
    selectedPlayers.reset();
    selectedMerlinId.reset();
    ShowTeam(round);
    seats_.ForEach([](Seat& seat) { seat.Root->SetTint(Tints::White); });

    const auto rejects = model::CountVotes(round.AcceptOrReject).Against;
    // A tie rejects the team: with six players, three against gives 3 >= 3. With seven, three
    // against gives 3 >= 4, which is false, and the quest goes ahead. Anyone not counted as
    // against weighs as an accept.
    if (rejects >= n - rejects) {
        Get("PassFailVote").SetFlag("IsPassFail", false);
        Get("TableMovement").SetFlag("IsQuestion", false);
        return;
    }
    const std::string userId = roomOperations->userId();
    const auto& team = round.SelectedPlayers.value_or(std::vector<std::string>{});
    // Only members of the team vote on the quest; the others have the popup closed and the table
    // moved back.
    if (std::find(team.begin(), team.end(), userId) == team.end()) {
        Get("PassFailVote").SetFlag("IsPassFail", false);
        Get("TableMovement").SetFlag("IsQuestion", false);
        return;
    }
    // Stays -1 when the document holds no quest vote from the local player. Apart from the log,
    // only its sign matters.
    std::int32_t votedIndex = -1;
    if (round.PassFail) {
        for (std::size_t i = 0; i < round.PassFail->size(); ++i) {
            if ((*round.PassFail)[i].contains(userId)) {
                votedIndex = static_cast<std::int32_t>(i);
                break;
            }
        }
    }
    Log().LogFormat("isVotedIndex {0}", votedIndex);
    if (votedIndex < 0 && !Made(model::MoveKind::VoteQuest)) {
        OpenVotePopup("PassFailVote", "IsPassFail");
    } else {
        Get("PassFailVote").SetFlag("IsPassFail", false);
        Get("TableMovement").SetFlag("IsQuestion", false);
    }
}

// Only the Assassin gets the confirm box and clickable seats. The named seat is marked on every
// player's screen once the document carries a MerlinId.
void RealTimeGamePlayManager::RenderMerlinSelect(const GamePlan& plan) {
    const model::Room& room = *room_;
    seats_.badFrameShow();
    seats_.ForEach([](Seat& seat) {
        seat.Selected->SetActive(false);
        seat.Crown->SetActive(false);
    });
    if (plan.LocalRole == static_cast<std::int32_t>(model::GameCharacter::Assassin)) {
        auto& confirm = Get("MerlinSelectConfirm");
        // Naming a target cannot be declined, so the second button stays off throughout this
        // phase.
        confirm.At("reject").SetInteractable(false);
        Get("PassFailVote").SetFlag("IsPassFail", false);
        Get("VoteForTeam").SetFlag("IsTeamOkay", false);
        Get("SelectTeam").SetFlag("IsQuestion", false);
        confirm.SetFlag("IsMerlinConfirm", true);
        Get("TableMovement").SetFlag("IsQuestion", true);
        const bool confirmed = room.GamePlay->MerlinSelected || Made(model::MoveKind::NameMerlin);
        // Accepting needs both a local pick and a MerlinId in the document. With a local pick the
        // document does not show yet, neither branch runs and the button keeps its state until a
        // later snapshot.
        if (selectedMerlinId && room.GamePlay->MerlinId && !confirmed) {
            confirm.At("accept").SetInteractable(!hasPendingOperation);
        } else if (!selectedMerlinId || confirmed) {
            confirm.At("accept").SetInteractable(false);
        }
        if (!seatMoveInFlight_ && !confirmed) {
            seats_.ForEach([](Seat& seat) { seat.Root->SetInteractable(true); });
        }
    } else {
        hideAllConfirmBoxes();
    }
    if (const auto& merlinId = room.GamePlay->MerlinId) {
        // Each seat is set on or off, so a changed choice moves the mark instead of leaving two.
        // Without a MerlinId the marks are not touched.
        seats_.ForEach([&](Seat& seat) {
            seat.MerlinSelected->SetActive(seat.CharacterPlayerMapScript.UserId == *merlinId);
        });
    }
}

void RealTimeGamePlayManager::RenderGameOver(const GamePlan& plan) {
    // RenderGame has just switched startedObjects on; CharactersFade switches it off again, so
    // this must run after that step.
    hideAllConfirmBoxes();
    CharactersFade();
    const bool good = model::IsGood(plan.LocalRole);
    const bool goodWon = plan.Status == model::GameRoundStatus::GOOD_TEAM_WINS;
    // Equal flags mean the local player won. If evil wins and the player is evil, both are false,
    // so BadWon shows; a good player sees GoodLost. The panel is named after the viewer's side,
    // not the winner's.
    if (goodWon == good) {
        good ? goodWonAnimationHandler() : badWonAnimationHandler();
        Log().Log("Show won");
    } else {
        good ? goodLostAnimationHandler() : badLostAnimationHandler();
        Log().Log("Show lost");
    }
    if (roomOperations->isRoomOwner()) {
        Get("playAgainButton").SetActive(true);
    }
}

namespace {

// `text` with {0}, {1}, {2} replaced by `args` in order.
std::string Fill(std::string text, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string mark = "{" + std::to_string(i) + "}";
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
            text.replace(at, mark.size(), args[i]);
        }
    }
    return text;
}

}  // namespace

// Bot names carry a leading mark that is cut off for display. An id not in the player list gives
// an empty string.
std::string RealTimeGamePlayManager::ShownName(const std::string& userId) const {
    for (const auto& player : room_->Players.value_or(std::vector<model::Player>{})) {
        if (player.UserId == userId) {
            return model::IsBotName(player.Name) ? player.Name.substr(model::BotNameMark.size())
                                                 : player.Name;
        }
    }
    return "";
}

void RealTimeGamePlayManager::ShowTurnHint(const GamePlan& plan) {
    using model::GameRoundStatus;
    const model::Room& room = *room_;
    const auto roundNumber = room.GamePlay->CurrentRound;
    const auto round = std::to_string(roundNumber);
    const auto teamSize = std::to_string(
        getMaxPlayerRound(static_cast<std::int32_t>(room.Players->size()), roundNumber));
    const auto crown = model::CrownHolder(room);
    const std::string leader = crown ? ShownName(crown->UserId) : "";
    // The due moves choose between the "yours" and "wait" texts for both votes, so the hint
    // follows the rules of the model rather than which popup is open.
    const auto due = model::DueMoves(room, roomOperations->userId());
    const auto isDue = [&](model::MoveKind move) {
        return std::find(due.begin(), due.end(), move) != due.end();
    };
    std::string hint;
    switch (plan.Status) {
        case GameRoundStatus::TEAM_SELCTION:
            // The two texts number their marks differently: {0} is the team size when the player
            // picks, but the leader's name when someone else does. The argument lists must keep to
            // that order.
            hint =
                plan.HoldsCrown
                    ? Fill(app::Localised(lang_, texts::HintPickYours), {teamSize, round})
                    : Fill(app::Localised(lang_, texts::HintPickOther), {leader, teamSize, round});
            break;
        case GameRoundStatus::TEAM_SELECT_FINISHED:
            hint =
                Fill(app::Localised(lang_, isDue(model::MoveKind::VoteTeam) ? texts::HintVoteYours
                                                                            : texts::HintVoteWait),
                     {leader});
            break;
        case GameRoundStatus::TEAM_SELECT_VOTE_FINISHED:
            hint = model::IsTeamRejected(room)
                       ? app::Localised(lang_, texts::HintRejected)
                       : Fill(app::Localised(lang_, isDue(model::MoveKind::VoteQuest)
                                                        ? texts::HintQuestYours
                                                        : texts::HintQuestWait),
                              {round});
            break;
        case GameRoundStatus::ROUND_FINISHED:
            // The hold between battles says how the last one went.
            hint = story::BattleOutcome(room, roundNumber, lang_);
            if (hint.empty()) {
                hint = Fill(app::Localised(lang_, texts::HintBattleOver), {round});
            }
            break;
        case GameRoundStatus::MERLIN_SELECT:
            hint = app::Localised(
                lang_, plan.LocalRole == static_cast<std::int32_t>(model::GameCharacter::Assassin)
                           ? texts::HintHuntYours
                           : texts::HintHuntWait);
            break;
        default:
            break;
    }
    // Written even when empty, so a status without a hint, such as a finished game, clears the
    // previous one.
    Get("turnText").SetText(hint);
}

// Clears the flags of all four boxes and the shared table flag, and leaves the panels' active
// state alone. Any new box that uses TableMovement should be added here.
void RealTimeGamePlayManager::hideAllConfirmBoxes() {
    Get("PassFailVote").SetFlag("IsPassFail", false);
    Get("VoteForTeam").SetFlag("IsTeamOkay", false);
    Get("MerlinSelectConfirm").SetFlag("IsMerlinConfirm", false);
    Get("SelectTeam").SetFlag("IsQuestion", false);
    Get("TableMovement").SetFlag("IsQuestion", false);
}

// --- the end of a game ---

void RealTimeGamePlayManager::CharactersFade() {
    for (const auto& entry : room_->GamePlay->Characters) {
        Seat* seat = seats_.SeatOfUser(*room_, entry.UserId);
        if (seat == nullptr) {
            continue;
        }
        // The candidates shared one combined picture until now: each shows its own.
        const model::RoleRow* row = model::RowOf(entry.Character);
        if (row != nullptr && row->Candidate) {
            seat->Avatar->SetPicture(std::string(row->Picture));
        }
    }
    fadeStartedObjects();
    // Two fades at once would both write the same avatars, so the old one is stopped. The new
    // handle is kept for RenderLobby to stop later.
    if (allFade) {
        StopRoutine(*allFade);
    }
    allFade = StartRoutine(FadeTo(1, EndFadeSeconds));
}

// Brings all avatars towards alpha aValue, one step per frame. aTime is a divisor and must be
// above zero. Being a coroutine, it leaves other renders free to run between frames, so it reads
// the shown tint again every time.
engine::Routine RealTimeGamePlayManager::FadeTo(double aValue, double aTime) {
    // Alphas are kept unrounded between frames: a step smaller than one level still counts.
    std::array<double, SeatCount> alpha{};
    for (std::size_t i = 0; i < SeatCount; ++i) {
        alpha[i] = seats_.players()[i].Avatar->Tint().a / 255.0;
    }
    for (double t = 0; t < 1;) {
        // The step is a share of what is left, and it grows with t. At 60 frames a second and 80
        // seconds it rises by about 0.0002 per frame, yet after 100 frames, under two seconds,
        // some 64% of the distance is covered.
        const double step = std::clamp(t, 0.0, 1.0);
        for (std::size_t i = 0; i < SeatCount; ++i) {
            engine::Element& avatar = *seats_.players()[i].Avatar;
            const double shown = avatar.Tint().a / 255.0;
            // A render in between reset the avatar: start again from what it shows.
            if (std::abs(shown - alpha[i]) > 1.0 / 255.0) {
                alpha[i] = shown;
            }
            alpha[i] += (aValue - alpha[i]) * step;
            // Red, green and blue are set to full, so the grey or dark tint of an earlier phase is
            // gone from the first frame of the fade.
            avatar.SetTint(engine::Color{255, 255, 255,
                                         static_cast<std::uint8_t>(std::lround(alpha[i] * 255))});
        }
        co_await engine::NextFrame();
        t += DeltaTime() / aTime;
    }
}

void RealTimeGamePlayManager::goodWonAnimationHandler() {
    Get("GoodWon").SetActive(true);
    Get("GoodWon").SetFlag("IsGoodWon", true);
}
void RealTimeGamePlayManager::goodLostAnimationHandler() {
    Get("GoodLost").SetActive(true);
    Get("GoodLost").SetFlag("IsGoodLost", true);
}
void RealTimeGamePlayManager::badWonAnimationHandler() {
    Get("BadWon").SetActive(true);
    Get("BadWon").SetFlag("IsBadWon", true);
}
void RealTimeGamePlayManager::badLostAnimationHandler() {
    Get("BadLost").SetActive(true);
    Get("BadLost").SetFlag("IsBadLost", true);
}
// Switches off all four panels, since the lobby does not track which one the last game showed.
void RealTimeGamePlayManager::clearVictoryMessages() {
    for (const char* panel : {"GoodWon", "GoodLost", "BadWon", "BadLost"}) {
        Get(panel).SetActive(false);
    }
}
void RealTimeGamePlayManager::fadeStartedObjects() {
    Get("startedObjects").SetActive(false);
}

// --- help panel ---

void RealTimeGamePlayManager::helpHandler() {
    if (room_) {
        const auto n = room_->Players ? static_cast<std::int32_t>(room_->Players->size()) : 0;
        CharacterShowLayout(room_->InGame, n);
    }
    Get("overlayRectangle").SetActive(true);
    auto& panel = Get("characterReveal");
    panel.SetActive(true);
    panel.SetFlag("IsReveal", true);
    Get("opacityRectangle").SetFlag("IsOpacityRectFade", true);
}

// Shows the role cards dealt at this table size and hides the rest. Outside a game, or with a
// count out of range, it returns early and leaves the cards as they are.
void RealTimeGamePlayManager::CharacterShowLayout(bool isInGame, std::int32_t number) {
    if (!isInGame || number < 1 || number > model::MAX_PLAYER_COUNT_PER_ROOM) {
        return;
    }
    // A table left smaller than a game shows the cards of the smallest one.
    const auto dealtAt = std::max(number, model::MinPlayersPerGame);
    for (const auto& row : model::Roster()) {
        Get(row.Card).SetActive(row.DealtAt.Contains(dealtAt));
    }
}

void RealTimeGamePlayManager::rightHandler() {
    Get("Page01").SetFlag("IsFade", true);
    Get("Page02").SetActive(true);
    Get("Page02").SetFlag("IsFadeP2", true);
    Get("pageDots").SetText("○●");
}

// Page02 stays active and only its flag is cleared, so it can fade out instead of vanishing at
// once.
void RealTimeGamePlayManager::leftHandler() {
    Get("Page02").SetFlag("IsFadeP2", false);
    Get("Page01").SetFlag("IsFade", false);
    Get("pageDots").SetText("●○");
}

// Closes in two stages: the flags start the transitions now, and setFalse deactivates the panels
// after the delay. Deactivating them here would cut the transitions off.
void RealTimeGamePlayManager::outClickHandler() {
    auto& confirm = Get("exitRestartPopUp");
    if (confirm.ActiveSelf()) {
        confirm.SetFlag("IsRestartFade", false);
    }
    auto& dimmer = Get("opacityRectangle");
    if (dimmer.ActiveSelf()) {
        dimmer.SetFlag("IsOpacityRectFade", false);
    }
    auto& panel = Get("characterReveal");
    if (panel.ActiveSelf()) {
        panel.SetFlag("IsReveal", false);
    }
    Invoke([this] { setFalse(); }, PanelHideDelay);
}

void RealTimeGamePlayManager::setFalse() {
    Get("characterReveal").SetActive(false);
    // Looked up with Find and tested, since this element may be absent; the others are fetched
    // with Get.
    if (auto* exitRestart = Find("ExitRestart")) {
        exitRestart->SetActive(false);
    }
    Get("overlayRectangle").SetActive(false);
    Get("pageDots").SetText("●○");
}

// --- music and sharing ---

void RealTimeGamePlayManager::SetMusicState(bool on) {
    music_ = on;
    Get("audioSource").SetActive(on);
    Get("musicOnImage").SetActive(on);
    Get("musicOffImage").SetActive(!on);
}

void RealTimeGamePlayManager::MusicHandler() {
    SetMusicState(!music_);
    auto prefs = app::PrefsStore::Instance(Device());
    // The stored value is inverted: turning the music off writes 1 and turning it on writes 0.
    prefs->SetInt(app::PrefKeys::MusicOff, music_ ? 0 : 1);
    // If saving fails, the switch still holds for the running session; only the stored setting is
    // affected.
    try {
        prefs->Save();
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not save the music setting: ") + e.what());
    }
}

void RealTimeGamePlayManager::ShareGameId() {
    StartRoutine(ShareWhenFrameEnds());
}

// Sharing starts once the current frame has been drawn. The callback ignores the result, so its
// cleanup is the same whether or not the user shared.
engine::Routine RealTimeGamePlayManager::ShareWhenFrameEnds() {
    co_await engine::WaitForEndOfFrame();
    ContinueOnMainThread(Services().Share("Valskarn - Room ID", roomIdString),
                         [this](Task<engine::ShareResult>) {
                             // This stops all routines of this object, including the end fade and
                             // both waiters. Their handles are dropped with them so that later
                             // code does not take a stopped routine for a running one.
                             StopAllRoutines();
                             allFade.reset();
                             startWaiter_.reset();
                             restartWaiter_.reset();
                         });
}

}  // namespace valskarn::table
