#include "bots/Policy.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "model/Phase.hpp"
#include "model/Reveal.hpp"
#include "model/Rules.hpp"

namespace valskarn::bot {

using model::GameCharacter;

namespace {

bool Contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<std::string> SeatedIds(const model::Room& room) {
    std::vector<std::string> ids;
    if (room.Players) {
        for (const auto& player : *room.Players) {
            ids.push_back(player.UserId);
        }
    }
    return ids;
}

std::vector<std::string> CurrentTeam(const model::Room& room) {
    const auto& round = model::GetRound(room, room.GamePlay->CurrentRound);
    return round.SelectedPlayers.value_or(std::vector<std::string>{});
}

std::int32_t CurrentAttempt(const model::Room& room) {
    return model::GetRound(room, room.GamePlay->CurrentRound).SkipCount;
}

bool Chance(Mind& mind, double probability) {
    return std::bernoulli_distribution(probability)(mind.Random());
}

// The evil members of the current team this player knows of, itself included, in seat order.
std::vector<std::string> KnownEvilOnTeam(const Mind& mind, const model::Room& room) {
    const auto team = CurrentTeam(room);
    std::vector<std::string> evil;
    for (const auto& id : SeatedIds(room)) {
        if (!Contains(team, id)) {
            continue;
        }
        if ((id == mind.UserId() && mind.IsEvil()) || mind.KnownEvil().contains(id)) {
            evil.push_back(id);
        }
    }
    return evil;
}

class RandomPolicy : public Policy {
public:
    std::vector<std::string> ChooseTeam(Mind& mind, const model::Room& room,
                                        std::int32_t size) override {
        auto ids = SeatedIds(room);
        std::shuffle(ids.begin(), ids.end(), mind.Random());
        ids.resize(std::min<std::size_t>(ids.size(), static_cast<std::size_t>(size)));
        return ids;
    }
    bool VoteTeam(Mind& mind, const model::Room&) override { return Chance(mind, 0.6); }
    bool VoteQuest(Mind& mind, const model::Room&) override {
        return !mind.IsEvil() || Chance(mind, 0.5);
    }
    std::string NameMerlin(Mind& mind, const model::Room& room) override {
        auto ids = SeatedIds(room);
        std::erase(ids, mind.UserId());
        if (ids.empty()) {
            return mind.UserId();
        }
        std::uniform_int_distribution<std::size_t> pick(0, ids.size() - 1);
        return ids[pick(mind.Random())];
    }
};

// Plays like RandomPolicy but turns down every team: a table of these ends by five rejected
// teams, the ending that random votes almost never reach.
class StubbornPolicy : public RandomPolicy {
public:
    bool VoteTeam(Mind&, const model::Room&) override { return false; }
};

class SensiblePolicy : public Policy {
public:
    std::vector<std::string> ChooseTeam(Mind& mind, const model::Room& room,
                                        std::int32_t size) override {
        auto others = SeatedIds(room);
        std::erase(others, mind.UserId());
        std::shuffle(others.begin(), others.end(), mind.Random());
        // Evil leaders bring good-looking players so the team passes the vote; good leaders
        // bring those they trust most. Either way the leader goes along.
        std::stable_sort(others.begin(), others.end(), [&](const auto& a, const auto& b) {
            return Distrust(mind, a) < Distrust(mind, b);
        });
        std::vector<std::string> team{mind.UserId()};
        for (const auto& id : others) {
            if (std::ssize(team) >= size) {
                break;
            }
            team.push_back(id);
        }
        return team;
    }

    bool VoteTeam(Mind& mind, const model::Room& room) override {
        const auto team = CurrentTeam(room);
        if (mind.IsEvil()) {
            if (mind.Role() == GameCharacter::Oberon) {
                return Contains(team, mind.UserId()) || Chance(mind, 0.5);
            }
            // Back a team that carries one of their own; now and then a clean one too, so that
            // their votes do not give them away.
            return !KnownEvilOnTeam(mind, room).empty() || Chance(mind, kEvilBlend);
        }
        // A fifth rejection hands the game to the evil side: better any team than that.
        if (CurrentAttempt(room) >= 4) {
            return true;
        }
        // Accept a team about as likely to be clean as the one this player would pick itself.
        if (std::any_of(team.begin(), team.end(),
                        [&](const auto& id) { return mind.KnownEvil().contains(id); })) {
            // Merlin lets a marked player through now and then, lest his votes name him; the
            // fewer good players there are to hide among, the more often.
            const auto good =
                model::GetSideCounts(static_cast<std::int32_t>(SeatedIds(room).size()));
            const double cover = good ? kMerlinBlend / std::max(1, good->Good - 2) : 0.0;
            return mind.Role() == GameCharacter::Merlin && Chance(mind, cover);
        }
        const auto own = ChooseTeam(mind, room, static_cast<std::int32_t>(team.size()));
        return mind.CleanChance(team) >= kAcceptShare * mind.CleanChance(own) - 1e-9;
    }

    bool VoteQuest(Mind& mind, const model::Room& room) override {
        if (!mind.IsEvil()) {
            return true;
        }
        // Fail only when the fails decide the quest, and with no more players than it takes,
        // so that no evil player shows itself for nothing.
        const auto n = static_cast<std::int32_t>(room.Players->size());
        const auto needed = model::FailsNeeded(n, room.GamePlay->CurrentRound);
        const auto evil = KnownEvilOnTeam(mind, room);
        if (std::ssize(evil) < needed) {
            return true;
        }
        const auto rank = std::find(evil.begin(), evil.end(), mind.UserId()) - evil.begin();
        return rank >= needed;
    }

    std::string NameMerlin(Mind& mind, const model::Room& room) override {
        std::map<std::string, double> score;
        for (const auto& id : SeatedIds(room)) {
            if (id != mind.UserId() && !mind.KnownEvil().contains(id)) {
                score[id] = 0;
            }
        }
        if (score.empty()) {
            return mind.UserId();
        }
        // Merlin gives himself away by turning down the teams that hold evil players and by
        // leading clean teams.
        // Merlin does not see Mordred: without Morgana at the table the Assassin's one marked
        // ally is Mordred, and a team that holds only him looks clean to Merlin; with Morgana
        // either marked ally may be him.
        const auto roles = model::RolesInPlay(static_cast<std::int32_t>(SeatedIds(room).size()));
        const bool morgana =
            std::find(roles.begin(), roles.end(), GameCharacter::Morgana) != roles.end();
        for (const auto& record : mind.History()) {
            double seen = 0;  // how surely Merlin saw evil on the team
            for (const auto& id : record.Team) {
                if (id == mind.UserId()) {
                    seen = 1;
                } else if (mind.KnownEvil().contains(id) && morgana) {
                    seen = std::max(seen, 0.5);
                }
            }
            for (const auto& [voter, accept] : record.Votes) {
                if (auto found = score.find(voter); found != score.end()) {
                    found->second +=
                        seen * (accept ? -1.0 : 2.0) + (1 - seen) * (accept ? 0.0 : -0.5);
                }
            }
            if (auto leader = score.find(record.Leader); leader != score.end()) {
                leader->second += seen * -2.0 + (1 - seen) * 0.5;
            }
        }
        std::vector<std::string> best;
        double top = -std::numeric_limits<double>::infinity();
        for (const auto& [id, value] : score) {
            if (value > top) {
                top = value;
                best = {id};
            } else if (value == top) {
                best.push_back(id);
            }
        }
        std::uniform_int_distribution<std::size_t> pick(0, best.size() - 1);
        return best[pick(mind.Random())];
    }

private:
    static constexpr double kKnownEvil = 100.0;
    // A good player accepts a team at least this share as likely to be clean as its own pick.
    static constexpr double kAcceptShare = 0.7;
    // How often an evil player backs a team without any evil on it.
    static constexpr double kEvilBlend = 0.35;
    // How often Merlin backs a team holding a player he sees as evil, with three good players.
    static constexpr double kMerlinBlend = 0.4;

    // How far this player trusts another on a team: known evil is the worst, then suspicion.
    // To an evil player its allies look worst, so that it leads teams with a single evil seat.
    static double Distrust(const Mind& mind, const std::string& id) {
        if (mind.KnownEvil().contains(id)) {
            return kKnownEvil;
        }
        return mind.IsEvil() ? 0.0 : mind.EvilChance(id);
    }
};

}  // namespace

Mind::Mind(std::uint64_t seed) : random_(seed) {}

void Mind::StartGame(const model::Room& room, std::string userId) {
    userId_ = std::move(userId);
    role_.reset();
    knownEvil_.clear();
    merlinCandidates_.clear();
    history_.clear();
    seated_.clear();
    evilCount_ = 0;
    const auto mine = model::CharacterOfUser(room, userId_);
    if (!mine) {
        return;
    }
    role_ = static_cast<GameCharacter>(mine->Character);
    seated_ = SeatedIds(room);
    if (const auto sides = model::GetSideCounts(static_cast<std::int32_t>(seated_.size()))) {
        evilCount_ = sides->Evil;
    }
    // Only what the table shows this role.
    for (const auto& seen : model::RevealFor(room, userId_)) {
        if (seen.Own) {
            continue;
        }
        if (seen.Sight.MarkedEvil) {
            knownEvil_.insert(seen.UserId);
        }
        if (seen.Sight.Combined) {
            merlinCandidates_.insert(seen.UserId);
        }
    }
    UpdateBeliefs();
}

bool Mind::IsEvil() const {
    return role_ && !model::IsGood(*role_);
}

void Mind::Observe(const model::Room& room) {
    if (!room.InGame || !room.GamePlay || !room.Players) {
        return;
    }
    const auto n = std::ssize(*room.Players);
    const auto r = room.GamePlay->CurrentRound;
    const auto& current = model::GetRound(room, r);
    bool changed = false;
    const auto votes = current.AcceptOrReject ? std::ssize(*current.AcceptOrReject) : 0;
    if (current.SelectFinished && votes == n) {
        const bool known = std::any_of(history_.begin(), history_.end(), [&](const auto& t) {
            return t.Round == r && t.Attempt == current.SkipCount;
        });
        if (!known) {
            TeamRecord record;
            record.Round = r;
            record.Attempt = current.SkipCount;
            if (const auto crown = model::CrownHolder(room)) {
                record.Leader = crown->UserId;
            }
            record.Team = current.SelectedPlayers.value_or(std::vector<std::string>{});
            for (const auto& element : *current.AcceptOrReject) {
                for (const auto& [voter, accept] : element) {
                    record.Votes[voter] = accept;
                }
            }
            record.Accepted = !model::IsTeamRejected(room);
            history_.push_back(std::move(record));
            changed = true;
        }
    }
    for (std::int32_t k = 1; k <= r; ++k) {
        if (!room.GamePlay->GameRounds.contains(std::to_string(k)) ||
            !model::IsRoundFinished(room, k)) {
            continue;
        }
        const auto fails = model::CountVotes(model::GetRound(room, k).PassFail).Against;
        for (auto& record : history_) {
            if (record.Round == k && record.Accepted && !record.QuestFails) {
                record.QuestFails = fails;
                changed = true;
            }
        }
    }
    if (changed) {
        UpdateBeliefs();
    }
}

// How much less likely a placing is for each vote of an evil player against its side's habit.
constexpr double kVoteSlip = 0.85;

// Every way the evil seats could lie that fits what this player knows and has seen, each
// weighed by how well it explains the quests: a quest holding enough evil to fail it that
// passed all the same is unlikely, as evil players fail whenever their fails decide it.
void Mind::UpdateBeliefs() {
    evilChance_.clear();
    if (!role_ || evilCount_ <= 0) {
        return;
    }
    std::vector<std::string> candidates;
    for (const auto& id : seated_) {
        if (id != userId_) {
            candidates.push_back(id);
        }
    }
    const auto total = static_cast<std::int32_t>(seated_.size());
    // An evil player counts itself among the evil seats.
    const std::int32_t toPlace = evilCount_ - (IsEvil() ? 1 : 0);
    if (toPlace < 0 || toPlace > std::ssize(candidates)) {
        return;
    }
    std::map<std::string, double> weightOf;
    double sum = 0;
    std::vector<bool> pick(candidates.size(), false);
    std::fill(pick.begin(), pick.begin() + toPlace, true);
    do {
        std::set<std::string> evil;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (pick[i]) {
                evil.insert(candidates[i]);
            }
        }
        if (IsEvil()) {
            evil.insert(userId_);
        }
        const double weight = WeightOf(evil, total);
        if (weight <= 0) {
            continue;
        }
        sum += weight;
        for (const auto& id : evil) {
            weightOf[id] += weight;
        }
    } while (std::prev_permutation(pick.begin(), pick.end()));
    if (sum <= 0) {
        return;  // nothing fits (a quest that cannot be explained): no beliefs
    }
    for (const auto& id : candidates) {
        evilChance_[id] = weightOf[id] / sum;
    }
}

double Mind::WeightOf(const std::set<std::string>& evil, std::int32_t total) const {
    for (const auto& id : knownEvil_) {
        if (!evil.contains(id)) {
            return 0;
        }
    }
    // Percival's two candidates: one is Merlin, the other Morgana.
    if (merlinCandidates_.size() == 2) {
        const auto inEvil = std::count_if(merlinCandidates_.begin(), merlinCandidates_.end(),
                                          [&](const auto& id) { return evil.contains(id); });
        if (inEvil != 1) {
            return 0;
        }
    }
    // Merlin sees every evil seat but Mordred's.
    if (role_ == GameCharacter::Merlin) {
        const auto shown = std::ssize(knownEvil_);
        if (std::ssize(evil) - shown > (HasMordred(total) ? 1 : 0)) {
            return 0;
        }
    }
    double weight = 1;
    for (const auto& record : history_) {
        if (!record.QuestFails) {
            continue;
        }
        const auto onTeam = std::count_if(record.Team.begin(), record.Team.end(),
                                          [&](const auto& id) { return evil.contains(id); });
        if (onTeam < *record.QuestFails) {
            return 0;
        }
        if (*record.QuestFails == 0 && onTeam >= model::FailsNeeded(total, record.Round)) {
            weight *= 0.1;
        }
    }
    // Evil players back the teams that carry one of theirs and turn down the others; a
    // placing that has them vote otherwise is less likely.
    for (const auto& record : history_) {
        const bool carriesEvil = std::any_of(record.Team.begin(), record.Team.end(),
                                             [&](const auto& id) { return evil.contains(id); });
        for (const auto& [voter, accept] : record.Votes) {
            if (voter != record.Leader && voter != userId_ && evil.contains(voter) &&
                accept != carriesEvil) {
                weight *= kVoteSlip;
            }
        }
    }
    return weight;
}

bool Mind::HasMordred(std::int32_t total) {
    const auto roles = model::RolesInPlay(total);
    return std::find(roles.begin(), roles.end(), GameCharacter::Mordred) != roles.end();
}

double Mind::EvilChance(const std::string& userId) const {
    if (userId == userId_) {
        return IsEvil() ? 1.0 : 0.0;
    }
    const auto found = evilChance_.find(userId);
    return found == evilChance_.end() ? 0.0 : found->second;
}

double Mind::CleanChance(const std::vector<std::string>& team) const {
    // Approximated from the single chances, as if the seats were apart.
    double clean = 1;
    for (const auto& id : team) {
        clean *= 1 - EvilChance(id);
    }
    return clean;
}

std::unique_ptr<Policy> MakeRandomPolicy() {
    return std::make_unique<RandomPolicy>();
}
std::unique_ptr<Policy> MakeStubbornPolicy() {
    return std::make_unique<StubbornPolicy>();
}
std::unique_ptr<Policy> MakeSensiblePolicy() {
    return std::make_unique<SensiblePolicy>();
}

std::unique_ptr<Policy> MakePolicy(std::string_view name) {
    if (name == "random") {
        return MakeRandomPolicy();
    }
    if (name == "sensible") {
        return MakeSensiblePolicy();
    }
    if (name == "stubborn") {
        return MakeStubbornPolicy();
    }
    throw std::invalid_argument("Unknown policy \"" + std::string(name) +
                                "\" (random or sensible)");
}

}  // namespace valskarn::bot
