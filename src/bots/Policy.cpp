#include "bots/Policy.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "model/Phase.hpp"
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

// The roles a role is shown as evil at the table.
std::vector<GameCharacter> EvilShownTo(GameCharacter role) {
    switch (role) {
        case GameCharacter::Merlin:
            return {GameCharacter::Morgana, GameCharacter::Oberon, GameCharacter::Assassin};
        case GameCharacter::Morgana:
            return {GameCharacter::Mordred, GameCharacter::Assassin};
        case GameCharacter::Mordred:
            return {GameCharacter::Morgana, GameCharacter::Assassin};
        case GameCharacter::Assassin:
            return {GameCharacter::Morgana, GameCharacter::Mordred};
        default:
            return {};
    }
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
            return !KnownEvilOnTeam(mind, room).empty();
        }
        // A fifth rejection hands the game to the evil side: better any team than that.
        if (CurrentAttempt(room) >= 4) {
            return true;
        }
        // Accept only a team as clean as the one this player would pick itself: nobody known to
        // be evil, and nobody trusted less than the least trusted player it would have taken.
        auto others = SeatedIds(room);
        std::erase(others, mind.UserId());
        std::vector<double> distrust;
        for (const auto& id : others) {
            distrust.push_back(Distrust(mind, id));
        }
        std::sort(distrust.begin(), distrust.end());
        const bool onTeam = Contains(team, mind.UserId());
        const auto slots = std::ssize(team) - (onTeam ? 1 : 0);
        const double worstAccepted =
            slots > 0 && slots <= std::ssize(distrust) ? distrust[slots - 1] : 0.0;
        for (const auto& id : team) {
            if (id == mind.UserId()) {
                continue;
            }
            const double d = Distrust(mind, id);
            if (d >= kKnownEvil || d > worstAccepted + 1e-9) {
                return false;
            }
        }
        return true;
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
        for (const auto& record : mind.History()) {
            const bool evilOnTeam =
                std::any_of(record.Team.begin(), record.Team.end(), [&](const auto& id) {
                    return id == mind.UserId() || mind.KnownEvil().contains(id);
                });
            for (const auto& [voter, accept] : record.Votes) {
                if (auto found = score.find(voter); found != score.end()) {
                    found->second += evilOnTeam ? (accept ? -1.0 : 2.0) : (accept ? 0.0 : -0.5);
                }
            }
            if (auto leader = score.find(record.Leader); leader != score.end()) {
                leader->second += evilOnTeam ? -2.0 : 0.5;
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

    // How far this player trusts another on a team: known evil is the worst, then suspicion.
    // To an evil player its allies look worst, so that it leads teams with a single evil seat.
    static double Distrust(const Mind& mind, const std::string& id) {
        if (mind.KnownEvil().contains(id)) {
            return kKnownEvil;
        }
        return mind.IsEvil() ? 0.0 : mind.Suspicion(id);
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
    const auto mine = model::CharacterOfUser(room, userId_);
    if (!mine) {
        return;
    }
    role_ = static_cast<GameCharacter>(mine->Character);
    const auto shown = EvilShownTo(*role_);
    for (const auto& entry : room.GamePlay->Characters) {
        const auto character = static_cast<GameCharacter>(entry.Character);
        if (entry.UserId == userId_) {
            continue;
        }
        if (std::find(shown.begin(), shown.end(), character) != shown.end()) {
            knownEvil_.insert(entry.UserId);
        }
        if (*role_ == GameCharacter::Percival &&
            (character == GameCharacter::Merlin || character == GameCharacter::Morgana)) {
            merlinCandidates_.insert(entry.UserId);
        }
    }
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
            }
        }
    }
}

double Mind::Suspicion(const std::string& userId) const {
    double suspicion = 0;
    for (const auto& record : history_) {
        if (!record.QuestFails) {
            continue;
        }
        // Who backed a team that failed, or led it, is in doubt; who turned it down less so.
        if (*record.QuestFails > 0 && !Contains(record.Team, userId)) {
            if (const auto vote = record.Votes.find(userId); vote != record.Votes.end()) {
                suspicion += vote->second ? 0.2 : -0.2;
            }
            continue;
        }
        if (!Contains(record.Team, userId)) {
            continue;
        }
        if (*record.QuestFails > 0 && record.Leader == userId) {
            suspicion += 0.3;
        }
        // A clean quest speaks for its members, though an evil one may have passed to hide.
        if (*record.QuestFails == 0) {
            suspicion -= 0.25;
            continue;
        }
        // A good player knows its own pass, so the fails lie with the others.
        auto blamed = std::ssize(record.Team);
        if (!IsEvil() && Contains(record.Team, userId_)) {
            --blamed;
        }
        if (blamed > 0) {
            suspicion += static_cast<double>(*record.QuestFails) / static_cast<double>(blamed);
        }
    }
    return suspicion;
}

std::unique_ptr<Policy> MakeRandomPolicy() {
    return std::make_unique<RandomPolicy>();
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
    throw std::invalid_argument("Unknown policy \"" + std::string(name) +
                                "\" (random or sensible)");
}

}  // namespace valskarn::bot
