// The table's story: the moment of each event over the table, the role card at the deal, the
// votes shown on the seats, the reason of the ending and the roles' names at the reveal, and the
// history panel with its shared timeline.

#include <algorithm>

#include "model/FieldPaths.hpp"
#include "model/Phase.hpp"
#include "model/Rules.hpp"
#include "table/Moments.hpp"
#include "table/RealTimeGamePlayManager.hpp"
#include "table/Story.hpp"
#include "table/StoryTexts.hpp"

namespace valskarn::table {

namespace {

// Pass and Fail colour votes and battles alike in the moments, the history and the timeline. The
// two accents stand for the sides on the role card and in the ending; EvilAccent also marks the
// hunt's title and the timeline's roles that are not good.
constexpr engine::Color Gold{236, 220, 180, 255};
constexpr engine::Color Pass{120, 196, 120, 255};
constexpr engine::Color Fail{214, 64, 64, 255};
constexpr engine::Color GoodAccent{94, 160, 220, 255};
constexpr engine::Color EvilAccent{246, 29, 29, 255};
constexpr engine::Color White{255, 255, 255, 255};

// Stands in shownMoment_ for the role card, which is told apart by its kind and not by an event
// key. It must differ from each event's Key() and from the empty string, which means that no
// moment is shown.
constexpr const char* RoleCardKey = "role card";

// UNDEFINED counts as not over, so a state the rules cannot read brings up no ending.
bool IsOver(model::GameRoundStatus status) {
    return status == model::GameRoundStatus::GOOD_TEAM_WINS ||
           status == model::GameRoundStatus::BAD_TEAM_WINS;
}

// Folds a missing room, a room out of game and one without GamePlay into NOT_STARTED, and a state
// the rules throw on into UNDEFINED, so callers compare one value and catch nothing. The two are
// not alike: TellStory forgets the whole story on NOT_STARTED, but keeps its told events on
// UNDEFINED.
model::GameRoundStatus StatusOf(const std::optional<model::Room>& room) {
    if (!room || !room->InGame || !room->GamePlay) {
        return model::GameRoundStatus::NOT_STARTED;
    }
    try {
        return model::getGameRoundStatus(*room);
    } catch (const model::RoomStateError&) {
        return model::GameRoundStatus::UNDEFINED;
    }
}

// The first crown holder has not begun to pick: the roles have only just been dealt.
bool JustDealt(const model::Room& room) {
    // GamePlay is read unchecked here, so the caller must have ruled out NOT_STARTED first, as
    // TellStory does.
    if (room.GamePlay->CurrentRound != 1) {
        return false;
    }
    // A first round that is not in the map counts as not just dealt, and the role card then stays
    // away.
    const auto found = room.GamePlay->GameRounds.find(model::paths::RoundKey(1));
    if (found == room.GamePlay->GameRounds.end()) {
        return false;
    }
    const auto& round = found->second;
    // SelectedPlayers may be absent or empty, and both mean that nobody is picked yet. A skip or a
    // single picked player is enough to make the card come too late.
    return round.SkipCount == 0 && (!round.SelectedPlayers || round.SelectedPlayers->empty());
}

}  // namespace

// The dimmer and both close buttons share CloseHistory, which hides either panel, so no handler
// needs to know which one is open.
void RealTimeGamePlayManager::BindStoryButtons() {
    Get("MomentPanel").AddOnClick([this] { DismissMoment(); });
    Get("RoleCard").AddOnClick([this] { DismissMoment(); });
    Get("historyButton").AddOnClick([this] { OpenHistory(); });
    Get("storyButton").AddOnClick([this] { OpenTimeline(); });
    Get("historyDimmer").AddOnClick([this] { CloseHistory(); });
    for (const char* panel : {"historyPanel", "timelinePanel"}) {
        Get(std::string(panel) + "/ButtonClose").AddOnClick([this] { CloseHistory(); });
        Get(std::string(panel) + "/ShareStory").AddOnClick([this] { ShareStory(); });
    }
}

// Holds the room's events against the keys in toldEvents_, queues a moment for each new one and
// lets UpdateStory bring the queue to the screen. Running it again on the same room queues nothing
// twice. Past the NOT_STARTED branch, room_ and its GamePlay are known to be set, and Players is
// taken to be set as well.
void RealTimeGamePlayManager::TellStory() {
    const auto status = StatusOf(room_);
    Get("roleNames").SetActive(IsOver(status));
    Get("storyButton").SetActive(IsOver(status));
    if (status == model::GameRoundStatus::NOT_STARTED) {
        // The next game tells its own story from its deal.
        moments_->Clear();
        toldEvents_.clear();
        storyStarted_ = false;
        ClearVoteMarks();
        UpdateStory();
        return;
    }
    const auto events = story::EventsOf(*room_);
    const auto players = static_cast<std::int32_t>(room_->Players->size());
    if (!storyStarted_) {
        storyStarted_ = true;
        // A table opened on a game under way leaves what went before to the history; a game
        // that has only just been dealt starts with the player's card.
        for (const auto& event : events) {
            // Marked as told without being shown, so the later calls pass over them.
            toldEvents_.insert(event.Key());
        }
        // An empty event list is not enough for the card: JustDealt also turns away a table where
        // the first team is already being picked.
        if (events.empty() && JustDealt(*room_)) {
            moments_->Push(RoleCardMoment());
        }
    } else {
        for (const auto& event : events) {
            // The ending has its banner, which the moments before it leave in view once told.
            if (toldEvents_.insert(event.Key()).second && event.Kind != story::EventKind::Ending) {
                // The key is inserted before the kind is tested, so the ending is recorded as told
                // although it is not queued. For a key that is already there, insert gives false
                // and the event is skipped.
                moments_->Push(MomentFor(event, players));
            }
        }
    }
    // Runs on each call while the game is over, so a later change of the room or the language
    // reaches the banners and the role names too.
    if (IsOver(status)) {
        ShowEnding();
    }
    UpdateStory();
}

// Looks for a pick, a vote or the naming among the moves due from this player; other kinds of move
// do not count. UpdateStory hands the answer to the moment queue.
bool RealTimeGamePlayManager::LocalDecisionDue() const {
    if (!room_ || !room_->InGame || !room_->GamePlay) {
        return false;
    }
    // A state that the rules throw on leaves the answer at false, as if nothing were due.
    try {
        for (const auto move : model::DueMoves(*room_, roomOperations->userId())) {
            if (move == model::MoveKind::PickTeam || move == model::MoveKind::VoteTeam ||
                move == model::MoveKind::VoteQuest || move == model::MoveKind::NameMerlin) {
                return true;
            }
        }
    } catch (const model::RoomStateError&) {
    }
    return false;
}

// Updates at once, so the screen follows the tap without waiting for the next call from elsewhere.
void RealTimeGamePlayManager::DismissMoment() {
    moments_->Dismiss();
    UpdateStory();
}

// Brings the panel, the role card, the turn's hint and the vote marks in line with the queue's
// current moment. shownMoment_ keeps the key of the moment last drawn, so texts are written only
// when the moment changes, while the vote marks can move on with each call.
void RealTimeGamePlayManager::UpdateStory() {
    if (!room_ || !room_->Players || !room_->GamePlay) {
        // A room gone, or one between games, has nothing more to tell.
        moments_->Clear();
    }
    // The frame's time counts only once per frame: redraws in between pass none.
    if (!moments_->Idle()) {
        // A step of zero tells the queue whether a decision is due without adding any time to the
        // moment.
        moments_->Advance(0, LocalDecisionDue());
    }
    const Moment* moment = moments_->Current();
    auto& panel = Get("MomentPanel");
    auto& card = Get("RoleCard");
    // The turn's hint comes back once the moment over it is gone.
    Get("turnText").SetActive(moment == nullptr);
    if (moment == nullptr) {
        // With the key forgotten, the next moment is drawn even if its key is the same, as with
        // the role card of a second game.
        shownMoment_.clear();
        panel.SetFlag("IsMoment", false);
        panel.SetActive(false);
        card.SetFlag("IsRoleCard", false);
        card.SetActive(false);
    } else {
        const bool isCard = moment->What == Moment::Kind::RoleCard;
        const std::string key = isCard ? RoleCardKey : moment->Event.Key();
        if (key != shownMoment_) {
            shownMoment_ = key;
            // From zero, a vote's first mark appears in this same call. If the new moment is no
            // vote but older marks are still up, zero also makes the check further down draw those
            // votes again in full.
            marksShown_ = 0;
            ShowMoment(*moment);
        }
        if (!isCard && moment->Event.Kind == story::EventKind::TeamVote &&
            !moment->Event.Votes.empty()) {
            // The first seat shows at once and one more follows after each RevealStep: at two and
            // a half steps the division is cut to 2 and three seats show. The number of players is
            // the cap.
            const auto upTo = std::min(static_cast<std::size_t>(moments_->Shown() / RevealStep) + 1,
                                       room_->Players->size());
            // Between two steps the count stays the same and the seats are left untouched.
            if (upTo != marksShown_) {
                ShowVoteMarks(moment->Event.Votes, upTo);
            }
        }
    }
    // The last votes stay on the seats while the team they chose goes on, or the next is
    // picked; a new vote, the hunt and the end take them off.
    const auto status = StatusOf(room_);
    // False for the role card, whose moment must not be asked for an event kind.
    const bool voteShowing = moment != nullptr && moment->What == Moment::Kind::Event &&
                             moment->Event.Kind == story::EventKind::TeamVote;
    // A vote tapped away or cut short still leaves every seat's vote on show.
    if (marksUp_ && !voteShowing && room_ && room_->Players &&
        marksShown_ < room_->Players->size()) {
        // Afterwards marksShown_ equals the number of players, so the votes are completed once and
        // not on every call.
        ShowVoteMarks(lastVotes_, room_->Players->size());
    }
    // While the vote is still on show as a moment its marks stay whatever the status is; they can
    // only be taken off once that moment has gone.
    if (marksUp_ && !voteShowing && status != model::GameRoundStatus::TEAM_SELCTION &&
        status != model::GameRoundStatus::TEAM_SELECT_VOTE_FINISHED &&
        status != model::GameRoundStatus::ROUND_FINISHED) {
        ClearVoteMarks();
    }
}

// Fills either the role card or the panel and hides the other. UpdateStory calls it only when the
// moment's key changes, which keeps the log to one line per moment and stops the marks from being
// cleared in the middle of a reveal.
void RealTimeGamePlayManager::ShowMoment(const Moment& moment) {
    auto& panel = Get("MomentPanel");
    auto& card = Get("RoleCard");
    if (moment.What == Moment::Kind::RoleCard) {
        panel.SetFlag("IsMoment", false);
        panel.SetActive(false);
        const auto dealt = story::CardOf(*room_, roomOperations->userId(), lang_);
        // Without a card for this player the moment is dropped, so that no card with old or empty
        // texts appears.
        if (!dealt) {
            moments_->Dismiss();
            return;
        }
        card.At("Picture").SetPicture(dealt->Picture);
        card.At("Heading").SetText(app::Localised(lang_, texts::YourRole));
        card.At("Name").SetText(dealt->Name);
        card.At("Side").SetText(dealt->Side);
        card.At("Side").SetTextColor(dealt->Good ? GoodAccent : EvilAccent);
        card.At("Sees").SetText(dealt->Sees);
        card.At("Close").SetText(app::Localised(lang_, texts::TapToClose));
        card.SetActive(true);
        card.SetFlag("IsRoleCard", true);
        return;
    }
    card.SetFlag("IsRoleCard", false);
    card.SetActive(false);
    const auto& event = moment.Event;
    // Not const, because the hunt replaces both texts for one player.
    auto told = story::Tell(event, *room_, lang_);
    engine::Color color = Gold;
    switch (event.Kind) {
        case story::EventKind::TeamVote:
            color = event.Accepted ? Pass : Fail;
            // The marks of the vote before must go before this one is revealed seat by seat. Only
            // a refused team that comes without votes leaves them up.
            if (event.Accepted || !event.Votes.empty()) {
                ClearVoteMarks();
            }
            break;
        case story::EventKind::Battle:
            color = event.Passed ? Pass : Fail;
            break;
        case story::EventKind::Hunt: {
            color = EvilAccent;
            // The Assassin is spoken to directly, and everybody else, a user without a character
            // included, keeps the general text. Character is stored as a number, hence the cast.
            const auto local = model::CharacterOfUser(*room_, roomOperations->userId());
            if (local &&
                local->Character == static_cast<std::int32_t>(model::GameCharacter::Assassin)) {
                told = {app::Localised(lang_, texts::HuntYoursTitle),
                        app::Localised(lang_, texts::HuntYoursLine)};
            }
            break;
        }
        case story::EventKind::Ending:
            color = event.Ending.GoodWins ? GoodAccent : EvilAccent;
            break;
    }
    panel.At("Title").SetText(told.Title);
    panel.At("Title").SetTextColor(color);
    panel.At("Line").SetText(told.Line);
    // The panel is made active before its flag goes on; hiding runs the other way round, flag
    // first.
    panel.SetActive(true);
    panel.SetFlag("IsMoment", true);
    Log().Log("Moment: " + told.Title);
}

// Shows the marks of the first upTo seats and hides the others: with upTo 3 and five players,
// indexes 0 to 2 may show while 3 and 4 are off. A player without a vote gets no mark, even within
// upTo. It needs room_ and Players to be set, which UpdateStory has checked or relies on.
void RealTimeGamePlayManager::ShowVoteMarks(const std::map<std::string, bool>& votes,
                                            std::size_t upTo) {
    // UpdateStory may pass lastVotes_ itself when it completes a vote, and the address tells that
    // there is nothing to copy.
    if (&votes != &lastVotes_) {
        lastVotes_ = votes;
    }
    marksShown_ = upTo;
    marksUp_ = true;
    const auto& players = *room_->Players;
    const auto n = static_cast<std::int32_t>(players.size());
    // Seat by seat in the order of the table, from seat 1.
    for (std::int32_t i = 0; i < n; ++i) {
        // An index may have no seat, and a seat may have no mark; both are passed over and the
        // others still drawn.
        Seat* seat = seats_.SeatAtIndex(i, n);
        if (seat == nullptr || seat->VoteMark == nullptr) {
            continue;
        }
        const auto found = votes.find(players[static_cast<std::size_t>(i)].UserId);
        const bool shown = found != votes.end() && static_cast<std::size_t>(i) < upTo;
        seat->VoteMark->SetActive(shown);
        // The iterator is read only here, where shown has already proved that the vote was found.
        if (shown) {
            seat->VoteMark->SetPicture(found->second ? "voteAccept" : "voteReject");
        }
    }
}

// Forgets the votes as well as hiding them; with marksUp_ false, UpdateStory will not draw them
// again. It walks the seats and not the players, so it also works when the room is gone.
void RealTimeGamePlayManager::ClearVoteMarks() {
    marksUp_ = false;
    lastVotes_.clear();
    marksShown_ = 0;
    seats_.ForEach([](Seat& seat) {
        if (seat.VoteMark != nullptr) {
            seat.VoteMark->SetActive(false);
        }
    });
}

// Writes the same reason on all four banners and does not choose which of them is on view. It then
// labels the seats with their roles. room_, its GamePlay and its Players must be set.
void RealTimeGamePlayManager::ShowEnding() {
    const auto events = story::EventsOf(*room_);
    const auto ending = std::find_if(events.begin(), events.end(), [](const story::Event& e) {
        return e.Kind == story::EventKind::Ending;
    });
    // Stays empty when the events hold no ending, and the banners then fall back on their
    // subtitle.
    const std::string reason =
        ending == events.end() ? "" : story::EndingLine(*ending, *room_, lang_);
    Get("storyButton/Text").SetText(app::Localised(lang_, texts::StoryButton));
    for (const char* banner : {"GoodWon", "GoodLost", "BadWon", "BadLost"}) {
        auto& panel = Get(banner);
        panel.At("Reason").SetText(reason);
        // Reason and Subtitle take turns: exactly one of them is active on a banner.
        panel.At("Reason").SetActive(!reason.empty());
        panel.At("Subtitle").SetActive(reason.empty());
    }
    // Each role's name under its picture, as the reveal shows them.
    const auto n = static_cast<std::int32_t>(room_->Players->size());
    // All the seats are blanked first, so a name from an earlier game cannot stay on a seat that
    // nobody fills now.
    for (std::int32_t seat = 1; seat <= static_cast<std::int32_t>(SeatCount); ++seat) {
        Get("roleName" + std::to_string(seat)).SetText("");
    }
    for (const auto& entry : room_->GamePlay->Characters) {
        const auto& players = *room_->Players;
        for (std::int32_t i = 0; i < n; ++i) {
            // Characters and players are matched by user id, not by position; a character whose
            // player is not in the list labels no seat.
            if (players[static_cast<std::size_t>(i)].UserId != entry.UserId) {
                continue;
            }
            // The index counts from 0 in the player list while the labels go by seat number from
            // 1, so the seat is worked out from the index and the number of players. An index
            // without a seat is left out.
            if (const auto seat = model::getPlayerAtIndex(i, n)) {
                Get("roleName" + std::to_string(*seat))
                    .SetText(story::RoleName(entry.Character, lang_));
            }
        }
    }
}

// --- the history ---

void RealTimeGamePlayManager::OpenHistory() {
    // Filled before it is shown, so the rows come from the room as it is at this opening.
    FillHistory();
    Get("historyDimmer").SetActive(true);
    auto& panel = Get("historyPanel");
    panel.SetActive(true);
    panel.SetFlag("IsHistory", true);
}

// Hides both panels whichever of them is open, since they share the dimmer.
void RealTimeGamePlayManager::CloseHistory() {
    Get("historyDimmer").SetActive(false);
    auto& panel = Get("historyPanel");
    panel.SetFlag("IsHistory", false);
    panel.SetActive(false);
    auto& timeline = Get("timelinePanel");
    timeline.SetFlag("IsTimeline", false);
    timeline.SetActive(false);
}

void RealTimeGamePlayManager::OpenTimeline() {
    FillTimeline();
    Get("historyDimmer").SetActive(true);
    auto& panel = Get("timelinePanel");
    panel.SetActive(true);
    panel.SetFlag("IsTimeline", true);
}

// Builds a grid with a column per player and a row per entry of the history. The heading and the
// columns are set even without a room, so that nothing of an earlier game remains; the rows need a
// room with GamePlay.
void RealTimeGamePlayManager::FillTimeline() {
    auto& panel = Get("timelinePanel");
    auto& rowsParent = panel.At("timelineScroll/timelineRows");
    auto& sample = rowsParent.At("timelineRow");
    // The sample is the pattern for each row and lives among them, so it is hidden and spared by
    // the clearing below.
    sample.SetActive(false);
    // Goes from the last child to the first, so a removal cannot shift those still to be visited.
    // The test comes before the decrement, which ends the loop at index 0 without wrapping the
    // unsigned counter.
    for (std::size_t i = rowsParent.ChildCount(); i-- > 0;) {
        if (&rowsParent.Child(i) != &sample) {
            rowsParent.Child(i).Destroy();
        }
    }
    panel.At("Title").SetText(app::Localised(lang_, texts::HistoryTitleEnd));
    panel.At("Legend").SetText(app::Localised(lang_, texts::TimelineLegend));
    panel.At("ShareStory/Text").SetText(app::Localised(lang_, texts::ShareStory));
    std::string reason;
    if (room_ && room_->GamePlay) {
        const auto events = story::EventsOf(*room_);
        // Only the last event is looked at, so the ending must close the list for its reason to
        // appear.
        if (!events.empty() && events.back().Kind == story::EventKind::Ending) {
            reason = story::EndingLine(events.back(), *room_, lang_);
        }
    }
    panel.At("Reason").SetText(reason);
    const auto players = room_ && room_->Players ? *room_->Players : std::vector<model::Player>{};
    // The panel's head has the columns col0 to col9, and each row the cells cell0 to cell9.
    constexpr std::size_t Columns = 10;
    // The columns share the room between the teams' labels and their results.
    constexpr double LabelWidth = 200;
    constexpr double NarrowColumn = 66;
    constexpr double WidestColumn = 110;
    // Ten narrow columns make 660 to share: ten players get 66 each, eight get 82.5, and five
    // would get 132 but are held at 110. The check for no players keeps the division away from
    // zero.
    const double columnWidth =
        players.empty() ? NarrowColumn
                        : std::clamp(NarrowColumn * Columns / static_cast<double>(players.size()),
                                     NarrowColumn, WidestColumn);
    const auto columnX = [&](std::size_t i) {
        // With eight players, column 3 starts at 200 + 3 * 82.5 = 447.5.
        return LabelWidth + static_cast<double>(i) * columnWidth;
    };
    for (std::size_t i = 0; i < Columns; ++i) {
        auto& column = panel.At("timelineHead/col" + std::to_string(i));
        column.SetActive(i < players.size());
        // Two units less than the column's width leave a gap before the next one.
        column.SetFrame({columnX(i), 0, columnWidth - 2, column.Frame().height});
        for (const char* part : {"Name", "Role"}) {
            auto frame = column.At(part).Frame();
            frame.width = columnWidth - 2;
            column.At(part).SetFrame(frame);
        }
        if (i < players.size()) {
            // A column in use proves that room_ is set, since the players were taken from it.
            const auto role = story::RoleAtEnd(*room_, players[i].UserId);
            column.At("Name").SetText(story::NameOf(*room_, players[i].UserId));
            column.At("Role").SetText(role ? story::RoleName(*role, lang_) : "");
            // An unknown role must not look evil, so it keeps Gold, and its text is empty.
            column.At("Role").SetTextColor(role && !model::IsGood(*role) ? EvilAccent : Gold);
        }
    }
    // Comes after the head, so the unused columns are hidden even when there are no rows to write.
    if (!room_ || !room_->GamePlay) {
        return;
    }
    for (const auto& row : story::HistoryOf(*room_)) {
        const auto lines = story::TimelineOf(row, lang_);
        auto& entry = sample.CloneUnder(rowsParent);
        entry.SetActive(true);
        entry.At("Label").SetText(lines.Label);
        entry.At("Result").SetText(lines.Tally);
        entry.At("Result").SetTextColor(row.Team.Accepted ? Pass : Fail);
        entry.At("Battle").SetText(lines.Battle);
        // A row may have no battle, so its presence is tested before Passed is read.
        entry.At("Battle").SetTextColor(row.Battle && row.Battle->Passed ? Pass : Fail);
        for (std::size_t i = 0; i < Columns; ++i) {
            auto& cell = entry.At("cell" + std::to_string(i));
            cell.SetActive(i < players.size());
            auto frame = cell.Frame();
            // A cell keeps its own width and is centred in a wider column: at 110 it moves by (110
            // - 66) / 2 = 22, at 66 not at all.
            frame.x = columnX(i) + (columnWidth - NarrowColumn) / 2;
            cell.SetFrame(frame);
            if (i >= players.size()) {
                continue;
            }
            const auto& userId = players[i].UserId;
            const auto vote = row.Team.Votes.find(userId);
            // A missing vote hides the mark, as a reject would claim something the player did not
            // do.
            cell.At("Vote").SetActive(vote != row.Team.Votes.end());
            if (vote != row.Team.Votes.end()) {
                cell.At("Vote").SetPicture(vote->second ? "voteAccept" : "voteReject");
            }
            cell.At("Team").SetActive(std::find(row.Team.Team.begin(), row.Team.Team.end(),
                                                userId) != row.Team.Team.end());
            cell.At("Crown").SetActive(row.Team.Crown == userId);
        }
    }
    // The timeline opens at its start, at 1, where the history opens at its end, at 0.
    panel.At("timelineScroll").SetVerticalScroll(1);
    rowsParent.RebuildLayout();
}

// Gathers all it needs from the room first and writes the panel afterwards. Without a game the
// rows and lines stay empty, the panel says so, and no earlier text remains.
void RealTimeGamePlayManager::FillHistory() {
    auto& panel = Get("historyPanel");
    auto& rowsParent = panel.At("historyScroll/historyRows");
    auto& sample = rowsParent.At("historyRow");
    sample.SetActive(false);
    // Cleared backwards around the hidden sample, in the same way as the timeline.
    for (std::size_t i = rowsParent.ChildCount(); i-- > 0;) {
        if (&rowsParent.Child(i) != &sample) {
            rowsParent.Child(i).Destroy();
        }
    }
    std::vector<story::HistoryRow> rows;
    std::string roleLine;
    std::string rolesLine;
    bool over = false;
    if (room_ && room_->InGame && room_->GamePlay) {
        rows = story::HistoryOf(*room_);
        // Without a card for this player the line stays empty.
        if (const auto card = story::CardOf(*room_, roomOperations->userId(), lang_)) {
            roleLine = app::Localised(lang_, texts::YourRole) + ": " + card->Name + " (" +
                       card->Side + "). " + card->Sees;
        }
        rolesLine = story::RolesLine(*room_, lang_);
        over = IsOver(StatusOf(room_));
        if (over) {
            // Once the game is over, why it ended leads the story.
            const auto events = story::EventsOf(*room_);
            // If the last event is no ending, the player's own role line stays in place.
            if (!events.empty() && events.back().Kind == story::EventKind::Ending) {
                roleLine = story::EndingLine(events.back(), *room_, lang_);
            }
        }
    }
    panel.At("Title").SetText(
        app::Localised(lang_, over ? texts::HistoryTitleEnd : texts::HistoryTitle));
    panel.At("RoleLine").SetTextColor(over ? Gold : engine::Color{196, 201, 214, 255});
    for (const auto& row : rows) {
        const auto lines = story::LinesOf(row, *room_, lang_);
        auto& entry = sample.CloneUnder(rowsParent);
        entry.SetActive(true);
        entry.At("Head").SetText(lines.Head);
        entry.At("Team").SetText(lines.Team);
        entry.At("Result").SetText(lines.Result);
        entry.At("Result").SetTextColor(row.Team.Accepted ? Pass : Fail);
        entry.At("Votes").SetText(lines.Votes);
        entry.At("Battle").SetText(lines.Battle);
        entry.At("Battle").SetTextColor(row.Battle && row.Battle->Passed ? Pass : Fail);
        if (lang_ == "ar") {
            // Read from the right: who picked the team first, its result after.
            for (const char* part : {"Head", "Result"}) {
                auto frame = entry.At(part).Frame();
                // Mirrors the part within its row: in a row 600 wide, a part at 20 with a width of
                // 100 moves to 600 - 20 - 100 = 480. Each row is a new copy of the sample, so it
                // is mirrored only once.
                frame.x = entry.Frame().width - frame.x - frame.width;
                entry.At(part).SetFrame(frame);
            }
        }
    }
    panel.At("Empty").SetText(rows.empty() ? app::Localised(lang_, texts::HistoryEmpty) : "");
    panel.At("RoleLine").SetText(roleLine);
    panel.At("RolesLine").SetText(rolesLine);
    panel.At("RolesLine").SetTextColor(White);
    auto& share = panel.At("ShareStory");
    // Sharing is offered only for a finished game that has rows to tell.
    share.SetActive(over && !rows.empty());
    share.At("Text").SetText(app::Localised(lang_, texts::ShareStory));
    // The latest events at hand: the list opens at its end.
    panel.At("historyScroll").SetVerticalScroll(0);
    rowsParent.RebuildLayout();
}

void RealTimeGamePlayManager::ShareStory() {
    if (!room_) {
        return;
    }
    // The text is made before the waiting starts and is captured by value, so it tells the game as
    // it was at the tap even if room_ changes meanwhile.
    const std::string timeline = story::Timeline(*room_, lang_);
    // The panel on screen is the game's timeline: it is kept as a picture, then told as text.
    ContinueOnMainThread(
        Services().SavePicture("valskarn-story-" + room_->RoomId),
        [this, timeline](Task<std::string> saved) {
            if (saved.IsSucceeded()) {
                Log().Log("The story's picture was saved to " + saved.Result());
            } else {
                Log().LogError("Could not save the story's picture: " +
                               ErrorText(saved.Exception(), "cancelled"));
            }
            // Sharing goes ahead whether or not the picture was saved; a failed save is only
            // logged.
            ContinueOnMainThread(
                Services().Share(app::Localised(lang_, texts::StorySubject), timeline),
                [this](Task<engine::ShareResult> done) {
                    if (!done.IsSucceeded()) {
                        Log().LogError("Could not share the story");
                    }
                });
        });
}

}  // namespace valskarn::table
