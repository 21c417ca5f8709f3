// The game's record as the server keeps it: scripted games played through a backend with its
// rules and views on, each move sent as a client sends it (worked out from the player's view).
// After every commit the stored record must hold exactly the facts known so far, and each
// player's and a stranger's view of it must hold no more than they may know.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "model/FieldPaths.hpp"
#include "model/Moves.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"
#include "protocol/Functions.hpp"
#include "protocol/ServiceError.hpp"
#include "server/Backend.hpp"
#include "server/Paths.hpp"
#include "server/views/RoomView.hpp"

namespace valskarn::server {
namespace {

namespace json = boost::json;
namespace moves = model::moves;
using model::GameEnding;
using model::GameEndReason;
using model::GameRecord;

constexpr const char* kRoom = "REC001";
constexpr const char* kStranger = "stranger";

std::string User(int seat) {
    return "u" + std::to_string(seat);
}

// What a viewer who is not seated may know of the record.
GameRecord AsStrangerSees(GameRecord record) {
    for (auto& team : record.Teams) {
        team.Votes.clear();
    }
    record.Battles.clear();
    record.Ending.reset();
    record.Roles.clear();
    return record;
}

class RecordedTable {
public:
    explicit RecordedTable(int players, BackendOptions options = {})
        : players_(players), backend_(std::make_shared<Backend>(std::move(options))) {
        model::Room room;
        room.RoomId = kRoom;
        room.Players.emplace();
        for (int i = 0; i < players; ++i) {
            room.Players->push_back({"name" + std::to_string(i), User(i), true, true});
        }
        room.RoomOwner = room.Players->front();
        room.Options["Public"] = false;
        DocumentWrite create;
        create.Collection = "room";
        create.Id = kRoom;
        create.Data = model::ToJson(room).as_object();
        backend_->Documents().Commit({}, {create});
    }

    void Start() { Call(protocol::fn::StartGame::Name); }
    void Stop() { Call(protocol::fn::StopGame::Name); }

    json::object Stored() const { return backend_->Documents().Get("room", kRoom).Data; }
    model::Room StoredRoom() const { return model::RoomFromJson(Stored()); }
    model::Room ViewOf(const std::string& viewer) const {
        return model::RoomFromJson(views::RoomViewFor(Stored(), viewer));
    }
    // As the server's own write, unjudged.
    void Overwrite(const std::string& path, json::value value) {
        Commit(nullptr, {{ParseFieldPath(path), std::move(value)}});
    }

    // `made` by `user` in one commit, worked out from the user's view as a client does.
    void Play(const std::string& user, const std::vector<model::Move>& made) {
        auto room = ViewOf(user);
        std::vector<FieldWrite> fields;
        for (const auto& move : made) {
            for (auto& change : model::ChangesOf(room, move)) {
                fields.push_back({ParseFieldPath(change.Path), std::move(change.Value)});
            }
            auto outcome = model::Apply(room, move);
            ASSERT_TRUE(outcome.Allowed()) << outcome.Refused().Reason;
            room = std::move(outcome.Value());
        }
        const Writer writer{1, user};
        Commit(&writer, std::move(fields));
    }
    void Commit(const Writer* writer, std::vector<FieldWrite> fields) {
        const auto version = backend_->Documents().Get("room", kRoom).Version;
        DocumentWrite write;
        write.Action = DocumentWrite::Kind::Update;
        write.Collection = "room";
        write.Id = kRoom;
        write.Fields = std::move(fields);
        ASSERT_TRUE(backend_->Documents().Commit({{"room", kRoom, version}}, {write}, writer));
    }

    int Players() const { return players_; }

private:
    void Call(std::string_view function) {
        backend_->Functions().Call(std::string(function),
                                   protocol::fn::RoomArguments{kRoom}.Encode(), User(0));
    }

    int players_;
    std::shared_ptr<Backend> backend_;
};

// One team put forward: how many of the voters after the crown reject it, and, once accepted,
// how many of its members play a fail.
struct Attempt {
    int Rejects = 0;
    int Fails = 0;
};

struct RecordCase {
    const char* Name;
    int Players;
    std::vector<Attempt> Attempts;
    bool NameSeer = false;    // in the hunt, if there is one
    bool StopMidway = false;  // the owner stops the game after the attempts
    GameEnding Ending;
};

// Plays a case, keeping beside it the record its script says the server must hold.
class ScriptedGame {
public:
    explicit ScriptedGame(const RecordCase& script) : script_(script), table_(script.Players) {
        table_.Start();
        expected_ = GameRecord{};
        const auto dealt = table_.StoredRoom();
        crownSeat_ = SeatOf(model::CrownHolder(dealt)->UserId);
        Check("the deal");
    }

    void Run() {
        for (const auto& attempt : script_.Attempts) {
            PutForward(attempt);
            if (HasFatalFailure() || expected_.Ending) {
                break;
            }
        }
        if (passed_ == 3 && !script_.StopMidway) {
            Hunt();
        }
        table_.Stop();
        if (!expected_.Ending) {
            expected_.Ending = GameEnding{false, GameEndReason::Stopped};
        }
        Check("the stop");
        EXPECT_EQ(expected_.Ending, script_.Ending);
    }

private:
    static bool HasFatalFailure() { return ::testing::Test::HasFatalFailure(); }

    int SeatOf(const std::string& userId) const { return std::stoi(userId.substr(1)); }
    std::string SeatAfterCrown(int step) const {
        return User((crownSeat_ + step) % script_.Players);
    }

    void PutForward(const Attempt& attempt) {
        const int n = script_.Players;
        const auto crown = SeatAfterCrown(0);
        std::vector<std::string> team;
        for (int i = 0; i < model::getMaxPlayerRound(n, round_); ++i) {
            team.push_back(SeatAfterCrown(i));
        }
        table_.Play(crown, {moves::PickTeam{crown, round_, team}});
        Check("the pick");
        table_.Play(crown,
                    {moves::ConfirmTeam{crown, round_}, moves::TeamVote{crown, round_, true}});
        expected_.Teams.push_back({round_, attempt_, crown, team, {}, false});
        Check("the confirmation");

        auto& put = expected_.Teams.back();
        std::map<std::string, bool> votes{{crown, true}};
        for (int i = 1; i < n; ++i) {
            const auto voter = SeatAfterCrown(i);
            const bool accept = i > attempt.Rejects;
            table_.Play(voter, {moves::TeamVote{voter, round_, accept}});
            votes[voter] = accept;
            if (i + 1 == n) {
                put.Votes = votes;
                put.Accepted = attempt.Rejects < n - attempt.Rejects;
                if (!put.Accepted && attempt_ == 5) {
                    End(false, GameEndReason::FiveTeamsRejected);
                }
            }
            Check("a team vote");
        }
        crownSeat_ = (crownSeat_ + 1) % n;
        if (!expected_.Teams.back().Accepted) {
            ++attempt_;
            return;
        }
        for (std::size_t i = 0; i < team.size(); ++i) {
            const bool pass = static_cast<int>(i) >= attempt.Fails;
            table_.Play(team[i], {moves::QuestVote{team[i], round_, pass}});
            if (i + 1 == team.size()) {
                const bool battlePassed = attempt.Fails < model::FailsNeeded(n, round_);
                expected_.Battles.push_back({round_, team, attempt.Fails, battlePassed});
                (battlePassed ? passed_ : failed_) += 1;
                if (failed_ == 3) {
                    End(false, GameEndReason::ThreeBattlesFailed);
                }
            }
            Check("a quest card");
        }
        ++round_;
        attempt_ = 1;
    }

    void Hunt() {
        const auto room = table_.StoredRoom();
        const auto assassin = model::CharacterOf(room, model::GameCharacter::Assassin)->UserId;
        const auto seer = model::CharacterOf(room, model::GameCharacter::Merlin)->UserId;
        auto named = seer;
        for (int seat = 0; !script_.NameSeer && named == seer; ++seat) {
            named = User(seat);
        }
        table_.Play(assassin, {moves::NameMerlin{assassin, named, std::nullopt}});
        Check("the Assassin pointing");
        table_.Play(assassin, {moves::NameMerlin{assassin, std::nullopt, true}});
        expected_.AssassinPick = named;
        End(!script_.NameSeer,
            script_.NameSeer ? GameEndReason::SeerNamed : GameEndReason::SeerMissed);
        Check("the Assassin's pick");
    }

    void End(bool goodWins, GameEndReason reason) {
        expected_.Ending = GameEnding{goodWins, reason};
        const auto room = table_.StoredRoom();
        for (const auto& entry : room.GamePlay->Characters) {
            expected_.Roles[entry.UserId] = entry.Character;
        }
    }

    // The stored record is the expected one, and every viewer sees what they may of it.
    void Check(const std::string& after) {
        SCOPED_TRACE("after " + after);
        const auto stored = table_.StoredRoom();
        ASSERT_TRUE(stored.GamePlay && stored.GamePlay->Record);
        ASSERT_EQ(*stored.GamePlay->Record, expected_);
        const bool over = expected_.Ending && expected_.Ending->Reason != GameEndReason::Stopped;
        for (int seat = 0; seat < script_.Players; ++seat) {
            const auto view = table_.ViewOf(User(seat));
            ASSERT_TRUE(view.GamePlay && view.GamePlay->Record) << User(seat);
            auto mayKnow = expected_;
            if (!over) {
                mayKnow.Roles.clear();
            }
            EXPECT_EQ(*view.GamePlay->Record, mayKnow) << User(seat);
        }
        const auto strangers = table_.ViewOf(kStranger);
        ASSERT_TRUE(strangers.GamePlay && strangers.GamePlay->Record);
        EXPECT_EQ(*strangers.GamePlay->Record, AsStrangerSees(expected_));
    }

    const RecordCase& script_;
    RecordedTable table_;
    GameRecord expected_;
    int crownSeat_ = 0;
    int round_ = 1;
    int attempt_ = 1;
    int passed_ = 0;
    int failed_ = 0;
};

class GameRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(GameRecordTest, EachCommitRecordsWhatItMakesKnownAndEachViewerSeesWhatTheyMay) {
    ScriptedGame game(GetParam());
    game.Run();
}

// Five players: teams of 2, 3, 2, 3, 3, one fail fails any battle. Seven: teams of 2, 3, 3, 4, 4,
// and the fourth battle needs two fails to fail.
INSTANTIATE_TEST_SUITE_P(
    Scripts, GameRecordTest,
    ::testing::Values(
        RecordCase{"ThreeBattlesFailed",
                   5,
                   {{0, 1}, {3, 0}, {0, 0}, {0, 1}, {0, 2}},
                   false,
                   false,
                   {false, GameEndReason::ThreeBattlesFailed}},
        RecordCase{"FiveTeamsRejected",
                   5,
                   {{0, 0}, {3, 0}, {4, 0}, {3, 0}, {4, 0}, {3, 0}},
                   false,
                   false,
                   {false, GameEndReason::FiveTeamsRejected}},
        RecordCase{"SeerNamed",
                   5,
                   {{0, 0}, {2, 0}, {0, 1}, {0, 0}},
                   true,
                   false,
                   {false, GameEndReason::SeerNamed}},
        RecordCase{"SeerMissed",
                   5,
                   {{0, 0}, {0, 0}, {0, 0}},
                   false,
                   false,
                   {true, GameEndReason::SeerMissed}},
        RecordCase{"OneFailOfTwoNeeded",
                   7,
                   {{0, 0}, {0, 1}, {0, 0}, {0, 1}},
                   false,
                   false,
                   {true, GameEndReason::SeerMissed}},
        RecordCase{"Stopped", 5, {{0, 1}, {3, 0}}, false, true, {false, GameEndReason::Stopped}}),
    [](const auto& info) { return std::string(info.param.Name); });

// Runs `write` and returns the refusal's message; empty when the write went through.
template <typename Write>
std::string RefusalOf(Write write) {
    try {
        write();
        return {};
    } catch (const protocol::ServiceError& error) {
        EXPECT_EQ(error.Code(), protocol::ErrorCode::PermissionDenied) << error.what();
        return error.what();
    }
}

TEST(GameRecordWrites, NoClientWritesTheRecordWhateverItWrites) {
    RecordedTable table(5);
    table.Start();
    const auto crown = model::CrownHolder(table.StoredRoom())->UserId;
    table.Play(crown, {moves::PickTeam{crown, 1, {User(0), User(1)}}});
    table.Play(crown, {moves::ConfirmTeam{crown, 1}, moves::TeamVote{crown, 1, true}});
    for (int seat = 0; seat < 5; ++seat) {
        if (User(seat) != crown) {
            table.Play(User(seat), {moves::TeamVote{User(seat), 1, true}});
        }
    }
    const auto record = table.StoredRoom().GamePlay->Record;
    ASSERT_TRUE(record && record->Teams.size() == 1 && record->Teams.front().Accepted);

    const std::string refused = "permission denied: GamePlay.Record is written by the server only";
    const Writer member{1, crown};
    EXPECT_EQ(RefusalOf([&] {
                  table.Commit(&member, {{ParseFieldPath("GamePlay.Record.AssassinPick"),
                                          json::value(User(0))}});
              }),
              refused);
    auto emptied = *record;
    emptied.Teams.clear();
    EXPECT_EQ(
        RefusalOf([&] {
            table.Commit(&member, {{ParseFieldPath(model::paths::Record), model::ToJson(emptied)}});
        }),
        refused);
    // A stranger writing back the record it was not shown is refused alike, right guess or not.
    const Writer stranger{2, kStranger};
    EXPECT_EQ(RefusalOf([&] {
                  table.Commit(&stranger,
                               {{ParseFieldPath(model::paths::Record), model::ToJson(*record)}});
              }),
              refused);
    EXPECT_EQ(table.StoredRoom().GamePlay->Record, record);

    // The whole game written back from a player's model, with a quest card in it, keeps the
    // record.
    const auto voter = User(0);
    auto view = table.ViewOf(voter);
    view.GamePlay->GameRounds.at("1").PassFail = model::VoteList{model::MakeVote(voter, false)};
    const Writer writer{3, voter};
    table.Commit(&writer,
                 {{ParseFieldPath(model::fields::GamePlay), model::ToJson(*view.GamePlay)}});
    const auto after = table.StoredRoom();
    EXPECT_EQ(after.GamePlay->Record, record);
    EXPECT_EQ(model::FindVote(after.GamePlay->GameRounds.at("1").PassFail, voter), false);
}

// A game whose record is gone or unreadable plays on; the record is left as it was.
TEST(GameRecordWrites, AGameWithoutAReadableRecordPlaysOnWithoutOne) {
    for (const auto* stored : {"null", R"({"Teams": 3})"}) {
        SCOPED_TRACE(stored);
        RecordedTable table(5);
        table.Start();
        table.Overwrite(std::string(model::paths::Record), json::parse(stored));
        const auto crown = model::CrownHolder(table.StoredRoom())->UserId;
        table.Play(crown, {moves::PickTeam{crown, 1, {User(0), User(1)}}});
        table.Play(crown, {moves::ConfirmTeam{crown, 1}, moves::TeamVote{crown, 1, true}});
        EXPECT_EQ(model::getGameRoundStatus(table.StoredRoom()),
                  model::GameRoundStatus::TEAM_SELECT_FINISHED);
        EXPECT_EQ(table.Stored().at("GamePlay").at("Record"), json::parse(stored));
        // What cannot be read is shown to no one.
        EXPECT_TRUE(
            views::RoomViewFor(table.Stored(), crown).at("GamePlay").at("Record").is_null());
        table.Stop();
        EXPECT_EQ(table.Stored().at("GamePlay").at("Record"), json::parse(stored));
    }
}

// A room the record would take past the store's size limit still takes the game's move.
TEST(GameRecordWrites, ARecordTooLongToKeepLeavesTheGamesCommitAlone) {
    std::size_t limit = 0;
    {
        RecordedTable probe(5);
        probe.Start();
        const auto crown = model::CrownHolder(probe.StoredRoom())->UserId;
        probe.Play(crown, {moves::PickTeam{crown, 1, {User(0), User(1)}}});
        // Room for the confirmation and its vote, not for the team it adds to the record.
        limit = json::serialize(probe.Stored()).size() + 60;
    }
    BackendOptions options;
    options.MaxDocumentBytes = limit;
    RecordedTable table(5, options);
    table.Start();
    const auto crown = model::CrownHolder(table.StoredRoom())->UserId;
    table.Play(crown, {moves::PickTeam{crown, 1, {User(0), User(1)}}});
    table.Play(crown, {moves::ConfirmTeam{crown, 1}, moves::TeamVote{crown, 1, true}});
    const auto room = table.StoredRoom();
    EXPECT_EQ(model::getGameRoundStatus(room), model::GameRoundStatus::TEAM_SELECT_FINISHED);
    EXPECT_EQ(room.GamePlay->Record, GameRecord{});
}

}  // namespace
}  // namespace valskarn::server

namespace valskarn::model {
// Failures name the records by their stored form.
void PrintTo(const GameRecord& record, std::ostream* out) {
    *out << boost::json::serialize(ToJson(record));
}
}  // namespace valskarn::model
