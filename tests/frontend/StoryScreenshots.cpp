// Draws the table's story offscreen and writes each picture to a PNG under the build folder: the
// role card of every role, each moment (a team vote being revealed and its tally, a rejected team,
// the fifth rejection, a passed and a failed battle, the third failure, the hunt as a warrior and
// as the Assassin sees it), each ending with its reason and the roles named, and the history
// panel during a game and at its end; in English, Arabic and Korean at 1280 x 720 and 844 x 390.
// Before any picture, the story's panels are checked for what they would cover.

#include <gtest/gtest.h>

#include <QImage>
#include <QQuickWindow>
#include <boost/json.hpp>

#include "ScreenshotKit.hpp"
#include "engine/Layout.hpp"
#include "model/Phase.hpp"
#include "model/RoomBuilder.hpp"
#include "model/RoomJson.hpp"
#include "table/Moments.hpp"
#include "table/RealTimeGamePlayManager.hpp"

namespace valskarn::frontend {
namespace {

using model::testing::RoomBuilder;

engine::Rect OnScreen(const engine::Element& element) {
    engine::Rect rect = element.Frame();
    for (const auto* parent = element.Parent(); parent != nullptr; parent = parent->Parent()) {
        rect.x += parent->Frame().x;
        rect.y += parent->Frame().y;
    }
    return rect;
}

bool Overlap(const engine::Rect& a, const engine::Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

// The moments, the role card and the end's story button rise over the table; none may hide a
// seat or its marks at any table size. At the end the roles' names under the seats must stay
// clear of the banner and its buttons.
TEST(StoryLayout, TheStoryKeepsClearOfTheSeatsAndTheBannerOfTheRoleNames) {
    const auto root = engine::LoadSceneLayout(engine::DefaultAssetsDir(), table::SceneName);
    for (std::int32_t players = 5; players <= 10; ++players) {
        for (std::int32_t index = 0; index < players; ++index) {
            const auto number = model::getPlayerAtIndex(index, players).value();
            const auto* seat = root->FindDescendant(model::SeatName(number));
            ASSERT_NE(seat, nullptr);
            std::vector<engine::Rect> parts{OnScreen(*seat)};
            for (const auto& child : seat->Children()) {
                if (child->Name() != "Kick") {
                    parts.push_back(OnScreen(*child));
                }
            }
            const auto* roleName = root->FindDescendant("roleName" + std::to_string(number));
            ASSERT_NE(roleName, nullptr);
            parts.push_back(OnScreen(*roleName));
            for (const char* panel : {"MomentPanel", "RoleCard", "storyButton", "GoodWon",
                                      "BadLost", "playAgainButton", "playAgainLoader"}) {
                const auto* element = root->FindDescendant(panel);
                ASSERT_NE(element, nullptr) << panel;
                for (const auto& part : parts) {
                    EXPECT_FALSE(Overlap(OnScreen(*element), part))
                        << panel << " covers seat " << number << " at a table of " << players;
                }
            }
        }
    }
    const auto* history = root->FindDescendant("historyButton");
    ASSERT_NE(history, nullptr);
    for (const char* control : {"buttonExit", "objectTableButton", "roomId", "shareButton"}) {
        EXPECT_FALSE(Overlap(OnScreen(*history), OnScreen(*root->FindDescendant(control))))
            << control;
    }
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

class StoryScreenshots : public TableScreenshotTest {
protected:
    // The user ids of the builder's players as the table has them.
    std::string Id(const std::string& user) const {
        return user == as_ ? localId : (user == "u0" && as_ != "u0") ? hostId : user;
    }
    std::map<std::string, bool> Votes(std::string_view letters) const {
        std::map<std::string, bool> votes;
        for (std::size_t i = 0; i < letters.size(); ++i) {
            votes[Id(model::testing::User(static_cast<std::int32_t>(i)))] = letters[i] == 'A';
        }
        return votes;
    }
    model::TeamProposal Proposal(std::int32_t round, std::int32_t attempt, std::string_view letters,
                                 const std::vector<std::string>& team) const {
        std::vector<std::string> ids;
        for (const auto& user : team) {
            ids.push_back(Id(user));
        }
        const auto accepts = std::count(letters.begin(), letters.end(), 'A');
        return {round, attempt,        Id("u1"),
                ids,   Votes(letters), !letters.empty() && accepts * 2 > std::ssize(letters)};
    }
    // Draws `builder`'s room with `record` straight on the screen, the local device playing
    // `as`, the players named as in the other pictures, and the engine's clock moved `seconds`.
    void Draw(RoomBuilder builder, std::optional<model::GameRecord> record, double seconds = 0) {
        std::string text = boost::json::serialize(model::ToJson(builder.Build()));
        Replace(text, "\"" + as_ + "\"", "\"" + localId + "\"");
        if (as_ != "u0") {
            Replace(text, "\"u0\"", "\"" + hostId + "\"");
        }
        const char* names[] = {"ASLAUG", "BJORN", "EIR",    "GUNNAR", "HILDA",
                               "INGRID", "LEIF",  "SIGRUN", "TYR",    "YRSA"};
        for (int i = 9; i >= 0; --i) {
            Replace(text, "\"name" + std::to_string(i) + "\"", std::string("\"") + names[i] + "\"");
        }
        model::Room room = model::RoomFromJson(boost::json::parse(text));
        room.RoomId = roomId;
        if (record) {
            room.GamePlay->Record = std::move(*record);
        }
        Screen().ShowRoom(std::move(room));
        backend->StepFrame(0.001);
        for (double t = 0; t < seconds; t += 0.05) {
            backend->StepFrame(0.05);
        }
    }
    // A fresh game for `as` at a table of `players`, its role card out of the way.
    void Deal(std::int32_t players, const std::string& as, bool keepCard = false) {
        as_ = as;
        Draw(RoomBuilder(players).Lobby(), std::nullopt);
        Draw(RoomBuilder(players).Crown("u1"), model::GameRecord{});
        if (!keepCard) {
            Screen().DismissMoment();
        }
    }
    // Every moment queued so far tapped away, so that a picture shows the next one.
    void Quiet() {
        while (!Screen().Moments().Idle()) {
            Screen().DismissMoment();
        }
    }
    void Advance(double seconds) {
        for (double t = 0; t < seconds; t += 0.05) {
            backend->StepFrame(0.05);
        }
    }
    table::RealTimeGamePlayManager& Screen() {
        return *backend->GetEngine().FindController<table::RealTimeGamePlayManager>();
    }
    // The picture as it stands, the engine's clock held: Qt's fades finish, the moments wait.
    void Shoot(const std::string& name) {
        backend->StepFrame(0.001);
        SettleQt(450);
        QImage picture = backend->Window()->grabWindow();
        const auto file = ScreenshotDir() / ("valskarn-story-" + name + "-" + suffix_ + ".png");
        EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
    }
    void ForEachLanguageAndSize(const std::function<void()>& shots) {
        for (const char* code : {"en", "ar", "ko"}) {
            ASSERT_NO_FATAL_FAILURE(Reopen(code));
            for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{844, 390}}) {
                backend->Window()->resize(width, height);
                suffix_ =
                    std::string(code) + "-" + std::to_string(width) + "x" + std::to_string(height);
                shots();
            }
        }
    }

    std::string as_ = "u2";
    std::string suffix_;
};

TEST_F(StoryScreenshots, TheRoleCardOfEveryRole) {
    ASSERT_NO_FATAL_FAILURE(OpenTable());
    // A table of ten deals every role: u0 Seer, u1 Percival, u2..u5 warriors, u6 Morgana,
    // u7 Mordred, u8 Oberon, u9 Assassin.
    const char* roles[] = {"seer",   "percival", "axe",     "spear",  "bow",
                           "hammer", "morgana",  "mordred", "oberon", "assassin"};
    ForEachLanguageAndSize([&] {
        for (int i = 0; i < 10; ++i) {
            Deal(10, "u" + std::to_string(i), /*keepCard=*/true);
            EXPECT_TRUE(Element("RoleCard").ActiveSelf());
            Shoot(std::string("card-") + roles[i]);
        }
    });
}

TEST_F(StoryScreenshots, EachMomentAndEachEnding) {
    ASSERT_NO_FATAL_FAILURE(OpenTable());
    // Seven players: u0 Seer, u1 Percival, u2 and u3 warriors, u4 Morgana, u5 Mordred, u6 the
    // Assassin. The local player is the warrior u2 unless a picture says otherwise.
    ForEachLanguageAndSize([&] {
        const std::vector<std::string> team1{"u1", "u2"};
        const std::vector<std::string> team2{"u1", "u2", "u4"};

        Deal(7, "u2");
        Draw(RoomBuilder(7).Crown("u1").Team(1, team1),
             model::GameRecord{.Teams = {Proposal(1, 1, "", team1)}});
        // The votes half revealed, then all of them with the tally.
        Draw(RoomBuilder(7).Crown("u1").Team(1, team1).TeamVote(1, "AAARAAR"),
             model::GameRecord{.Teams = {Proposal(1, 1, "AAARAAR", team1)}}, 0.5);
        Shoot("vote-revealing");
        Advance(1.0);
        Shoot("vote-accepted");

        Deal(7, "u2");
        Draw(RoomBuilder(7).Crown("u2").Skips(1, 2),
             model::GameRecord{.Teams = {Proposal(1, 1, "ARRRARR", team1),
                                         Proposal(1, 2, "AARRARR", team1),
                                         Proposal(1, 3, "", team1)}});
        Quiet();
        Draw(RoomBuilder(7).Crown("u3").Skips(1, 3),
             model::GameRecord{.Teams = {Proposal(1, 1, "ARRRARR", team1),
                                         Proposal(1, 2, "AARRARR", team1),
                                         Proposal(1, 3, "ARRAARR", team1)}},
             1.2);
        Shoot("vote-rejected");

        // A battle passed, then one failed: the marks of the team that went stay on its seats.
        Deal(7, "u2");
        model::GameRecord played{.Teams = {Proposal(1, 1, "AAAAAAA", team1)}};
        Draw(RoomBuilder(7).Crown("u1").Team(1, team1).TeamVote(1, "AAAAAAA"), played);
        Quiet();
        played.Battles = {{1, {Id("u1"), Id("u2")}, 0, true}};
        Draw(RoomBuilder(7).Played(1, true).CurrentRound(2).Crown("u2"), played, 0.2);
        Shoot("battle-passed");
        played.Teams.push_back(Proposal(2, 1, "AARAAAR", team2));
        Draw(RoomBuilder(7).Played(1, true).CurrentRound(2).Crown("u2").Team(2, team2).TeamVote(
                 2, "AARAAAR"),
             played);
        Quiet();
        played.Battles.push_back({2, {Id("u1"), Id("u2"), Id("u4")}, 1, false});
        Draw(RoomBuilder(7).Played(1, true).Played(2, false).CurrentRound(3).Crown("u3"), played,
             0.2);
        Shoot("battle-failed");
        // The history panel in the middle of the game.
        ASSERT_TRUE(Element("historyButton").Click());
        Shoot("history");
        ASSERT_TRUE(Element("historyPanel/ButtonClose").Click());

        // The third failure ends the game: its moment, then the banner that says why.
        Deal(7, "u2");
        model::GameRecord lost;
        for (std::int32_t round = 1; round <= 3; ++round) {
            lost.Teams.push_back(Proposal(round, 1, "AAAAAAA", team1));
            lost.Battles.push_back({round, {Id("u1"), Id("u2")}, round == 2 ? 2 : 1, false});
        }
        auto threeFailed =
            RoomBuilder(7).Played(1, false).Played(2, false).Played(3, false).CurrentRound(3);
        auto beforeLost = lost;
        beforeLost.Battles.pop_back();
        Draw(RoomBuilder(7)
                 .Played(1, false)
                 .Played(2, false)
                 .CurrentRound(3)
                 .Team(3, team1)
                 .TeamVote(3, "AAAAAAA"),
             beforeLost);
        Quiet();
        lost.Ending = model::GameEnding{false, model::GameEndReason::ThreeBattlesFailed};
        Draw(threeFailed, lost, 0.2);
        Shoot("third-failure");
        Quiet();
        Shoot("end-three-failed");
        ASSERT_TRUE(Element("storyButton").Click());
        Shoot("end-timeline-three-failed");
        ASSERT_TRUE(Element("timelinePanel/ButtonClose").Click());

        // The fifth rejection.
        Deal(7, "u2");
        model::GameRecord rejected;
        for (std::int32_t attempt = 1; attempt <= 4; ++attempt) {
            rejected.Teams.push_back(Proposal(1, attempt, "ARRRARR", team1));
        }
        Draw(RoomBuilder(7).Skips(1, 4).Crown("u4"), rejected);
        Quiet();
        rejected.Teams.push_back(Proposal(1, 5, "ARRRRRA", team1));
        rejected.Ending = model::GameEnding{false, model::GameEndReason::FiveTeamsRejected};
        Draw(RoomBuilder(7).Skips(1, 5).Crown("u4"), rejected, 1.3);
        Shoot("fifth-rejection");
        Quiet();
        Shoot("end-five-rejected");
        ASSERT_TRUE(Element("storyButton").Click());
        Shoot("end-timeline-five-rejected");
        ASSERT_TRUE(Element("timelinePanel/ButtonClose").Click());

        // Three battles won: the hunt, as a warrior and as the Assassin sees it, then both of
        // its endings.
        model::GameRecord won;
        for (std::int32_t round = 1; round <= 3; ++round) {
            won.Teams.push_back(Proposal(round, 1, "AAAAAAA", team1));
            won.Battles.push_back({round, {Id("u1"), Id("u2")}, 0, true});
        }
        auto hunt = RoomBuilder(7).Played(1, true).Played(2, true).Played(3, true).CurrentRound(3);
        for (const char* as : {"u2", "u6"}) {
            Deal(7, as);
            auto before = won;
            before.Battles.pop_back();
            Draw(RoomBuilder(7).Played(1, true).Played(2, true).CurrentRound(3).Crown("u1").Team(
                     3, {"u0", "u1", "u2"}),
                 before);
            Quiet();
            Draw(hunt.Crown("u6"), won, 0.1);
            Screen().DismissMoment();
            Shoot(std::string("hunt-") + (std::string(as) == "u6" ? "assassin" : "warrior"));
        }
        for (const auto& [pick, reason, name] :
             {std::tuple{"u0", model::GameEndReason::SeerNamed, "seer-named"},
              std::tuple{"u1", model::GameEndReason::SeerMissed, "seer-missed"}}) {
            Deal(7, "u2");
            Draw(hunt.Crown("u6").MerlinPick(std::nullopt, false), won);
            Quiet();
            auto ended = won;
            ended.AssassinPick = Id(pick);
            ended.Ending = model::GameEnding{reason == model::GameEndReason::SeerMissed, reason};
            for (std::int32_t i = 0; i < 7; ++i) {
                ended.Roles[Id(model::testing::User(i))] =
                    static_cast<std::int32_t>(model::RolesInPlay(7)[static_cast<std::size_t>(i)]);
            }
            Draw(hunt.Crown("u6").MerlinPick(std::string(pick), true), ended);
            Quiet();
            Shoot(std::string("end-") + name);
            ASSERT_TRUE(Element("storyButton").Click());
            Shoot(std::string("end-timeline-") + name);
            ASSERT_TRUE(Element("timelinePanel/ButtonClose").Click());
            ASSERT_TRUE(Element("historyButton").Click());
            Shoot(std::string("end-history-") + name);
            ASSERT_TRUE(Element("historyPanel/ButtonClose").Click());
        }
    });
}

}  // namespace
}  // namespace valskarn::frontend

int main(int argc, char** argv) {
    return valskarn::frontend::RunOffscreenTests(argc, argv);
}
