// Whole bot games against a real valskarn-server process, with the views on as always: they
// reach every ending, and a player's own connections, tapped, never receive a hidden role or
// another player's quest vote before the game ends.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "bots/BotPlayer.hpp"
#include "bots/Policy.hpp"
#include "model/Hidden.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/client/ws/WebSocketTransport.hpp"
#include "support/HostedGame.hpp"
#include "tools/bot/BotRun.hpp"
#include "tools/bot/Table.hpp"
#include "tools/launch/ServerChild.hpp"

namespace valskarn::bot {
namespace {

namespace json = boost::json;

#ifdef VALSKARN_SERVER_BINARY
constexpr const char* kServerBinary = VALSKARN_SERVER_BINARY;
#else
constexpr const char* kServerBinary = "";
#endif

// Needs a path set by the build and a file that exists there now. The tests skip otherwise, so a
// build without the server does not fail.
bool HaveServer() {
    return !std::string(kServerBinary).empty() && std::filesystem::exists(kServerBinary);
}

// The process id keeps test processes running side by side apart. Anything left under the same
// name is deleted first, so a server starts with no stored rooms.
std::filesystem::path FreshDataDir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() /
               ("valskarn-views-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Plays batches of games until the four endings have turned up, adding the counts over the runs.
// Each batch gets its own server and data directory.
TEST(ViewedBotGamesTest, GamesOverTheServerReachEveryEnding) {
    if (!HaveServer()) {
        GTEST_SKIP() << "valskarn-server is not part of this build";
    }
    std::map<Ending, std::int64_t> endings;
    std::uint64_t seed = 1;
    // Stops early once four different endings are on record. Run 0 uses stubborn bots, odd runs
    // sensible ones and later even runs random ones, because no single policy is likely to give
    // all four.
    for (int run = 0; run < 12 && endings.size() < 4; ++run) {
        RunSettings settings;
        settings.SpawnServer = kServerBinary;
        settings.DataDir = FreshDataDir("run" + std::to_string(run)).string();
        // Walks through the table sizes: run 0 has 5 players, run 5 has 10, and run 6 starts again
        // at 5.
        settings.Players = 5 + run % 6;
        settings.Games = 4;
        settings.Seed = seed++;
        // Random votes almost never turn down five teams in a row; stubborn ones always do.
        settings.Policy = run == 0 ? "stubborn" : run % 2 == 0 ? "random" : "sensible";
        settings.Quiet = true;
        settings.GameTimeout = std::chrono::seconds(30);
        std::ostringstream out;
        // Nothing sets this flag, so a run ends by finishing its games or by failing, for instance
        // on the game timeout.
        std::atomic<bool> stop{false};
        const auto result = RunBots(settings, out, stop);
        // Removed before the assertions, so a failed run leaves no directory behind.
        std::filesystem::remove_all(settings.DataDir);
        // The streamed part is evaluated just when the assertion fails, which matters because
        // front() on an empty list is undefined.
        ASSERT_TRUE(result.Ok()) << result.Failures.front();
        EXPECT_EQ(result.Totals.Errors, 0) << result.Totals.ErrorSamples.front();
        EXPECT_EQ(result.Totals.GamesPlayed, settings.Games);
        for (const auto& [ending, count] : result.Totals.Endings) {
            endings[ending] += count;
        }
    }
    for (const auto ending : {Ending::MerlinSurvived, Ending::MerlinNamed,
                              Ending::ThreeFailedBattles, Ending::FiveRejectedTeams}) {
        // Indexing adds a zero for an ending that never came up, so a missing one fails here by
        // name.
        EXPECT_GT(endings[ending], 0) << EndingName(ending);
    }
}

// Every frame the server sends to a player's connections, kept for the checks.
class TappedConnector : public platform::client::Connector {
public:
    explicit TappedConnector(std::shared_ptr<platform::client::Connector> inner)
        : inner_(std::move(inner)) {}

    // Each connection gets its own Tap but records into this one list, so a second connection or a
    // reconnect is covered too. A Tap keeps a reference to this connector, which must therefore
    // outlive it.
    std::unique_ptr<platform::client::Transport> Connect() override {
        return std::make_unique<Tap>(inner_->Connect(), *this);
    }

    std::vector<std::string> Frames() const {
        // Frames may arrive on a transport thread while the test reads. The copy made under the
        // lock lets the caller go through them without holding it.
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    class Tap : public platform::client::Transport {
    public:
        Tap(std::unique_ptr<platform::client::Transport> inner, TappedConnector& owner)
            : inner_(std::move(inner)), owner_(owner) {}
        // Puts a recording step in front of the client's own handler. The handler captures this
        // Tap, so the Tap must live for as long as the inner transport can deliver frames.
        void Open(FrameHandler onFrame, ClosedHandler onClosed) override {
            inner_->Open(
                [this, onFrame = std::move(onFrame)](std::string frame) {
                    // Recording has to come first, because the next line moves the frame away.
                    owner_.Record(frame);
                    onFrame(std::move(frame));
                },
                std::move(onClosed));
        }
        // Outgoing frames pass through unrecorded; the checks are about what the server sends.
        void Send(std::string frame) override { inner_->Send(std::move(frame)); }
        void Close() override { inner_->Close(); }

    private:
        std::unique_ptr<platform::client::Transport> inner_;
        TappedConnector& owner_;
    };

    void Record(const std::string& frame) {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
    }

    std::shared_ptr<platform::client::Connector> inner_;
    mutable std::mutex mutex_;
    std::vector<std::string> frames_;
};

// The room snapshots in a frame: a listener event, or the answer to a get.
std::vector<json::object> RoomSnapshotsIn(const std::string& text) {
    // Holds at most one snapshot. An empty result lets the caller loop over any frame without
    // asking what kind it is.
    std::vector<json::object> found;
    const auto frame = json::parse(text).as_object();
    const json::value* snapshot = nullptr;
    if (const auto* event = frame.if_contains("event"); event && *event == "doc.snapshot") {
        // Points into the parsed frame above, which lives until the function returns; the data is
        // copied out before that.
        snapshot = &frame.at("snapshot");
    } else if (const auto* result = frame.if_contains("result");
               result && result->is_object() && result->as_object().contains("data") &&
               result->as_object().contains("version")) {
        snapshot = result;
    }
    // Snapshots of other collections are passed over, as are those of a room that does not exist,
    // which have no game to check.
    if (snapshot && snapshot->at("collection") == "room" && snapshot->at("exists").as_bool()) {
        found.push_back(snapshot->at("data").as_object());
    }
    return found;
}

// What the spy may see, by the phase its own view gives (the same phase as the whole
// document's, for a seated player).
void ExpectNothingHiddenFrom(const std::string& spy, const json::object& data) {
    const auto room = model::RoomFromJson(json::value(data));
    if (!room.InGame || !room.GamePlay) {
        return;
    }
    // Once a side has won, the roles and votes are no longer secret, so the checks end there.
    const auto phase = model::getGameRoundStatus(room);
    if (phase == model::GameRoundStatus::GOOD_TEAM_WINS ||
        phase == model::GameRoundStatus::BAD_TEAM_WINS) {
        return;
    }
    for (const auto& entry : room.GamePlay->Characters) {
        // Before the end, a real role may be the spy's own, or the Assassin's while Merlin is
        // being named. Anything else must be a placeholder.
        const bool shown =
            entry.UserId == spy ||
            (phase == model::GameRoundStatus::MERLIN_SELECT &&
             entry.Character == static_cast<std::int32_t>(model::GameCharacter::Assassin));
        EXPECT_TRUE(shown || model::AsHiddenRole(entry.Character))
            << "the spy received the role " << entry.Character << " of " << entry.UserId;
    }
    const auto n = static_cast<std::int32_t>(room.Players->size());
    for (const auto& [key, round] : data.at("GamePlay").at("GameRounds").as_object()) {
        const auto* quest = round.as_object().if_contains("PassFail");
        if (quest == nullptr || !quest->is_array()) {
            continue;
        }
        // Compares the number of votes with the team size of that round, since the list itself
        // does not say whether the quest is done.
        const bool finished =
            std::cmp_equal(quest->as_array().size(), model::getMaxPlayerRound(n, std::stoi(key)));
        for (const auto& element : quest->as_array()) {
            for (const auto& vote : element.as_object()) {
                // The rule turns around when the last vote arrives. Until then the voter's name
                // may show but not the value; afterwards the values are open and the name must be
                // gone, the spy's own included.
                if (finished) {
                    EXPECT_EQ(vote.key(), model::AnonymousVoter) << "whose quest vote it was";
                } else if (vote.key() != spy) {
                    EXPECT_TRUE(vote.value().is_null())
                        << "the spy received the quest vote of " << vote.key();
                }
            }
        }
    }
}

// The spy is an ordinary bot that hosts the room. Its incoming frames are collected during a whole
// game and checked once play is over.
TEST(ViewedBotGamesTest, APlayersConnectionsReceiveNoHiddenRoleOrQuestVote) {
    if (!HaveServer()) {
        GTEST_SKIP() << "valskarn-server is not part of this build";
    }
    const auto dataDir = FreshDataDir("spy");
    launch::ServerChild server({.Binary = kServerBinary, .DataDir = dataDir.string()});
    auto wire = std::make_shared<platform::client::WebSocketConnector>(server.Url());
    // Just the host goes through the tap. The other bots use the plain connector, so their frames,
    // with their own roles, do not mix with the spy's.
    auto tapped = std::make_shared<TappedConnector>(wire);
    Stats hostStats;
    auto hostPolicy = MakeSensiblePolicy();
    auto host =
        std::make_shared<BotPlayer>(BotSettings{"spy", "SPY", 3}, tapped, *hostPolicy, hostStats);
    auto created = host->CreateRoom();
    ASSERT_TRUE(created.WaitFor(std::chrono::seconds(10)));
    ASSERT_TRUE(created.IsSucceeded());
    host->StartPlaying();

    TableSettings settings;
    // Six bots from the table and the host make the seven players passed to PlayHostedGame below.
    settings.Players = 6;
    settings.Games = 1;
    settings.JoinRoom = host->RoomId();
    settings.PolicyName = "random";
    settings.Seed = 7;
    settings.GameTimeout = std::chrono::seconds(30);
    Table table(settings, wire);
    // The wait is longer than the table's own game timeout of 30 seconds, which gives a stalled
    // game time to be reported by the table itself.
    const auto game = testing::PlayHostedGame(*host, table, 7, std::chrono::seconds(40));
    const auto spy = host->UserId();
    host->Shutdown();
    ASSERT_TRUE(game.Start.IsValid() && game.Start.IsSucceeded());
    EXPECT_TRUE(game.TableFinished) << game.TableFailure;

    std::size_t inGame = 0;
    for (const auto& frame : tapped->Frames()) {
        for (const auto& data : RoomSnapshotsIn(frame)) {
            // Counts snapshots from a running game. The check returns at once for other rooms, so
            // without this count the test could pass having checked nothing.
            inGame += data.at("InGame").as_bool() ? 1 : 0;
            ExpectNothingHiddenFrom(spy, data);
        }
    }
    EXPECT_GT(inGame, 10u) << "the spy followed the game";
    // Exit status 0 shows that the server shut down normally after the game.
    EXPECT_EQ(server.Stop(), 0);
    std::filesystem::remove_all(dataDir);
}

// The record lives in the room document: read again after the server was killed and started
// anew, a finished game's record is the one its players saw at the end.
TEST(ViewedBotGamesTest, AFinishedGamesRecordSurvivesAKill) {
    if (!HaveServer()) {
        GTEST_SKIP() << "valskarn-server is not part of this build";
    }
    const auto dataDir = FreshDataDir("record");
    // The host plays under this credential and the reader signs in with it later, so the reader
    // comes back as a member of the room. A stranger's view would lack the votes and roles of the
    // record.
    const std::string credential = "installation-credential-of-the-record-host";
    std::optional<model::GameRecord> seen;
    std::string roomId;
    {
        launch::ServerChild server({.Binary = kServerBinary, .DataDir = dataDir.string()});
        auto wire = std::make_shared<platform::client::WebSocketConnector>(server.Url());
        Stats hostStats;
        auto hostPolicy = MakeSensiblePolicy();
        auto host = std::make_shared<BotPlayer>(BotSettings{"host", "HOST", 5, credential}, wire,
                                                *hostPolicy, hostStats);
        auto created = host->CreateRoom();
        ASSERT_TRUE(created.WaitFor(std::chrono::seconds(10)));
        ASSERT_TRUE(created.IsSucceeded());
        host->StartPlaying();
        TableSettings settings;
        // Four bots and the host make the five players the game needs.
        settings.Players = 4;
        settings.Games = 1;
        settings.JoinRoom = host->RoomId();
        settings.PolicyName = "random";
        settings.Seed = 11;
        settings.GameTimeout = std::chrono::seconds(30);
        Table table(settings, wire);
        const auto game = testing::PlayHostedGame(*host, table, 5, std::chrono::seconds(40));
        roomId = host->RoomId();
        // If the host holds no room or no game, seen stays empty and the assertion after the block
        // fails.
        if (host->LastRoom() && host->LastRoom()->GamePlay) {
            seen = host->LastRoom()->GamePlay->Record;
        }
        host->Shutdown();
        ASSERT_TRUE(game.Start.IsValid() && game.Start.IsSucceeded());
        EXPECT_TRUE(game.TableFinished) << game.TableFailure;
        // A process ended by a signal is reported as 128 plus the signal number, here 128 + 9 =
        // 137. SIGKILL cannot be caught, so the server gets no chance to save on the way out and
        // the record must already be stored.
        EXPECT_EQ(server.Stop(SIGKILL), 128 + SIGKILL);
    }
    // Demands a finished record with an ending and roles. Otherwise the comparison below could
    // succeed on two records that are both missing.
    ASSERT_TRUE(seen && seen->Ending && !seen->Roles.empty());

    // Starts on the same data directory, so whatever the reader gets was loaded from what the
    // killed server left.
    launch::ServerChild again({.Binary = kServerBinary, .DataDir = dataDir.string()});
    DeviceContext device{"reader"};
    platform::client::ClientOptions options;
    options.InstallationCredential = credential;
    auto app = platform::client::Connect(
        std::make_shared<platform::client::WebSocketConnector>(again.Url()), device, options);
    // Signing in comes before the read, because the server decides by user what the room's view
    // contains.
    ASSERT_TRUE(app->Auth()->SignInAnonymouslyAsync().WaitFor(std::chrono::seconds(10)));
    auto read = app->Documents()->Collection("room").Document(roomId).GetSnapshotAsync();
    ASSERT_TRUE(read.WaitFor(std::chrono::seconds(10)));
    const auto room = read.Get().ToRoom();
    ASSERT_TRUE(room.GamePlay.has_value());
    EXPECT_EQ(room.GamePlay->Record, seen);
    // Drops the client first, so its connection is gone before the server is asked to stop.
    app.reset();
    EXPECT_EQ(again.Stop(), 0);
    std::filesystem::remove_all(dataDir);
}

}  // namespace
}  // namespace valskarn::bot
