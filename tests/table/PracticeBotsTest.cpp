// Practice with bots through the table screen: the owner fills the table, the bots come back
// after a reload and leave with their owner, and whole games played by a scripted person and
// four bots, on a server in this process and on a valskarn-server process.

#include "bots/BotServer.hpp"
#include "model/Phase.hpp"
#include "table/TableFixture.hpp"

namespace valskarn::table {
namespace {

using valskarn::testing::Transport;
using valskarn::testing::WorldOptions;

class PracticeTable : public testing::TableFixture {
protected:
    PracticeTable() = default;
    PracticeTable(Transport transport, WorldOptions options) : TableFixture(transport, options) {}

    // The owner's table with bots reaching the same server.
    void OpenAsOwner() {
        Open(/*localOwnsTheRoom=*/true);
        bot::SetBotServer(*local, world.Connector());
        Screen()->reloadTable();  // the table takes the bot server as it opens
        app->Step();
        ASSERT_TRUE(Settle([&] { return Screen() && Screen()->room().has_value(); }));
    }
    model::Room Stored() { return valskarn::testing::ReadRoom(world, roomId); }
    std::size_t Seated() {
        const auto room = Stored();
        return room.Players ? room.Players->size() : 0;
    }
    std::vector<std::string> BotIds() {
        std::vector<std::string> ids;
        const auto room = Stored();
        for (const auto& p : *room.Players) {
            if (model::IsBotName(p.Name)) {
                ids.push_back(p.UserId);
            }
        }
        return ids;
    }
    bool AllOthersReady() {
        const auto room = Stored();
        return std::all_of(room.Players->begin() + 1, room.Players->end(),
                           [](const auto& p) { return p.IsReady; });
    }
};

TEST_F(PracticeTable, OwnerFillsTheTableAndTheBotsComeBackAfterAReloadUntilTheOwnerLeaves) {
    OpenAsOwner();
    EXPECT_TRUE(Get("practiceBots").ActiveSelf());
    ASSERT_TRUE(app->Choose("botTableSize", 1));  // six seats
    ASSERT_TRUE(app->Click("fillBotsButton"));
    ASSERT_TRUE(Settle([&] { return Seated() == 6 && AllOthersReady(); }));
    const auto bots = BotIds();
    ASSERT_EQ(bots.size(), 5u) << "every bot carries the bot form";
    EXPECT_TRUE(Settle([&] { return Get("StartButton").Interactable(); }));
    EXPECT_TRUE(SeatOf(3, 6).BotBadge->ActiveSelf());
    EXPECT_EQ(SeatOf(3, 6).Name->Text().find(std::string(model::BotNameMark)), std::string::npos)
        << "the seat shows the name without its mark";
    EXPECT_FALSE(SeatOf(0, 6).BotBadge->ActiveSelf());
    EXPECT_FALSE(Get("fillBotsButton").Interactable()) << "the table is as full as asked";

    // Kicking a bot in the lobby removes it for good.
    ASSERT_TRUE(app->Click(SeatOf(5, 6).Root->Name()));
    ASSERT_TRUE(app->Click(SeatOf(5, 6).Root->Name() + "/Kick"));
    ASSERT_TRUE(Settle([&] { return Seated() == 5 && Screen()->Bots()->Count() == 4; }));

    // A reload brings the same four back online, no new ones.
    Screen()->reloadTable();
    app->Step();
    ASSERT_TRUE(
        Settle([&] { return Screen() && Screen()->Bots() && Screen()->Bots()->Count() == 4; }));
    ASSERT_TRUE(Settle([&] {
        const auto now = BotIds();
        return std::all_of(now.begin(), now.end(), [&](const std::string& id) {
            return valskarn::testing::IsOnline(world, roomId, id);
        });
    }));
    auto now = BotIds();
    EXPECT_EQ(now, std::vector<std::string>(bots.begin(), bots.begin() + 4));
    EXPECT_EQ(Seated(), 5u);

    // The owner leaves: the bots go offline and are forgotten.
    ASSERT_TRUE(app->Click("buttonExit"));
    ASSERT_TRUE(app->Click("exitRestartPopUp/ButtonYes"));
    app->Step();
    EXPECT_EQ(app->SceneName(), "GameCreate");
    ASSERT_TRUE(Settle([&] {
        return std::none_of(now.begin(), now.end(), [&](const std::string& id) {
            return valskarn::testing::IsOnline(world, roomId, id);
        });
    }));
    EXPECT_FALSE(local->Get<app::PrefsStore>()->HasKey(PracticeBotsKey));
}

TEST_F(PracticeTable, ALargerSizeOffersTheFillAgainAtOnce) {
    OpenAsOwner();
    ASSERT_TRUE(app->Click("fillBotsButton"));
    ASSERT_TRUE(Settle([&] { return Seated() == 5 && AllOthersReady(); }));
    ASSERT_TRUE(Settle([&] { return !Get("fillBotsButton").Interactable(); }));
    // The choice alone, with no write to the room after it.
    ASSERT_TRUE(app->Choose("botTableSize", 2));
    EXPECT_TRUE(Get("fillBotsButton").Interactable()) << "seven seats asked, five taken";
    ASSERT_TRUE(app->Choose("botTableSize", 0));
    EXPECT_FALSE(Get("fillBotsButton").Interactable()) << "the table is as full as asked";
}

// The person: the local owner, tapping what the screen offers. `helpEvil` decides how the person
// plays: for the good side, or for the evil side (rejecting teams, failing quests, naming others).
class PracticeGame : public PracticeTable, public ::testing::WithParamInterface<bool> {
protected:
    PracticeGame()
        : PracticeTable(GetParam() ? Transport::WebSocket : Transport::InProcess,
                        WorldOptions{.ServerProcess = GetParam()}) {}

    bool Clickable(const std::string& path) {
        auto* element = app->Find(path);
        return element != nullptr && element->ActiveInHierarchy() && element->Interactable();
    }

    // The seat the person, as the Assassin, names: one that the hunt shows on the good side
    // (an evil seat, the person's own included, cannot be named). Helping the evil side, the
    // person names the Seer, read from the store where the test can read it whole; a server
    // process veils its reads as it does any player's, so there the person guesses like a player.
    std::optional<std::int32_t> SeatToName(const model::Room& shown, bool helpEvil) {
        const bool storeReadable = !GetParam();
        const auto stored = storeReadable ? std::optional(Stored()) : std::nullopt;
        const auto n = static_cast<std::int32_t>(shown.Players->size());
        for (std::int32_t i = 0; i < n; ++i) {
            const auto& id = (*shown.Players)[static_cast<std::size_t>(i)].UserId;
            const auto side = model::CharacterOfUser(shown, id);
            if (id == localId || !side || !model::IsGood(side->Character)) {
                continue;
            }
            if (!stored) {
                return i;
            }
            const auto role = model::CharacterOfUser(*stored, id);
            const bool seer =
                role && role->Character == static_cast<std::int32_t>(model::GameCharacter::Merlin);
            if (seer == helpEvil) {
                return i;
            }
        }
        return std::nullopt;
    }

    // For a game that did not end: the phase, the person's view, what the person may tap, and
    // the local device's last log lines.
    std::string WhereItStopped() {
        const auto& room = *Screen()->room();
        std::string text = "it stopped in " +
                           std::string(model::StatusName(model::getGameRoundStatus(room))) +
                           " of " + boost::json::serialize(model::ToJson(room)) + "\npending " +
                           std::to_string(Screen()->HasPendingOperation());
        for (const char* button :
             {"VoteForTeam/accept", "PassFailVote/accept", "MerlinSelectConfirm/accept",
              "SelectTeam/buttonTick", "player1"}) {
            text += std::string(" ") + button + "=" + std::to_string(Clickable(button));
        }
        text += "\nerrors:\n";
        for (const auto& line : logs().Lines(LogLevel::Error)) {
            text += line + "\n";
        }
        text += "last log lines:\n";
        const auto entries = logs().Entries();
        const auto shown = std::min<std::size_t>(entries.size(), 40);
        for (auto it = entries.end() - static_cast<std::ptrdiff_t>(shown); it != entries.end();
             ++it) {
            text += (it->level == LogLevel::Error ? "error: " : "") + it->line + "\n";
        }
        return text;
    }

    // One look at the table and at most one tap; true when the game is over.
    bool PlayOnce(bool helpEvil) {
        app->Step();
        world.PumpAll();
        const auto& room = Screen()->room();
        if (!room || !room->InGame || Screen()->HasPendingOperation()) {
            return false;
        }
        const auto status = model::getGameRoundStatus(*room);
        if (status == model::GameRoundStatus::GOOD_TEAM_WINS ||
            status == model::GameRoundStatus::BAD_TEAM_WINS) {
            return true;
        }
        if (Get("VoteForTeam").Flag("IsTeamOkay") && Clickable("VoteForTeam/accept")) {
            app->Click(helpEvil ? "VoteForTeam/reject" : "VoteForTeam/accept");
        } else if (Get("PassFailVote").Flag("IsPassFail") && Clickable("PassFailVote/accept")) {
            app->Click(helpEvil ? "PassFailVote/reject" : "PassFailVote/accept");
        } else if (status == model::GameRoundStatus::TEAM_SELCTION && Clickable("player1")) {
            if (Clickable("SelectTeam/buttonTick")) {
                app->Click("SelectTeam/buttonTick");
            } else if (!Get("SelectTeam").Flag("IsQuestion")) {
                const auto n = static_cast<std::int32_t>(room->Players->size());
                for (std::int32_t i = 0; i < n; ++i) {
                    if (!SeatOf(i, n).Selected->ActiveSelf()) {
                        app->Click(SeatOf(i, n).Root->Name());
                        break;
                    }
                }
            }
        } else if (status == model::GameRoundStatus::MERLIN_SELECT &&
                   Get("MerlinSelectConfirm").Flag("IsMerlinConfirm")) {
            if (Clickable("MerlinSelectConfirm/accept")) {
                app->Click("MerlinSelectConfirm/accept");
            } else if (Clickable("player1")) {
                if (const auto seat = SeatToName(*room, helpEvil)) {
                    app->Click(SeatOf(*seat, static_cast<std::int32_t>(room->Players->size()))
                                   .Root->Name());
                }
            }
        }
        return false;
    }
};

// A bot takes no name a person at the table has, whatever its case and with or without the mark.
TEST(PracticeBotNames, ABotTakesNoNameAPersonHas) {
    const std::string mark(model::BotNameMark);
    for (const std::string& person :
         std::vector<std::string>{"Astrid", "astrid", "ASTRID", mark + "ASTRID"}) {
        SCOPED_TRACE(person);
        model::Room room;
        room.Players = std::vector<model::Player>{{person, "u0", true, true}};
        EXPECT_EQ(PracticeBots::NextBotName(room, 0), mark + "BJORN");
    }
    model::Room room;
    room.Players = std::vector<model::Player>{{"Astra", "u0", true, true}};
    EXPECT_EQ(PracticeBots::NextBotName(room, 0), mark + "ASTRID");
}

TEST_P(PracticeGame, APersonAndFourBotsPlayToAGoodAndAnEvilWin) {
    OpenAsOwner();
    ASSERT_TRUE(app->Click("fillBotsButton"));
    ASSERT_TRUE(Settle([&] { return Seated() == 5 && AllOthersReady(); }));
    bool goodWon = false;
    bool evilWon = false;
    for (int game = 0; game < 40 && !(goodWon && evilWon); ++game) {
        SCOPED_TRACE("game " + std::to_string(game));
        ASSERT_TRUE(Settle([&] { return Clickable("StartButton"); }));
        ASSERT_TRUE(app->Click("StartButton"));
        ASSERT_TRUE(Settle([&] { return Screen()->room()->InGame; }));
        // The person helps the side that has not won yet.
        const bool helpEvil = goodWon ? true : (evilWon ? false : game % 2 == 1);
        if (game == 0) {
            // The error popup's reload, mid-game: the bots come back and play on.
            ASSERT_TRUE(world.PumpUntil([&] {
                PlayOnce(helpEvil);
                return Screen()->room()->GamePlay && Screen()->room()->GamePlay->CurrentRound == 2;
            }));
            Screen()->reloadTable();
            app->Step();
            ASSERT_TRUE(Settle([&] { return Screen() && Screen()->room().has_value(); }));
        }
        ASSERT_TRUE(world.PumpUntil([&] { return PlayOnce(helpEvil); }, std::chrono::seconds(60)))
            << "the game came to an end; " << WhereItStopped();
        const auto status = model::getGameRoundStatus(*Screen()->room());
        (status == model::GameRoundStatus::GOOD_TEAM_WINS ? goodWon : evilWon) = true;
        EXPECT_TRUE(Get("GoodWon").ActiveSelf() || Get("GoodLost").ActiveSelf() ||
                    Get("BadWon").ActiveSelf() || Get("BadLost").ActiveSelf());
        EXPECT_EQ(Seated(), 5u) << "the bots stayed to the end";
        ASSERT_TRUE(Settle([&] { return Clickable("playAgainButton"); }));
        ASSERT_TRUE(app->Click("playAgainButton"));
        ASSERT_TRUE(Settle([&] { return !Screen()->room()->InGame && AllOthersReady(); }));
    }
    EXPECT_TRUE(goodWon);
    EXPECT_TRUE(evilWon);
    EXPECT_FALSE(Get("connectionError").ActiveSelf()) << WhereItStopped();
}

INSTANTIATE_TEST_SUITE_P(Servers, PracticeGame, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "ServerProcess" : "InProcess";
                         });

}  // namespace
}  // namespace valskarn::table
