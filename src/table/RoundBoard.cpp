/*
 * Paints the five-round strip of the table: cell pictures, fail counts, skip slots and the side
 * sizes. Bind must succeed first, because the drawing methods go through the element pointers it
 * stores. questMap lays out a board for a table size, and setPassFailUI then paints finished
 * rounds over it, so calling questMap later would cover their results. Rounds and slots count from
 * 1 here and are shifted to 0-based indexes on access.
 */
#include "table/RoundBoard.hpp"

#include <stdexcept>
#include <string>

#include "model/Phase.hpp"
#include "model/Rules.hpp"
#include "table/Seats.hpp"

namespace valskarn::table {

namespace {

// The first path segment is searched for at any depth under root, the rest is followed from there:
// "Round2/Fails" finds Round2 anywhere, then its Fails. A missing element throws with the full
// path, so the reference returned is never null.
engine::Element& Required(engine::Element& root, const std::string& path) {
    engine::Element* found = nullptr;
    const auto slash = path.find('/');
    engine::Element* first = root.FindDescendant(path.substr(0, slash));
    if (first != nullptr) {
        found = slash == std::string::npos ? first : first->FindPath(path.substr(slash + 1));
    }
    if (found == nullptr) {
        throw std::runtime_error("The round board has no " + path);
    }
    return *found;
}

// Clamps to the pictures failCount0 to failCount4, so -1 gives failCount0 and 7 gives failCount4.
std::string FailCountPicture(std::int32_t failCount) {
    const std::int32_t shown = failCount < 0 ? 0 : (failCount > 4 ? 4 : failCount);
    return "failCount" + std::to_string(shown);
}

bool InRounds(std::int32_t round) {
    return round >= 1 && round <= 5;
}

}  // namespace

// Keeps plain pointers into the tree under root, so those elements must outlive their use here. A
// throw partway leaves the later pointers unset.
void RoundBoard::Bind(engine::Element& root) {
    roundCanvas_ = &Required(root, "roundCanvas");
    if (roundCanvas_->ChildCount() != 5) {
        throw std::runtime_error("The round board needs five cells");
    }
    for (std::int32_t i = 1; i <= 5; ++i) {
        fails_[static_cast<std::size_t>(i - 1)] =
            &Required(root, "Round" + std::to_string(i) + "/Fails");
        skips_[static_cast<std::size_t>(i - 1)] = &Required(root, "imageSkip" + std::to_string(i));
    }
    minFailsNumber_ = &Required(root, "minFails/Number");
    goodCount_ = &Required(root, "GoodCount");
    evilCount_ = &Required(root, "EvilCount");
}

engine::Element& RoundBoard::Cell(std::int32_t round) const {
    return roundCanvas_->Child(static_cast<std::size_t>(round - 1));
}
engine::Element& RoundBoard::Fails(std::int32_t round) const {
    return *fails_.at(static_cast<std::size_t>(round - 1));
}
engine::Element& RoundBoard::SkipSlot(std::int32_t slot) const {
    return *skips_.at(static_cast<std::size_t>(slot - 1));
}

// A total without a quest board changes nothing, so the previous layout stays up.
void RoundBoard::questMap(std::int32_t total) {
    const auto board = model::GetQuestBoard(total);
    if (!board) {
        return;
    }
    for (std::int32_t round = 1; round <= 5; ++round) {
        const auto size = board->TeamSizes[static_cast<std::size_t>(round - 1)];
        Cell(round).SetPicture("roundCanvas" + std::to_string(size));
    }
    // Only the first cell is tinted; a highlight left on another cell stays until resetPassFailUI
    // or markCurrentRound clears it.
    Cell(1).SetTint(Tints::YellowCell);
    goodCount_->SetText(std::to_string(board->Sides.Good));
    evilCount_->SetText(std::to_string(board->Sides.Evil));
}

void RoundBoard::setPassFailUI(const model::Room& room, LogManager& log) {
    if (!room.Players || !room.GamePlay) {
        return;
    }
    const auto total = static_cast<std::int32_t>(room.Players->size());
    for (std::int32_t round = 1; round <= 5; ++round) {
        const model::GameRound& g = model::GetRound(room, round);
        const auto teamVote = model::CountVotes(g.AcceptOrReject);
        const auto questVote = model::CountVotes(g.PassFail);
        // A round is painted only once its team vote and its quest vote are both complete.
        if (!g.SelectFinished || !g.AcceptOrReject || teamVote.Total != total || !g.PassFail ||
            questVote.Total != model::getMaxPlayerRound(total, round)) {
            continue;
        }
        // Where two fails are needed, one vote against still passes the quest and two fail it.
        const bool passed = questVote.Against < model::FailsNeeded(total, round);
        log.Log(passed ? "Round Pass" : "Round Fail");
        setRoundCanvasPassFail(round, passed, questVote.Against, total);
    }
    // Must follow the loop: painting a round also moves the highlight and the needed fails, and
    // this sets both from the room's actual state.
    markCurrentRound(room);
}

// Reads Players and GamePlay unchecked, so both must be present; setPassFailUI tests them before
// calling.
void RoundBoard::markCurrentRound(const model::Room& room) {
    const auto total = static_cast<std::int32_t>(room.Players->size());
    const auto round = room.GamePlay->CurrentRound;
    bool battlesOver = false;
    try {
        const auto status = model::getGameRoundStatus(room);
        battlesOver = status == model::GameRoundStatus::MERLIN_SELECT ||
                      status == model::GameRoundStatus::GOOD_TEAM_WINS ||
                      status == model::GameRoundStatus::BAD_TEAM_WINS;
    } catch (const model::RoomStateError&) {
        // A room the phase cannot be read from keeps the round it names.
    }
    // Clears highlights left by painted rounds: if the battles end after round 3, cell 4 would
    // otherwise stay yellow.
    for (std::int32_t cell = 1; cell <= 5; ++cell) {
        Cell(cell).SetTint(Tints::White);
    }
    if (battlesOver || !InRounds(round)) {
        // No battle is coming: nothing to highlight, no fails to need, no team to try again.
        minFailsNumber_->SetText("–");
        // -1 matches no slot, so all five return to their plain pictures.
        setSkipSprite(-1);
        return;
    }
    Cell(round).SetTint(Tints::YellowCell);
    minFailsNumber_->SetText(std::to_string(model::FailsNeeded(total, round)));
}

// The needed fails shown are those of the round that follows: with seven players, finishing round
// 3 shows 2 for round 4.
void RoundBoard::setRoundCanvasPassFail(std::int32_t round, bool pass, std::int32_t failCount,
                                        std::int32_t total) {
    const char* result = pass ? "spriteRoundPass" : "spriteRoundFail";
    if (!InRounds(round)) {
        return;
    }
    Cell(round).SetPicture(result);
    Fails(round).SetActive(true);
    Fails(round).SetPicture(FailCountPicture(failCount));
    // The fourth round takes two fails from seven players on; every other round takes one.
    minFailsNumber_->SetText(round == 3 && total > 6 ? "2" : "1");
    // Round 5 has no next cell to highlight, so its tint is left alone.
    if (round < 5) {
        Cell(round).SetTint(Tints::White);
        Cell(round + 1).SetTint(Tints::YellowCell);
    }
}

// Pictures go back by round number, not team size; questMap has to run again to show the sizes.
void RoundBoard::resetPassFailUI() {
    for (std::int32_t round = 1; round <= 5; ++round) {
        Cell(round).SetPicture("roundCanvas" + std::to_string(round));
        Cell(round).SetTint(Tints::White);
        Fails(round).SetActive(false);
    }
}

// Restores every slot before marking one, so a single bag shows at most: a count of 0 marks slot
// 1, 4 marks slot 5, and 5 marks none.
void RoundBoard::setSkipSprite(std::int32_t skipCount) {
    for (std::int32_t slot = 1; slot <= 5; ++slot) {
        SkipSlot(slot).SetPicture("spriteSkip" + std::to_string(slot));
    }
    if (skipCount >= 0 && skipCount <= 4) {
        SkipSlot(skipCount + 1).SetPicture("spriteSkipBag");
    }
}

}  // namespace valskarn::table
