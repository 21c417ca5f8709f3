// Draws the table screen offscreen and writes each picture to a PNG under the build folder: the
// lobby of 5 and of 10, and a game in progress seen by the Seer, Percival, a warrior and the
// Assassin, the chat panel open over a game beside the voice controls, in English, Arabic and
// Korean, at 1280 x 720 and at a phone's 844 x 390; and each phase of a game. Before any picture,
// the layout itself is checked for what covers a seat or the band's controls.

#include <gtest/gtest.h>

#include <algorithm>

#include <QImage>
#include <QQuickWindow>

#include "ScreenshotKit.hpp"
#include "chat/ChatOperations.hpp"
#include "engine/Layout.hpp"
#include "model/Phase.hpp"
#include "model/RoomBuilder.hpp"
#include "table/RealTimeGamePlayManager.hpp"
#include "table/TableFlow.hpp"
#include "voice/controls/VoiceImplementation.hpp"

namespace valskarn::frontend {
namespace {

using model::testing::RoomBuilder;

// Pixels clearly of the evil side's red around the table, below the round board.
int RedPixels(const QImage& picture) {
    int red = 0;
    const int belowBoard = picture.height() * 210 / 720;
    for (int y = belowBoard; y < picture.height(); y += 2) {
        for (int x = 0; x < picture.width(); x += 2) {
            const QRgb pixel = picture.pixel(x, y);
            if (qRed(pixel) > 200 && qGreen(pixel) < 80 && qBlue(pixel) < 80) {
                ++red;
            }
        }
    }
    return red;
}

// Where an element sits on the design screen (1280 x 720), before any mirroring: the band and
// the chat panel mirror together, the table never does.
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

// A seat with all it shows in a game: medallion, name, crown, team ring, marks, online dot and
// the glow while its player talks. The kick button shows only in the lobby, under no decision.
std::vector<engine::Rect> SeatParts(const engine::Element& seat) {
    std::vector<engine::Rect> parts{OnScreen(seat)};
    for (const auto& child : seat.Children()) {
        if (child->Name() != "Kick") {
            parts.push_back(OnScreen(*child));
        }
    }
    return parts;
}

// What rises over the table while a game runs: the hint, each decision, the result and the
// play-again button. None may hide a seat, a name or a mark at any table size; the roles
// revealed at the end are on the seats too.
TEST(TableLayout, NothingOverTheTableCoversASeatAtAnyTableSize) {
    const auto root = engine::LoadSceneLayout(engine::DefaultAssetsDir(), table::SceneName);
    const char* over[] = {
        "turnText",       "SelectTeam", "VoteForTeam", "PassFailVote", "MerlinSelectConfirm",
        "GoodWon",        "GoodLost",   "BadWon",      "BadLost",      "playAgainButton",
        "playAgainLoader"};
    for (std::int32_t players = 5; players <= 10; ++players) {
        for (std::int32_t index = 0; index < players; ++index) {
            const auto name = model::SeatName(model::getPlayerAtIndex(index, players).value());
            const auto* seat = root->FindDescendant(name);
            ASSERT_NE(seat, nullptr) << name;
            for (const char* panel : over) {
                const auto* element = root->FindDescendant(panel);
                ASSERT_NE(element, nullptr) << panel;
                const auto parts = SeatParts(*seat);
                EXPECT_FALSE(std::any_of(
                    parts.begin(), parts.end(),
                    [&](const auto& part) { return Overlap(OnScreen(*element), part); }))
                    << panel << " covers " << name << " at a table of " << players;
            }
        }
    }
}

// The open chat panel lies over the table, not over the band: help, music, the chat button that
// closes it again, the voice controls and their status stay in reach.
TEST(TableLayout, TheOpenChatLeavesTheBandInReach) {
    const auto root = engine::LoadSceneLayout(engine::DefaultAssetsDir(), table::SceneName);
    const auto* chat = root->FindDescendant("chatParent");
    ASSERT_NE(chat, nullptr);
    for (const char* control : {"buttonExit", "shareButton", "helpButton", "musicButton",
                                "chatButton", "buttonchatSound", "buttonchatMic", "voiceStatus"}) {
        const auto* element = root->FindDescendant(control);
        ASSERT_NE(element, nullptr) << control;
        EXPECT_FALSE(Overlap(OnScreen(*chat), OnScreen(*element))) << control;
    }
}

class TableScreenshots : public TableScreenshotTest {
protected:
    QImage Shoot(const std::string& name) {
        return TableScreenshotTest::Shoot("valskarn-table-" + name);
    }
};

TEST_F(TableScreenshots, LobbyAndGameInThreeLanguagesAtTwoSizes) {
    ASSERT_NO_FATAL_FAILURE(OpenTable());

    // Round 3 at a table of ten: one round passed, one failed, one team rejected, the crown
    // holder's team confirmed and half the table has voted.
    auto game = RoomBuilder(10)
                    .Played(1, true)
                    .Played(2, false)
                    .CurrentRound(3)
                    .Crown("u3")
                    .Skips(3, 1)
                    .Team(3, {"u1", "u3", "u6", "u8"})
                    .TeamVote(3, "A-AR-A-A--");
    struct View {
        const char* name;
        const char* as;
    };
    const View views[] = {
        {"seer", "u0"}, {"percival", "u1"}, {"warrior", "u2"}, {"assassin", "u9"}};
    for (const char* code : {"en", "ar", "ko"}) {
        ASSERT_NO_FATAL_FAILURE(Reopen(code));
        for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{844, 390}}) {
            backend->Window()->resize(width, height);
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            for (int n : {5, 10}) {
                auto lobby = RoomBuilder(n).Lobby().Edit(
                    [](model::Room& room) { (*room.Players)[2].IsReady = false; });
                Show(lobby, "u1");
                Shoot(std::string("lobby") + std::to_string(n) + "-" + code + "-" + size);
            }
            for (const auto& view : views) {
                Show(RoomBuilder(10).Lobby(), view.as);  // the lobby takes the marks back
                Show(game, view.as);
                QImage picture = Shoot(std::string(view.name) + "-" + code + "-" + size);
                EXPECT_EQ(picture.width(), width);
                if (std::string(view.name) == "warrior") {
                    EXPECT_EQ(RedPixels(picture), 0) << "a warrior sees no evil mark";
                } else if (std::string(view.name) == "seer") {
                    EXPECT_GT(RedPixels(picture), 3) << "the Seer sees the evil side marked";
                }
            }
        }
    }
}

// The chat panel open over a game, with the room's talk, and the voice controls in the band
// showing that no voice server answers: the panel must leave the decision at the bottom
// readable and the band must still read help, music, chat, speaker, microphone.
TEST_F(TableScreenshots, ChatPanelAndVoiceControlsInAGame) {
    ASSERT_NO_FATAL_FAILURE(OpenTable());

    auto say = [&](DeviceContext& device, const std::string& name, const std::string& text) {
        world.Await(chat::ChatOperations::GetChatOperations(device)->SendMessage(
            chat::ChatChannelType::ROOM, name, text, roomId));
    };
    say(*host, "HOST", "Four go to the third battle. Who do you trust?");
    say(*local, "LOCAL", "Not BJORN: he rejected the last two teams.");
    say(*host, "HOST", "مرحبا LOCAL، هل أنت مع BJORN؟");
    say(*host, "HOST", "안녕하세요! 오늘 밤 Elder는 누구인가요?");

    auto game = RoomBuilder(10)
                    .Played(1, true)
                    .Played(2, false)
                    .CurrentRound(3)
                    .Crown("u3")
                    .Skips(3, 1)
                    .Team(3, {"u1", "u3", "u6", "u8"})
                    .TeamVote(3, "A-AR-A-A--");
    for (const char* code : {"en", "ar", "ko"}) {
        ASSERT_NO_FATAL_FAILURE(Reopen(code));
        for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{844, 390}}) {
            backend->Window()->resize(width, height);
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            if (Element("chatParent").Flag("IsSlideIn")) {
                ASSERT_TRUE(Element("chatClose").Click());
            }
            Show(RoomBuilder(10).Lobby(), "u2");
            Show(game, "u2");
            // Past the voice login's second (and the panel's slide-out): the controls show the
            // disconnected state.
            Frames(1.2);
            EXPECT_TRUE(FramesUntil([&] {
                return Element("voiceStatus").Text() ==
                       voice::VoiceStatusText(code, voice::VoiceStatus::Disconnected);
            }));
            Shoot(std::string("voice-") + code + "-" + size);
            ASSERT_TRUE(Element("chatButton").Click());
            EXPECT_TRUE(FramesUntil([&] { return Element("chatContainer").ChildCount() == 5u; }))
                << "the four messages of the room";
            Shoot(std::string("chat-") + code + "-" + size);
        }
    }
}

// Each phase as the player who must act sees it (or watches it), in three languages: can a
// newcomer tell whose turn it is and what to do?
TEST_F(TableScreenshots, EachPhaseInThreeLanguages) {
    ASSERT_NO_FATAL_FAILURE(OpenTable());

    // Seven players: u0 Seer, u1 Percival, u2 and u3 warriors, u4 Morgana, u5 Mordred, u6 the
    // Assassin.
    auto hunt = RoomBuilder(7).Played(1, true).Played(2, true).Played(3, true).CurrentRound(3);
    struct Phase {
        const char* name;
        const char* as;
        RoomBuilder room;
    };
    const Phase phases[] = {
        {"teampick", "u2", RoomBuilder(7).Crown("u2").Team(1, {"u2", "u4"}, false)},
        {"teamvote", "u3", RoomBuilder(7).Crown("u2").Team(1, {"u2", "u4"}).TeamVote(1, "-AA----")},
        {"questvote", "u4",
         RoomBuilder(7).Crown("u2").Team(1, {"u2", "u4"}).TeamVote(1, "AARAAAR")},
        {"result", "u3", RoomBuilder(7).Played(1, true).Played(2, false).CurrentRound(2)},
        {"assassin", "u6", hunt.Crown("u6").MerlinPick(std::string("u1"), false)},
        {"goodwins", "u2", hunt.Crown("u6").MerlinPick(std::string("u1"), true)},
        {"evilwins", "u2",
         RoomBuilder(7).Played(1, false).Played(2, false).Played(3, false).CurrentRound(3)},
    };
    for (const char* code : {"en", "ar", "ko"}) {
        ASSERT_NO_FATAL_FAILURE(Reopen(code));
        // On a phone in English and Arabic: the decision must still fit beside the seats.
        std::vector<std::pair<int, int>> sizes{{1280, 720}};
        if (std::string(code) != "ko") {
            sizes.emplace_back(844, 390);
        }
        for (const auto& [width, height] : sizes) {
            backend->Window()->resize(width, height);
            const std::string size =
                width == 1280 ? "" : "-" + std::to_string(width) + "x" + std::to_string(height);
            for (const auto& phase : phases) {
                Show(RoomBuilder(7).Lobby(), phase.as);
                Show(phase.room, phase.as);
                Shoot(std::string("phase-") + phase.name + "-" + code + size);
            }
        }
    }
}

}  // namespace
}  // namespace valskarn::frontend

int main(int argc, char** argv) {
    return valskarn::frontend::RunOffscreenTests(argc, argv);
}
