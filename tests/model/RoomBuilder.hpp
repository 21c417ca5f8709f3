#pragma once
// Builds room documents for the model tests: n players "u0".."u<n-1>" (u0 owns the room), a game
// at round 1 with five empty rounds, roles dealt in table order (u0 is Merlin, the last player
// the Assassin) and the crown on u0.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/FieldPaths.hpp"
#include "model/Room.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"

namespace valskarn::model::testing {

inline std::string User(std::int32_t position) {
    return "u" + std::to_string(position);
}

class RoomBuilder {
public:
    explicit RoomBuilder(std::int32_t players) {
        room_.RoomId = "ROOM01";
        room_.Players.emplace();
        for (std::int32_t i = 0; i < players; ++i) {
            room_.Players->push_back(Player{"name" + std::to_string(i), User(i), true, true});
        }
        if (players > 0) {
            room_.RoomOwner = room_.Players->front();
        }
        room_.InGame = true;
        room_.CreatedAt = 1'700'000'000;
        room_.Version = Constants::VERSION;
        room_.Options["Public"] = false;
        auto& gamePlay = room_.GamePlay.emplace();
        gamePlay.GameStarted = true;
        gamePlay.CurrentRound = 1;
        const auto roles = RolesInPlay(players);
        for (std::size_t i = 0; i < roles.size(); ++i) {
            gamePlay.Characters.push_back(CharacterPlayerMap{
                User(static_cast<std::int32_t>(i)), static_cast<std::int32_t>(roles[i]), i == 0});
        }
        for (std::int32_t round = 1; round <= 5; ++round) {
            gamePlay.GameRounds[paths::RoundKey(round)] = GameRound{};
        }
    }

    RoomBuilder& Lobby() {
        room_.InGame = false;
        room_.GamePlay.reset();
        return *this;
    }
    RoomBuilder& CurrentRound(std::int32_t round) {
        room_.GamePlay->CurrentRound = round;
        return *this;
    }
    RoomBuilder& Crown(const std::string& userId) {
        for (auto& entry : room_.GamePlay->Characters) {
            entry.IsTurn = entry.UserId == userId;
        }
        return *this;
    }
    RoomBuilder& Skips(std::int32_t round, std::int32_t count) {
        At(round).SkipCount = count;
        return *this;
    }
    // The team as picked so far; `confirmed` marks it SelectFinished.
    RoomBuilder& Team(std::int32_t round, std::vector<std::string> userIds, bool confirmed = true) {
        At(round).SelectedPlayers = std::move(userIds);
        At(round).SelectFinished = confirmed;
        return *this;
    }
    // One letter per player in Players order: 'A' accept, 'R' reject, '-' no vote.
    RoomBuilder& TeamVote(std::int32_t round, std::string_view letters) {
        auto& votes = At(round).AcceptOrReject.emplace();
        for (std::size_t i = 0; i < letters.size(); ++i) {
            if (letters[i] != '-') {
                votes.push_back(MakeVote(User(static_cast<std::int32_t>(i)), letters[i] == 'A'));
            }
        }
        return *this;
    }
    // One letter per team member in team order: 'P' pass, 'F' fail, '-' no vote.
    RoomBuilder& QuestVote(std::int32_t round, std::string_view letters) {
        auto& stored = At(round);
        auto& votes = stored.PassFail.emplace();
        for (std::size_t i = 0; i < letters.size(); ++i) {
            if (letters[i] != '-') {
                votes.push_back(MakeVote(stored.SelectedPlayers->at(i), letters[i] == 'P'));
            }
        }
        return *this;
    }
    // A round played out: the first team-size players went, all accepted, and it passed or
    // failed by the fewest fails that fail it.
    RoomBuilder& Played(std::int32_t round, bool passed) {
        const std::int32_t total = static_cast<std::int32_t>(room_.Players->size());
        const std::int32_t size = getMaxPlayerRound(total, round);
        std::vector<std::string> team;
        for (std::int32_t i = 0; i < size; ++i) {
            team.push_back(User(i));
        }
        Team(round, team);
        TeamVote(round, std::string(static_cast<std::size_t>(total), 'A'));
        std::string quest(static_cast<std::size_t>(size), 'P');
        if (!passed) {
            quest.replace(0, static_cast<std::size_t>(FailsNeeded(total, round)),
                          static_cast<std::size_t>(FailsNeeded(total, round)), 'F');
        }
        return QuestVote(round, quest);
    }
    RoomBuilder& MerlinPick(std::optional<std::string> userId, bool confirmed) {
        room_.GamePlay->MerlinId = std::move(userId);
        room_.GamePlay->MerlinSelected = confirmed;
        return *this;
    }
    RoomBuilder& Edit(const std::function<void(Room&)>& edit) {
        edit(room_);
        return *this;
    }

    Room Build() const { return room_; }

private:
    GameRound& At(std::int32_t round) { return room_.GamePlay->GameRounds[paths::RoundKey(round)]; }

    Room room_;
};

}  // namespace valskarn::model::testing
