// The table screen carries the chat panel on the room's channel and the voice controls: a
// message typed at one member's table reaches another member's, and without a voice server the
// controls say so while the table goes on.

#include "chat/panel/ChatHandler.hpp"
#include "table/TableFixture.hpp"
#include "voice/controls/VoiceImplementation.hpp"

namespace valskarn::table {
namespace {

using model::testing::RoomBuilder;
class TableChatVoiceTest : public testing::TableFixture {
protected:
    TableChatVoiceTest() { withVoiceControls = true; }
};

// The texts of the shown entries of a chat list, "name: message" each.
std::vector<std::string> ChatLines(engine::HeadlessApp& app) {
    std::vector<std::string> lines;
    const auto& entries = app.Get("chatContainer").Children();
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i]->ActiveSelf()) {
            lines.push_back(entries[i]->At("Name").Text() + ": " +
                            entries[i]->At("Message").Text());
        }
    }
    return lines;
}

TEST_F(TableChatVoiceTest, AMessageAtOneTableReachesAnotherMembersTable) {
    Open(/*localOwnsTheRoom=*/false);
    engine::HeadlessApp hostApp(*host);
    RegisterTableControllers(hostApp.Controllers());
    hostApp.Open(SceneName);
    auto* hostPanel = hostApp.GetEngine().FindController<chat::ChatHandler>();
    auto* localPanel = app->GetEngine().FindController<chat::ChatHandler>();
    ASSERT_NE(hostPanel, nullptr);
    ASSERT_NE(localPanel, nullptr);
    EXPECT_EQ(localPanel->channelType(), chat::ChatChannelType::ROOM);
    EXPECT_EQ(hostPanel->channelType(), chat::ChatChannelType::ROOM);

    ASSERT_TRUE(app->Click("chatButton"));
    EXPECT_TRUE(Get("chatParent").ActiveSelf());
    EXPECT_TRUE(Get("chatParent").Flag(chat::ChatHandler::SlideInFlag));
    ASSERT_TRUE(app->Type("chatInput", "Who holds the crown?"));
    ASSERT_TRUE(app->Click("sendButton"));

    const std::vector<std::string> sent = {"LOCAL (Me): Who holds the crown?"};
    const std::vector<std::string> received = {"LOCAL: Who holds the crown?"};
    ASSERT_TRUE(world.PumpUntil([&] {
        app->Step();
        hostApp.Step();
        return ChatLines(*app) == sent && ChatLines(hostApp) == received;
    })) << "local shows "
        << ChatLines(*app).size() << ", host " << ChatLines(hostApp).size();
    EXPECT_EQ(Get("chatInput").Text(), "") << "a sent message leaves the input";
    EXPECT_TRUE(hostApp.Get("newChatIcon").ActiveSelf()) << "the host's panel is closed";
    EXPECT_FALSE(Get("newChatIcon").ActiveSelf());

    // The table under the panel still plays.
    Show(Cast(RoomBuilder(5).Lobby().Edit([](model::Room& r) { (*r.Players)[1].IsReady = true; }),
              "u1"));
    EXPECT_EQ(Get("readyText").Text(), "Cancel");
}

TEST_F(TableChatVoiceTest, WithoutAVoiceServerTheControlsShowDisconnectedAndTheTableGoesOn) {
    Open(/*localOwnsTheRoom=*/false);
    using Controls = voice::VoiceImplementation;
    ASSERT_NE(app->GetEngine().FindController<Controls>(), nullptr);
    EXPECT_EQ(Get("buttonchatSound").Picture(), Controls::chatSoundOffImage);
    EXPECT_EQ(Get("buttonchatMic").Picture(), Controls::chatMicOnImage);

    // The login is tried a second after opening, and fails for want of a voice server.
    ASSERT_TRUE(
        Settle([&] { return logs().Contains(LogLevel::Error, "Could not log in to voice"); }));
    app->StepFrames(2);
    EXPECT_EQ(Get("voiceStatus").Text(), "Voice Disconnected");
    EXPECT_EQ(Get("voiceStatus").TextColor(),
              voice::VoiceStatusColor(voice::VoiceStatus::Disconnected));
    EXPECT_TRUE(Get("buttonchatSound").Interactable()) << "the player may try again";
    EXPECT_FALSE(Get("buttonchatMic").Interactable());

    // Trying again fails the same way and changes nothing on the table.
    const auto failures = logs().Lines(LogLevel::Error).size();
    ASSERT_TRUE(app->Click("buttonchatSound"));
    ASSERT_TRUE(Settle([&] { return logs().Lines(LogLevel::Error).size() > failures; }));
    app->StepFrames(2);
    EXPECT_EQ(Get("voiceStatus").Text(), "Voice Disconnected");
    Show(Cast(RoomBuilder(5).Lobby(), "u1"));
    EXPECT_EQ(SeatOf(0, 5).Name->Text(), "name0");
    EXPECT_FALSE(Get("connectionError").ActiveSelf());
}

TEST_F(TableChatVoiceTest, TheSpeakersSeatGlowsAndTheGlowFollowsThePlayerToANewSeat) {
    Open(/*localOwnsTheRoom=*/false);
    Show(Cast(RoomBuilder(5).Lobby(), "u1"));
    auto glowing = [&](std::int32_t n) {
        std::vector<std::int32_t> on;
        for (std::int32_t i = 0; i < n; ++i) {
            if (SeatOf(i, n).Speaking->ActiveSelf()) {
                on.push_back(i);
            }
        }
        return on;
    };
    EXPECT_TRUE(glowing(5).empty());
    Screen()->SetSpeaking("u3", true);
    Screen()->SetSpeaking("stranger", true);  // not at this table: no seat glows for them
    app->Step();
    EXPECT_EQ(glowing(5), std::vector<std::int32_t>{3});

    // A sixth player changes every seat's place; u3 keeps the glow on their new one.
    Show(Cast(RoomBuilder(6).Lobby(), "u1"));
    EXPECT_EQ(glowing(6), std::vector<std::int32_t>{3});
    Screen()->SetSpeaking("u3", false);
    app->Step();
    EXPECT_TRUE(glowing(6).empty());
}

TEST_F(TableChatVoiceTest, ArabicMirrorsTheChatAndVoiceControlsWithTheBand) {
    language = "ar";
    Open(/*localOwnsTheRoom=*/false);
    // Right to left the band reads mic, speaker, chat, music, help from the left edge.
    EXPECT_LT(Get("buttonchatMic").Frame().x, Get("buttonchatSound").Frame().x);
    EXPECT_LT(Get("buttonchatSound").Frame().x, Get("chatButton").Frame().x);
    EXPECT_LT(Get("chatButton").Frame().x, Get("musicButton").Frame().x);
    EXPECT_LT(Get("buttonchatMic").Frame().x, 100);
    app->StepSeconds(0.1);
    EXPECT_EQ(Get("voiceStatus").Text(), "الصوت غير متصل");
}

}  // namespace
}  // namespace valskarn::table
