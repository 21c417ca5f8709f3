#pragma once
// How a bot decides: what its role lets it know, what it has seen of the table, and the choices
// of a team, a team vote, a quest vote and the Assassin's guess.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/Room.hpp"

namespace valskarn::bot {

// One team as it was voted on: kept when every vote is in, because a rejection clears the
// votes from the document.
struct TeamRecord {
    std::int32_t Round = 0;
    std::int32_t Attempt = 0;  // the round's SkipCount when the team was voted on
    std::string Leader;
    std::vector<std::string> Team;
    std::map<std::string, bool> Votes;
    bool Accepted = false;
    std::optional<std::int32_t> QuestFails;  // known once the round is finished
};

// What one player knows and remembers during a game.
class Mind {
public:
    explicit Mind(std::uint64_t seed);

    // A new game: forget the last one and learn the role dealt to `userId` in `room`.
    void StartGame(const model::Room& room, std::string userId);
    // Remembers what the snapshot shows (complete team votes, finished quests).
    void Observe(const model::Room& room);

    const std::string& UserId() const { return userId_; }
    std::optional<model::GameCharacter> Role() const { return role_; }
    bool IsEvil() const;
    // Players this role is shown as evil (the player's own seat excluded).
    const std::set<std::string>& KnownEvil() const { return knownEvil_; }
    // Percival's two candidates for Merlin (Merlin and Morgana).
    const std::set<std::string>& MerlinCandidates() const { return merlinCandidates_; }
    const std::vector<TeamRecord>& History() const { return history_; }
    // How likely `userId` holds an evil role, from every placing of the evil seats that fits
    // this player's knowledge and the quests so far; 1 for a known evil player.
    double EvilChance(const std::string& userId) const;
    // How likely none of `team` is evil.
    double CleanChance(const std::vector<std::string>& team) const;

    std::mt19937_64& Random() { return random_; }

private:
    std::string userId_;
    std::mt19937_64 random_;
    std::optional<model::GameCharacter> role_;
    std::set<std::string> knownEvil_;
    std::set<std::string> merlinCandidates_;
    std::vector<TeamRecord> history_;
    std::vector<std::string> seated_;
    std::int32_t evilCount_ = 0;
    std::map<std::string, double> evilChance_;

    void UpdateBeliefs();
    double WeightOf(const std::set<std::string>& evil, std::int32_t total) const;
    static bool HasMordred(std::int32_t total);
};

class Policy {
public:
    virtual ~Policy() = default;
    // A team of `size` players for the crown holder.
    virtual std::vector<std::string> ChooseTeam(Mind& mind, const model::Room& room,
                                                std::int32_t size) = 0;
    // True to accept the current round's team.
    virtual bool VoteTeam(Mind& mind, const model::Room& room) = 0;
    // True to pass the current round's quest.
    virtual bool VoteQuest(Mind& mind, const model::Room& room) = 0;
    // The Assassin's guess of who is Merlin.
    virtual std::string NameMerlin(Mind& mind, const model::Room& room) = 0;
};

// "random": random teams and team votes; good players pass quests, evil ones fail at random;
// the Assassin names anyone.
std::unique_ptr<Policy> MakeRandomPolicy();
// "sensible": each plays from what its role may know. Good players weigh every placing of the
// evil seats that fits their knowledge, the quests and the votes, pick the teams most likely
// clean and turn down the others (Merlin now and then lets one through to hide); evil players
// back teams carrying one of theirs and fail when their fails decide the quest; the Assassin
// names whoever turned down the teams Merlin could see were evil.
std::unique_ptr<Policy> MakeSensiblePolicy();
// "stubborn": as "random", but every team vote is a reject.
std::unique_ptr<Policy> MakeStubbornPolicy();
// By name; throws std::invalid_argument for an unknown one.
std::unique_ptr<Policy> MakePolicy(std::string_view name);

}  // namespace valskarn::bot
