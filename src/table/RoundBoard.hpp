#pragma once
// The round board over the table: five cells showing each round's team size, then its result
// and fail count; the fails needed in the coming round; the side counts; and the skip track of
// rejected teams in the current round.

#include <array>
#include <cstdint>

#include "core/LogManager.hpp"
#include "engine/Element.hpp"
#include "model/Room.hpp"

namespace valskarn::table {

class RoundBoard {
public:
    // Finds the board's parts under `root`.
    void Bind(engine::Element& root);

    // Team sizes, first cell highlighted and side counts for a table of `total` (5..10; other
    // sizes leave the board untouched).
    void questMap(std::int32_t total);
    // Paints every finished round of `room`, then marks the battle to come.
    void setPassFailUI(const model::Room& room, LogManager& log);
    // The current round highlighted with the fails it needs; once the battles are over (the
    // hunt, the end) none, and no team attempt marked.
    void markCurrentRound(const model::Room& room);
    // One round's result: its cell, its fail count, the fails needed next and the highlight.
    // `total` is the table size.
    void setRoundCanvasPassFail(std::int32_t round, bool pass, std::int32_t failCount,
                                std::int32_t total);
    // The lobby board: plain cells, no highlight, no fail counts.
    void resetPassFailUI();
    // The marker on slot skipCount + 1 for 0..4; no marker for any other value.
    void setSkipSprite(std::int32_t skipCount);

    engine::Element& Cell(std::int32_t round) const;
    engine::Element& Fails(std::int32_t round) const;
    engine::Element& SkipSlot(std::int32_t slot) const;
    engine::Element& MinFailsNumber() const { return *minFailsNumber_; }

private:
    engine::Element* roundCanvas_ = nullptr;
    std::array<engine::Element*, 5> fails_{};
    std::array<engine::Element*, 5> skips_{};
    engine::Element* minFailsNumber_ = nullptr;
    engine::Element* goodCount_ = nullptr;
    engine::Element* evilCount_ = nullptr;
};

}  // namespace valskarn::table
