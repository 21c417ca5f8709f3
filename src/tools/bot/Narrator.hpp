#pragma once
// The play-by-play of one table, told from the snapshots one player receives: who holds the
// crown, then from the game's record the team, the votes, each battle's fails, the hunt, the
// ending and the roles.

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <tuple>

#include "model/Room.hpp"

namespace valskarn::bot {

class Narrator {
public:
    explicit Narrator(std::ostream& out) : out_(out) {}
    void Observe(const model::Room& room);

private:
    using Attempt = std::pair<std::int32_t, std::int32_t>;  // round, SkipCount

    void TellGameStart(const model::Room& room);
    void TellCrown(const model::Room& room);
    // The teams, votes, battles, hunt and ending, as the game's record has them: a rejected
    // team's votes are gone from the rounds by the time anyone reads them.
    void TellRecord(const model::Room& room, const model::GameRecord& record);
    void TellVotes(const model::Room& room, const model::TeamProposal& team);
    void TellMerlinHunt(const model::Room& room);
    void TellEnding(const model::Room& room, const model::GameRecord& record);
    std::string NameOf(const model::Room& room, const std::string& userId) const;
    std::string Names(const model::Room& room, const std::vector<std::string>& ids) const;

    std::ostream& out_;
    bool inGame_ = false;
    std::int64_t game_ = 0;
    std::set<Attempt> toldCrown_;
    std::set<Attempt> toldTeam_;
    std::set<Attempt> toldVotes_;
    std::set<std::int32_t> toldBattles_;
    bool toldMerlinHunt_ = false;
    bool toldEnding_ = false;
};

}  // namespace valskarn::bot
