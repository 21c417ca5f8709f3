// Random legal games at every table size, played over server sessions with the views on. Every
// snapshot each connection receives is decoded and set against the stored document of the same
// version: the table screen's reveal, marks, board, phase and due moves must come out the same
// for that player, and the snapshot must carry no role or vote the player may not see.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "ViewTable.hpp"
#include "game/Crown.hpp"
#include "model/FieldPaths.hpp"
#include "model/Hidden.hpp"
#include "model/Phase.hpp"
#include "model/Reveal.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"

namespace valskarn::testing {
namespace {

namespace json = boost::json;
using model::GameCharacter;
using model::GameRoundStatus;
using model::MoveKind;

// MERLIN_SELECT is not an end: the battles are done by then, but the roles must still stay hidden
// until a side has won.
bool IsOver(GameRoundStatus status) {
    return status == GameRoundStatus::GOOD_TEAM_WINS || status == GameRoundStatus::BAD_TEAM_WINS;
}

// Builds the whole list, because the Characters field is written back as one value and not entry
// by entry.
json::value CharactersJson(const std::vector<model::CharacterPlayerMap>& characters) {
    json::array list;
    for (const auto& entry : characters) {
        list.push_back(model::ToJson(entry));
    }
    return list;
}

// What the table screen draws from a room, for one viewer.
struct Rendering {
    GameRoundStatus Phase = GameRoundStatus::UNDEFINED;
    // One text line for each seat. Facts become text so that two renderings compare with plain
    // equality and a failure shows the differing line.
    std::vector<std::string> Reveal;
    std::vector<std::string> Board;
    std::vector<MoveKind> Moves;
    // Compares the lines in order, so a view that holds the same seats or moves in another order
    // counts as different.
    bool operator==(const Rendering&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and calls it when an EXPECT_EQ on two
// renderings fails, so the message shows readable lines instead of raw bytes.
void PrintTo(const Rendering& rendering, std::ostream* out) {
    *out << model::StatusName(rendering.Phase);
    for (const auto* lines : {&rendering.Reveal, &rendering.Board}) {
        for (const auto& line : *lines) {
            *out << "\n  " << line;
        }
    }
    for (const auto move : rendering.Moves) {
        *out << "\n  due " << model::MoveName(move);
    }
}

// Runs the model's own functions on whatever room it is given, a view or the stored document.
// Equal results mean that hiding data took nothing from the screen.
Rendering Render(const model::Room& room, const std::string& viewer) {
    Rendering out;
    out.Phase = model::getGameRoundStatus(room);
    // Outside a game the phase alone is compared. Past this point GamePlay and Players are
    // dereferenced unchecked, so a room with InGame set must have both.
    if (!room.InGame) {
        return out;
    }
    // The role number enters the line just where ShowsRole is set. Elsewhere a view may hold a
    // placeholder where the document holds the real role, and the two lines still match.
    for (const auto& seat : model::RevealFor(room, viewer)) {
        out.Reveal.push_back(
            seat.UserId + (seat.Own ? " own" : "") +
            (seat.Sight.ShowsRole ? " role=" + std::to_string(seat.Character) : std::string()) +
            (seat.Sight.MarkedEvil ? " marked" : "") + (seat.Sight.Combined ? " combined" : "") +
            (seat.SideShownToAll ? " shown-evil" : ""));
    }
    const auto& play = *room.GamePlay;
    const auto n = static_cast<std::int32_t>(room.Players->size());
    for (std::int32_t k = 1; k <= 5; ++k) {
        const auto& round = model::GetRound(room, k);
        const auto votes = model::CountVotes(round.AcceptOrReject);
        const auto quest = model::CountVotes(round.PassFail);
        // The fail count is drawn when the team is locked, all n team votes are in and the quest
        // votes have reached the team size. Before that, others' quest votes are null in a view,
        // so their count could differ from the stored one.
        const bool painted = round.SelectFinished && votes.Total == n &&
                             quest.Total == model::getMaxPlayerRound(n, k);
        // The vote totals are written even while voting goes on, so a view has to keep one element
        // for each vote cast and may blank just its value. Rejects wait until all n votes are in,
        // for example until the seventh at a table of seven.
        out.Board.push_back(
            std::to_string(k) +
            " team=" + std::to_string((round.SelectedPlayers ? round.SelectedPlayers->size() : 0)) +
            " finished=" + std::to_string(round.SelectFinished) +
            " votes=" + std::to_string(votes.Total) + " quest=" + std::to_string(quest.Total) +
            " skips=" + std::to_string(round.SkipCount) +
            (votes.Total == n ? " rejects=" + std::to_string(votes.Against) : std::string()) +
            (painted ? " fails=" + std::to_string(quest.Against) : std::string()));
    }
    const auto crown = model::CrownHolder(room);
    out.Board.push_back("crown=" + (crown ? crown->UserId : std::string("none")) +
                        " round=" + std::to_string(play.CurrentRound) +
                        " merlin=" + play.MerlinId.value_or("") +
                        " selected=" + std::to_string(play.MerlinSelected));
    out.Moves = model::DueMoves(room, viewer);
    return out;
}

// The view of `viewer` carries nothing the viewer may not see.
void ExpectNothingHidden(const json::object& view, const model::Room& stored,
                         const std::string& viewer, bool member) {
    // The roles and the record are checked on the decoded room, while the votes further down are
    // read from the raw JSON, where voter keys and null values can be told apart.
    const auto room = model::RoomFromJson(json::value(view));
    if (!room.GamePlay) {
        return;
    }
    // A view can carry GamePlay while InGame is false, and it is checked then too. The phase is
    // worked out on a copy with the flag set, which leaves the stored room as it was.
    auto phaseRoom = stored;
    phaseRoom.InGame = true;
    const auto phase = model::getGameRoundStatus(phaseRoom);
    for (const auto& entry : room.GamePlay->Characters) {
        const bool placeholder = model::AsHiddenRole(entry.Character).has_value();
        // A stranger must get exactly the Unknown placeholder for each seat, even after the game
        // has ended. Another kind of placeholder would already tell something about the role.
        if (!member) {
            EXPECT_EQ(entry.Character, model::CharacterValue(model::HiddenRole::Unknown));
            continue;
        }
        // A real role may reach a member in three cases: it is their own, the game is over, or it
        // is the Assassin while Merlin is being named.
        const bool mayShow =
            entry.UserId == viewer || IsOver(phase) ||
            (phase == GameRoundStatus::MERLIN_SELECT &&
             entry.Character == static_cast<std::int32_t>(GameCharacter::Assassin));
        EXPECT_TRUE(placeholder || mayShow)
            << viewer << " sees the role " << entry.Character << " of " << entry.UserId;
    }
    const auto n = static_cast<std::int32_t>(room.Players->size());
    const auto& rounds = view.at("GamePlay").at("GameRounds").as_object();
    for (const auto& [key, round] : rounds) {
        const auto k = std::stoi(std::string(key));
        for (const auto* name : {"AcceptOrReject", "PassFail"}) {
            const auto* list = round.as_object().if_contains(name);
            // A round without votes may leave the list out or hold null; neither has anything to
            // check.
            if (list == nullptr || list->is_null()) {
                continue;
            }
            const auto& votes = list->as_array();
            const bool team = std::string_view(name) == "AcceptOrReject";
            // A team vote is complete with one vote from each of the n players, a quest vote with
            // one from each team member. At a table of seven, six team votes still count as
            // incomplete, so the others' values must be null.
            const bool complete =
                std::cmp_equal(votes.size(), team ? n : model::getMaxPlayerRound(n, k));
            bool failSeen = false;
            for (const auto& element : votes) {
                for (const auto& vote : element.as_object()) {
                    // Strangers get the number of votes and nothing else: no voter and no value,
                    // whether the vote is complete or not.
                    if (!member) {
                        EXPECT_EQ(vote.key(), model::AnonymousVoter);
                        EXPECT_TRUE(vote.value().is_null());
                    } else if (!team && complete) {
                        // Values only, passes first: nothing of who voted or when.
                        EXPECT_EQ(vote.key(), model::AnonymousVoter);
                        // Passes must come before fails. The values true, true, false are
                        // accepted; with true, false, true the second element sets failSeen and
                        // the third then fails the check. A null value would make as_bool throw.
                        EXPECT_FALSE(failSeen && vote.value().as_bool());
                        failSeen = failSeen || !vote.value().as_bool();
                    } else if (!complete && vote.key() != viewer) {
                        EXPECT_TRUE(vote.value().is_null())
                            << viewer << " sees the " << name << " vote of " << vote.key();
                    }
                }
            }
        }
    }
    // The record holds no vote before all are in and no role before the end; each viewer gets
    // the stored one less what they may not know yet.
    ASSERT_EQ(room.GamePlay->Record.has_value(), stored.GamePlay->Record.has_value());
    if (!stored.GamePlay->Record) {
        return;
    }
    // The expected record starts as a copy of the stored one and loses what this viewer may not
    // know. Comparing whole records also catches a view that withholds too much.
    auto mayKnow = *stored.GamePlay->Record;
    for (auto& team : mayKnow.Teams) {
        // Checked on the stored record before any trimming: a team holds either no votes or all n,
        // so a partial vote cannot leak through the record.
        EXPECT_TRUE(team.Votes.empty() || std::cmp_equal(team.Votes.size(), n));
        if (!member) {
            team.Votes.clear();
        }
    }
    if (!IsOver(phase)) {
        EXPECT_TRUE(mayKnow.Roles.empty());
    }
    // A stranger's expected record keeps its list of teams, now without votes, but gives up the
    // battles, the ending and the roles.
    if (!member) {
        mayKnow.Battles.clear();
        mayKnow.Ending.reset();
        mayKnow.Roles.clear();
    }
    EXPECT_EQ(*room.GamePlay->Record, mayKnow) << viewer;
}

// Plays one game by repeating three steps: check the frames that have come in, look at the stored
// phase, then let one randomly chosen seat make a move it has due. The seed goes to both the table
// and the move choices.
class RandomGame {
public:
    RandomGame(int players, std::uint64_t seed) : table_(players, seed), random_(seed) {
        table_.Start();
    }

    // Plays to the end; the phases reached.
    std::set<GameRoundStatus> Play() {
        std::set<GameRoundStatus> phases;
        // The bound turns a stuck game into a failure instead of a hang. Ten players voting on
        // five teams in each of five rounds make 250 team moves, and quest votes add at most 50,
        // so a full game fits.
        for (int step = 0; step < 600; ++step) {
            // Checking comes before the test for the end, so the snapshots of the final version
            // are checked as well.
            CheckNewFrames();
            const auto stored = table_.StoredRoom();
            const auto phase = model::getGameRoundStatus(stored);
            phases.insert(phase);
            if (IsOver(phase)) {
                LateCrownCallChangesNothing();
                return phases;
            }
            MakeOneDueMove();
        }
        ADD_FAILURE() << "the game did not end";
        return phases;
    }

private:
    void CheckNewFrames() {
        auto& seats = table_.Seats();
        // The index one past the last seat stands for the stranger, so both kinds of viewer go
        // through the same loop.
        for (std::size_t i = 0; i <= seats.size(); ++i) {
            auto& seat = i < seats.size() ? *seats[i] : table_.Stranger();
            const bool member = i < seats.size();
            // A reference into the map, starting at zero for a new seat. Advancing it in the loop
            // is what keeps later calls from checking the same snapshots again.
            auto& checked = checked_[i];
            for (; checked < seat.Snapshots().size(); ++checked) {
                const auto& received = seat.Snapshots()[checked];
                const auto& stored = table_.StoredVersion(received.Version);
                const auto full = model::RoomFromJson(json::value(stored));
                const auto view = model::RoomFromJson(json::value(received.Data));
                SCOPED_TRACE("seat " + std::to_string(i) + " version " +
                             std::to_string(received.Version));
                ExpectNothingHidden(received.Data, full, seat.UserId(), member);
                // The stranger's screen is not compared, since even complete votes arrive there
                // without values and the drawing has to differ.
                if (member) {
                    EXPECT_EQ(Render(view, seat.UserId()), Render(full, seat.UserId()));
                }
            }
        }
    }

    void MakeOneDueMove() {
        std::vector<std::pair<SeatSession*, MoveKind>> due;
        for (auto& seat : table_.Seats()) {
            // Due moves come from what each seat last received, not from the stored document, so a
            // view that hides too much for its player to act would stall the game and show up
            // here.
            for (const auto move : model::DueMoves(seat->LastRoom(), seat->UserId())) {
                due.emplace_back(seat.get(), move);
            }
        }
        ASSERT_FALSE(due.empty()) << "nobody has a move to make";
        // The draw is over pairs of seat and move, so seats vote in a random order.
        const auto [seat, move] = due[Pick(due.size())];
        Make(*seat, move);
    }

    // count must be at least 1, because count - 1 would wrap around at zero. The caller asserts
    // that its list is not empty first.
    std::size_t Pick(std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
    }
    bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }

    void Make(SeatSession& seat, MoveKind move) {
        const auto view = seat.LastRoom();
        const auto round = view.GamePlay->CurrentRound;
        const auto& me = seat.UserId();
        switch (move) {
            case MoveKind::PickTeam: {
                auto ids = std::vector<std::string>();
                for (const auto& player : *view.Players) {
                    ids.push_back(player.UserId);
                }
                std::shuffle(ids.begin(), ids.end(), random_);
                // Shuffling all the ids and keeping the first ones gives a random team of the
                // required size with no player twice.
                ids.resize(static_cast<std::size_t>(
                    model::getMaxPlayerRound(static_cast<std::int32_t>(ids.size()), round)));
                json::array team(ids.begin(), ids.end());
                table_.Update(seat, model::paths::SelectedPlayers(round), team);
                // The team is stored first. Locking it and adding the picker's own accepting vote
                // then share one commit, so no version shows a locked team without that vote.
                table_.Transact(seat, [&](const model::Room& now) {
                    auto votes =
                        model::GetRound(now, round).AcceptOrReject.value_or(model::VoteList{});
                    votes.push_back(model::MakeVote(me, true));
                    return json::array{
                        SetField(model::paths::SelectFinished(round), true),
                        SetField(model::paths::AcceptOrReject(round), model::ToJson(votes))};
                });
                break;
            }
            case MoveKind::VoteTeam:
            case MoveKind::VoteQuest: {
                const bool team = move == MoveKind::VoteTeam;
                const auto role = model::CharacterOfUser(view, me)->Character;
                // Good players always pass a quest, and the others fail half of theirs. Team votes
                // accept with probability 0.65, which lets play move on while still producing
                // rejected teams.
                const bool value = team ? Chance(0.65) : (model::IsGood(role) || Chance(0.5));
                table_.Transact(seat, [&](const model::Room& now) {
                    const auto& r = model::GetRound(now, round);
                    // The list comes from the seat's view, where other players' values are null
                    // until the vote is complete. It goes back whole with the new vote at the end,
                    // just as a client would send it.
                    auto votes = (team ? r.AcceptOrReject : r.PassFail).value_or(model::VoteList{});
                    votes.push_back(model::MakeVote(me, value));
                    return json::array{SetField(
                        team ? model::paths::AcceptOrReject(round) : model::paths::PassFail(round),
                        model::ToJson(votes))};
                });
                break;
            }
            case MoveKind::NameMerlin: {
                const auto& players = *view.Players;
                // The pick is over all players, the namer included, so both a right and a wrong
                // guess can occur.
                const auto& named = players[Pick(players.size())].UserId;
                // The id is written before the flag, so no version has the choice marked as made
                // while the name is still missing.
                table_.Update(seat, std::string(model::paths::MerlinId), json::value(named));
                table_.Update(seat, std::string(model::paths::MerlinSelected), true);
                break;
            }
        }
    }

    // The owner's client may still give the crown to the Assassin from its view: it is
    // admitted and changes nothing.
    void LateCrownCallChangesNothing() {
        const auto before = table_.StoredRoom();
        // Games that ended without Merlin being named have no such late call to try.
        if (!before.GamePlay->MerlinSelected) {
            return;
        }
        const auto versions = table_.Owner().Snapshots().size();
        EXPECT_NO_THROW(table_.Transact(table_.Owner(), [](const model::Room& now) {
            return json::array{SetField(std::string(model::paths::Characters),
                                        CharactersJson(game::CrownToAssassin(now)))};
        }));
        EXPECT_EQ(table_.StoredRoom(), before);
        // Only the doc.get answer of the transaction: no new version went out.
        EXPECT_EQ(table_.Owner().Snapshots().size(), versions + 1);
    }

    ViewTable table_;
    // All choices draw from this one generator, so a failing seed can be played again.
    std::mt19937_64 random_;
    // How many snapshots of each seat have been checked, by seat index, with the stranger under
    // the last one.
    std::map<std::size_t, std::size_t> checked_;
};

TEST(ViewPropertyTest, EveryViewerRendersTheSameTableAndSeesNothingHidden) {
    std::set<GameRoundStatus> reached;
    for (int players = 5; players <= 10; ++players) {
        for (std::uint64_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(std::to_string(players) + " players, seed " + std::to_string(seed));
            // The sum gives each game its own seed: 105 for five players with seed 1, up to 610
            // for ten players with seed 6. All 36 differ because the player count stays below 100.
            RandomGame game(players, seed * 100 + static_cast<std::uint64_t>(players));
            const auto phases = game.Play();
            reached.insert(phases.begin(), phases.end());
            // Stops at the first failing game, so its trace is not buried under failures from
            // later ones.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
    // A finished round is never stored: the server opens the next one in the same commit.
    for (const auto phase :
         {GameRoundStatus::TEAM_SELCTION, GameRoundStatus::TEAM_SELECT_FINISHED,
          GameRoundStatus::TEAM_SELECT_VOTE_FINISHED, GameRoundStatus::MERLIN_SELECT,
          GameRoundStatus::GOOD_TEAM_WINS, GameRoundStatus::BAD_TEAM_WINS}) {
        // Guards against an empty success: the checks above prove little about a phase that no
        // game has reached.
        EXPECT_TRUE(reached.contains(phase)) << model::StatusName(phase);
    }
}

}  // namespace
}  // namespace valskarn::testing
