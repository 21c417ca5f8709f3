// The chat panel on headless screens against an in-process server: the channel each screen
// takes, the list and its bound, the marker, sending, reporting and what broken records get.

#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

#include "chat/ChatOperations.hpp"
#include "chat/PanelKit.hpp"
#include "platform/CloudApp.hpp"
#include "protocol/Records.hpp"
#include "protocol/ServiceError.hpp"
#include "rooms/RoomTestKit.hpp"

namespace valskarn::testing {
namespace {

namespace fs = std::filesystem;
using chat::ChatChannelType;
using chat::ChatOperations;

// Gives each test a world with an in-process server and a scratch folder for its players. The
// constructor takes options so that a derived fixture can change the server's behaviour. Players
// are locals of the test body, so they are gone before the fixture removes the folder.
class ChatPanelTest : public ::testing::Test {
protected:
    explicit ChatPanelTest(WorldOptions options = {}) : world(Transport::InProcess, options) {}
    ~ChatPanelTest() override {
        std::error_code ignored;
        // The overload with an error code does not throw for a failed removal, which matters in a
        // destructor, where an escaping exception would end the whole run.
        fs::remove_all(scratch, ignored);
    }

    bool Step(ChatPlayer& player, const std::function<bool()>& done) {
        return StepUntil({&player}, done);
    }
    // Sends from a device that shows no screen.
    void SendPublic(DeviceContext& from, const std::string& name, const std::string& text) {
        // Waits until the send has finished, so messages from consecutive calls reach the channel
        // in the order of the calls.
        world.Await(ChatOperations::GetChatOperations(from)->SendMessage(ChatChannelType::PUBLIC,
                                                                         name, text));
    }
    static std::string LastShown(ChatPlayer& player) {
        const auto shown = player.ShownMessages();
        // The conditions that poll this run before anything has arrived, and back() on an empty
        // vector is undefined, so an empty list gives an empty string.
        return shown.empty() ? std::string() : shown.back();
    }
    // Opens the public list and waits until the panel listens (signed in).
    void OpenList(ChatPlayer& player) {
        player.app.Open("MatchMaking");
        // A user id that is no longer empty is the sign of the finished sign-in. Tests that watch
        // for later messages rely on this wait.
        ASSERT_TRUE(Step(player, [&] {
            return !ChatOperations::GetChatOperations(player.device)->UserId().empty();
        }));
    }

    // The process id and the test name keep runs side by side out of each other's folders. The
    // name can be read here because gtest creates the fixture while the test is already current.
    fs::path scratch = fs::temp_directory_path() /
                       ("valskarn-chat-panel-" + std::to_string(::getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    TestWorld world;
};

TEST_F(ChatPanelTest, TheListShowsThePublicChannelAndTheTableTheRoomsOwn) {
    auto table = SeatTable(world, 2, "seat");
    SendPublic(*table.Devices[1], "NAME1", "to everyone");
    world.Await(ChatOperations::GetChatOperations(*table.Devices[1])
                    ->SendMessage(ChatChannelType::ROOM, "NAME1", "to the table", table.RoomId));

    ChatPlayer lister(world, "lister", scratch);
    OpenList(lister);
    // Two messages were sent before the list opened, one to each channel, so a single entry means
    // that the room's message was left out.
    ASSERT_TRUE(Step(lister, [&] { return lister.Entries().size() == 1; }));
    EXPECT_EQ(lister.Panel().channelType(), ChatChannelType::PUBLIC);
    EXPECT_EQ(lister.ShownMessages(), std::vector<std::string>{"to everyone"});

    // A table player: the room service holds the room whose options say whether it is public.
    ChatPlayer seated(world, "seated", scratch);
    ASSERT_EQ(Join(world, seated.device, table.RoomId, "THIRD"), model::RoomJoinStatus::SUCCESS);
    seated.app.Open("GamePlay");
    ASSERT_TRUE(Step(seated, [&] { return seated.Entries().size() == 1; }));
    EXPECT_EQ(seated.Panel().channelType(), ChatChannelType::ROOM);
    EXPECT_EQ(seated.ShownMessages(), std::vector<std::string>{"to the table"});
    // At a table the panel takes the name given on joining, not a made-up one.
    EXPECT_EQ(seated.Panel().tempName(), "THIRD");

    // Nothing of the other channel arrives later either.
    SendPublic(*table.Devices[1], "NAME1", "again everyone");
    // The list has to receive the message first. Only then do the extra frames at the table prove
    // something: the message was out and could have arrived there.
    ASSERT_TRUE(Step(lister, [&] { return lister.Entries().size() == 2; }));
    seated.app.StepFrames(3);
    EXPECT_EQ(seated.ShownMessages(), std::vector<std::string>{"to the table"});
}

TEST_F(ChatPanelTest, TwoPlayersTalkAtTheirTableWhileTheListHearsOnlyThePublicChannel) {
    ChatPlayer astrid(world, "astrid", scratch);
    ChatPlayer bjorn(world, "bjorn", scratch);
    ChatPlayer lister(world, "lister", scratch);
    const std::string roomId = CreateRoom(world, astrid.device, "Astrid", true);
    ASSERT_EQ(Join(world, bjorn.device, roomId, "Bjorn"), model::RoomJoinStatus::SUCCESS);
    astrid.app.Open("GamePlay");
    bjorn.app.Open("GamePlay");
    OpenList(lister);
    const std::vector<ChatPlayer*> everyone = {&astrid, &bjorn, &lister};
    // Opens the panel, types and sends. chatButton is a toggle, so this works because each player
    // speaks once; a second call for the same player would close the panel.
    auto say = [&](ChatPlayer& player, const std::string& text) {
        player.app.Click("chatButton");
        ASSERT_TRUE(player.app.Type("chatInput", text));
        ASSERT_TRUE(player.app.Click("sendButton"));
        // The input is emptied when the send has succeeded, so waiting for that puts "Ready?" in
        // the channel before "Always" is typed. Everyone is stepped meanwhile, so the others
        // receive messages too.
        ASSERT_TRUE(
            StepUntil(everyone, [&] { return player.app.Get("chatInput").Text().empty(); }));
    };

    say(astrid, "Ready?");
    say(bjorn, "Always");
    say(lister, "Anyone up for a game?");
    ASSERT_TRUE(StepUntil(everyone, [&] {
        return astrid.Entries().size() == 2 && bjorn.Entries().size() == 2 &&
               lister.Entries().size() == 1;
    }));
    EXPECT_EQ(astrid.ShownMessages(), (std::vector<std::string>{"Ready?", "Always"}));
    EXPECT_EQ(bjorn.ShownMessages(), (std::vector<std::string>{"Ready?", "Always"}));
    EXPECT_EQ(lister.ShownMessages(), std::vector<std::string>{"Anyone up for a game?"});
    // Names as the room service holds them; each sees their own marked.
    EXPECT_EQ(astrid.Entries()[0]->At("Name").Text(), "Astrid (Me)");
    EXPECT_EQ(bjorn.Entries()[0]->At("Name").Text(), "Astrid");
    EXPECT_EQ(bjorn.Entries()[1]->At("Name").Text(), "Bjorn (Me)");
    // The list already has its one entry; these frames give a stray table message time to show up
    // as a second.
    lister.app.StepFrames(3);
    EXPECT_EQ(lister.Entries().size(), 1u);
}

TEST_F(ChatPanelTest, AnEntryCarriesNameTimeAndReportAndIsMarkedAsOwn) {
    ChatPlayer player(world, "player", scratch);
    OpenList(player);
    const std::string myName = player.Panel().tempName();
    // No room has given the player a name here, so the panel picks one. The test cannot know it
    // and checks its length, 3 to 8 characters.
    ASSERT_GE(myName.size(), 3u);
    ASSERT_LE(myName.size(), 8u);

    auto& other = world.AddDevice("other");
    SendPublic(other, "GUNNAR", "hail");
    // Another user under my name: no report control, and no " (Me)".
    SendPublic(other, myName, "same name");
    player.app.Click("chatButton");
    player.app.Type("chatInput", "mine");
    ASSERT_TRUE(player.app.Click("sendButton"));
    // Waits for the first three entries before the next send, which fixes the positions used
    // below: GUNNAR, the namesake, the player's own message and then OLDNAME.
    ASSERT_TRUE(Step(player, [&] { return player.Entries().size() == 3; }));
    // Mine under another name, as an earlier visit's random name would be: still no report.
    SendPublic(player.device, "OLDNAME", "mine before");
    ASSERT_TRUE(Step(player, [&] { return player.Entries().size() == 4; }));

    const auto entries = player.Entries();
    EXPECT_EQ(entries[0]->At("Name").Text(), "GUNNAR");
    EXPECT_TRUE(entries[0]->At("Report").ActiveSelf());
    // Two rules meet in these entries. The mark follows the user id, so the namesake gets none and
    // OLDNAME does. The report control is withheld when either the id or the name is the player's
    // own, so both of them lack it.
    EXPECT_EQ(entries[1]->At("Name").Text(), myName);
    EXPECT_FALSE(entries[1]->At("Report").ActiveSelf());
    EXPECT_EQ(entries[2]->At("Name").Text(), myName + " (Me)");
    EXPECT_EQ(entries[2]->At("Message").Text(), "mine");
    EXPECT_FALSE(entries[2]->At("Report").ActiveSelf());
    EXPECT_EQ(entries[3]->At("Name").Text(), "OLDNAME (Me)");
    EXPECT_FALSE(entries[3]->At("Report").ActiveSelf());
    // The list shows no sides: every name keeps the template's colour.
    for (auto* entry : entries) {
        EXPECT_EQ(entry->At("Name").TextColor(), player.app.Get("sampleText/Name").TextColor());
    }
    EXPECT_EQ(entries[2]->Tint(), chat::ChatHandler::OwnBubble);
    EXPECT_EQ(entries[0]->Tint(), chat::ChatHandler::OtherBubble);
    // "h:mm tt ddd"
    EXPECT_TRUE(std::regex_match(entries[0]->At("Time").Text(),
                                 std::regex("[0-9]{1,2}:[0-9]{2} (AM|PM) [A-Z][a-z]{2}")))
        << entries[0]->At("Time").Text();
    // The entries are modelled on an inactive template that stays the first child of the
    // container, so the container holds one child more than the list has entries.
    EXPECT_FALSE(player.app.Get("sampleText").ActiveSelf());
    EXPECT_EQ(&player.app.Get("chatContainer").Child(0), &player.app.Get("sampleText"));
}

TEST_F(ChatPanelTest, TheListKeepsTheWindowAndScrollsToItsEnd) {
    auto& other = world.AddDevice("other");
    for (int i = 1; i <= 4; ++i) {
        SendPublic(other, "GUNNAR", "early " + std::to_string(i));
    }
    ChatPlayer player(world, "player", scratch, {.chatLimit = 3});
    OpenList(player);
    // The window holds the last three; each arrival trims the list to the bound (template
    // counted), oldest first.
    ASSERT_TRUE(Step(player, [&] { return LastShown(player) == "early 4"; }));
    // Traced with a bound of 3: the template, "early 2" and "early 3" fill it, "early 4" makes
    // four children, and "early 2" goes as the oldest entry. Two messages are left.
    EXPECT_EQ(player.ShownMessages(), (std::vector<std::string>{"early 3", "early 4"}));

    engine::Element& scroll = player.app.Get("chatParent/scrollRect");
    // Moves the view away from the end, which is position 0, so the check below can pass only if
    // the new message brings it back.
    scroll.UserScroll(1);
    // Noted before the arrival, so a higher number afterwards shows that the layout was rebuilt
    // since then.
    const auto rebuilds = scroll.LayoutRebuilds();
    SendPublic(other, "GUNNAR", "late");
    ASSERT_TRUE(Step(player, [&] { return LastShown(player) == "late"; }));
    EXPECT_EQ(player.ShownMessages(), (std::vector<std::string>{"early 4", "late"}));
    EXPECT_EQ(player.app.Get("chatContainer").ChildCount(), 3u);
    EXPECT_EQ(scroll.VerticalScroll(), 0);
    EXPECT_GT(scroll.LayoutRebuilds(), rebuilds);
    // The public list's own rows keep their scroll view.
    EXPECT_NE(&player.app.Get("scrollRect"), &scroll);
}

TEST_F(ChatPanelTest, TheMarkerShowsNewsOnlyWhileThePanelIsAway) {
    ChatPlayer player(world, "player", scratch);
    OpenList(player);
    auto& app = player.app;
    auto& other = world.AddDevice("other");
    EXPECT_FALSE(app.Get("chatParent").ActiveSelf());
    EXPECT_FALSE(app.Get("newChatIcon").ActiveSelf());

    SendPublic(other, "GUNNAR", "while closed");
    // Waits for the marker itself, because the panel is closed and the message has to be noticed
    // without being looked at.
    ASSERT_TRUE(Step(player, [&] { return app.Get("newChatIcon").ActiveSelf(); }));

    ASSERT_TRUE(app.Click("chatButton"));
    EXPECT_TRUE(app.Get("chatParent").ActiveSelf());
    EXPECT_TRUE(app.Get("chatParent").Flag("IsSlideIn"));
    // The marker is checked after a frame has run, not straight after the click.
    app.Step();
    EXPECT_FALSE(app.Get("newChatIcon").ActiveSelf());
    EXPECT_FALSE(player.Panel().newChatAvailable());

    SendPublic(other, "GUNNAR", "while open");
    // The entry has to be in the list before the marker is checked; otherwise the check would pass
    // simply because nothing had arrived yet.
    ASSERT_TRUE(Step(player, [&] { return player.Entries().size() == 2; }));
    EXPECT_FALSE(app.Get("newChatIcon").ActiveSelf());

    // The open control closes too: the panel slides out and stays ready.
    ASSERT_TRUE(app.Click("chatButton"));
    EXPECT_FALSE(app.Get("chatParent").Flag("IsSlideIn"));
    EXPECT_TRUE(app.Get("chatParent").ActiveSelf());
}

TEST_F(ChatPanelTest, TheCloseControlHidesThePanelASecondAfterItSlidesOut) {
    ChatPlayer player(world, "player", scratch);
    OpenList(player);
    auto& app = player.app;
    app.Click("chatButton");
    ASSERT_TRUE(app.Click("chatClose"));
    EXPECT_FALSE(app.Get("chatParent").Flag("IsSlideIn"));
    app.StepSeconds(0.5);
    EXPECT_TRUE(app.Get("chatParent").ActiveSelf()) << "still sliding out";
    // Together with the first half second this makes 1.1 seconds, just past the one second after
    // which the panel is hidden.
    app.StepSeconds(0.6);
    EXPECT_FALSE(app.Get("chatParent").ActiveSelf());

    // Opened again before the second is up, the panel stays.
    app.Click("chatButton");
    app.Click("chatClose");
    app.StepSeconds(0.5);
    app.Click("chatButton");
    // This goes 1.5 seconds past the close, beyond the moment when the earlier close would have
    // hidden the panel, so opening again has to undo that pending step.
    app.StepSeconds(1);
    EXPECT_TRUE(app.Get("chatParent").ActiveSelf());
    EXPECT_TRUE(app.Get("chatParent").Flag("IsSlideIn"));
}

TEST_F(ChatPanelTest, SendingTakesOneTo160Utf16Units) {
    ChatPlayer player(world, "player", scratch);
    OpenList(player);
    auto& app = player.app;
    app.Click("chatButton");
    struct Case {
        std::string text;
        bool sent;
    };
    std::string emoji;
    // 80 emoji make 160 UTF-16 units, exactly the limit, but 320 bytes of UTF-8. One more makes
    // 162 units and just 81 characters, so a limit counted in bytes or in characters would fail
    // one of the cases.
    for (int i = 0; i < 80; ++i) {
        emoji += "\xF0\x9F\x98\x80";  // two UTF-16 units each
    }
    // The refused texts come first, while the list is still empty. Typing replaces what the input
    // holds, so a refused text left there does not run into the next case.
    const std::vector<Case> cases = {
        {"", false},
        {std::string(161, 'a'), false},
        {emoji + "\xF0\x9F\x98\x80", false},
        {std::string(160, 'a'), true},
        {emoji, true},
    };
    // Counts the accepted texts so far, which is also the number of entries the list should show.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        app.Type("chatInput", c.text);
        ASSERT_TRUE(app.Click("sendButton"));
        if (c.sent) {
            ++sent;
            EXPECT_FALSE(app.Get("sendButton").Interactable()) << "while sending";
            // The room's echo may come before the send's own answer: wait for both.
            ASSERT_TRUE(Step(player, [&] {
                return player.Entries().size() == sent && app.Get("sendButton").Interactable();
            }));
            EXPECT_EQ(player.ShownMessages().back(), c.text);
            EXPECT_EQ(app.Get("chatInput").Text(), "");
        } else {
            // There is no answer to wait for when nothing is sent, so a few frames go by before
            // the text is compared.
            app.StepFrames(2);
            EXPECT_EQ(app.Get("chatInput").Text(), c.text) << "the text stays";
        }
        EXPECT_TRUE(app.Get("sendButton").Interactable());
    }
    const auto stored = world.ReadTree("chat/public");
    // Two records for five attempts: the refused texts did not reach the server, rather than just
    // being missing from the list.
    EXPECT_EQ(stored.as_object().size(), 2u);
}

TEST_F(ChatPanelTest, OnesOwnNameIsMarkedInTheReadersLanguage) {
    ChatPlayer player(world, "player", scratch);
    // Set before the screen opens, so the panel works in Korean from the start.
    player.prefs->SetString("selected-locale", "ko");
    OpenList(player);
    player.app.Click("chatButton");
    ASSERT_TRUE(player.app.Type("chatInput", "안녕"));
    ASSERT_TRUE(player.app.Click("sendButton"));
    ASSERT_TRUE(Step(player, [&] { return player.Entries().size() == 1; }));
    const std::string& name = player.Entries()[0]->At("Name").Text();
    // The name in front is picked by the panel, so the test compares just the ending.
    EXPECT_TRUE(name.ends_with(" (나)")) << name;
}

TEST_F(ChatPanelTest, ARefusedMessageStaysInTheInputMarkedNotSent) {
    // A player kicked from the table still sees it, but the server no longer takes their talk.
    auto table = SeatTable(world, 1, "owner");
    ChatPlayer seated(world, "seated", scratch);
    seated.prefs->SetString("selected-locale", "de");
    ASSERT_EQ(Join(world, seated.device, table.RoomId, "KICKED"), model::RoomJoinStatus::SUCCESS);
    seated.app.Open("GamePlay");
    // The panel should be signed in and at the table before the kick, so that the refusal meets a
    // player who is already taking part.
    ASSERT_TRUE(Step(seated, [&] {
        return !ChatOperations::GetChatOperations(seated.device)->UserId().empty();
    }));
    world.Await(Rooms(table.Owner())->KickPlayer(table.RoomId, Rooms(seated.device)->userId()));

    auto& app = seated.app;
    app.Click("chatButton");
    app.Type("chatInput", "hallo");
    ASSERT_TRUE(app.Click("sendButton"));
    // The button is locked while a send is under way, so its return marks the server's answer,
    // here a refusal.
    ASSERT_TRUE(Step(seated, [&] { return app.Get("sendButton").Interactable(); }));
    // A successful send empties the input; after a refusal the text is kept, so the player does
    // not have to type it again.
    EXPECT_EQ(app.Get("chatInput").Text(), "hallo");
    EXPECT_EQ(app.Get("sendStatus").Text(), "Nicht gesendet");
    EXPECT_TRUE(seated.Entries().empty());
}

TEST_F(ChatPanelTest, AReportHidesTheSendersLaterMessagesAfterConfirmation) {
    ChatPlayer player(world, "player", scratch);
    OpenList(player);
    auto& app = player.app;
    auto& other = world.AddDevice("other");
    SendPublic(other, "LOKI", "first");
    SendPublic(other, "GUNNAR", "hello");
    ASSERT_TRUE(Step(player, [&] { return player.Entries().size() == 2; }));
    app.Click("chatButton");

    // The reference stays in use after the report, because a reported entry keeps its place and
    // just has its message replaced.
    engine::Element& loki = *player.Entries()[0];
    ASSERT_TRUE(loki.At("Report").Click());
    EXPECT_TRUE(app.Get("reportConfirmPopUp").ActiveSelf());
    ASSERT_TRUE(app.Click("ButtonNo"));
    EXPECT_FALSE(app.Get("reportConfirmPopUp").ActiveSelf());
    // Answering No leaves everything as it was: no name is noted and the message still reads
    // "first".
    EXPECT_TRUE(player.Panel().reportedUsers().empty());
    EXPECT_EQ(loki.At("Message").Text(), "first");

    ASSERT_TRUE(loki.At("Report").Click());
    ASSERT_TRUE(app.Click("ButtonYes"));
    EXPECT_FALSE(app.Get("reportConfirmPopUp").ActiveSelf());
    // Hiding goes by the displayed name. LOKI and GUNNAR write from the same device and so under
    // one user id, yet below "second" is hidden while "still here" appears.
    EXPECT_EQ(player.Panel().reportedUsers(), std::vector<std::string>{"LOKI"});
    EXPECT_EQ(player.ShownMessages(), (std::vector<std::string>{"User reported !", "hello"}));

    engine::Element& scroll = app.Get("chatParent/scrollRect");
    scroll.UserScroll(1);
    SendPublic(other, "LOKI", "second");
    // Sent after LOKI's message, so once this one is shown the hidden one has had its turn, and
    // its absence is no matter of timing.
    SendPublic(other, "GUNNAR", "still here");
    ASSERT_TRUE(Step(player, [&] { return player.Entries().size() == 3; }));
    EXPECT_EQ(player.ShownMessages(),
              (std::vector<std::string>{"User reported !", "hello", "still here"}));
    EXPECT_EQ(scroll.VerticalScroll(), 0);

    // The operators get one report, of the message as it was written; no player may read it.
    ASSERT_TRUE(Step(player, [&] { return world.ReadTree("reports").is_object(); }));
    const auto reports = world.ReadTree("reports").as_object();
    ASSERT_EQ(reports.size(), 1u);
    const auto report = protocol::ChatReport::Decode(reports.begin()->value());
    EXPECT_EQ(report.Reporter, ChatOperations::GetChatOperations(player.device)->UserId());
    EXPECT_EQ(report.Reported,
              platform::CloudApp::DefaultInstance(other)->Auth()->CurrentUser()->UserId);
    // The entry on screen already reads "User reported !", so the report has to carry the original
    // text, not what the list shows.
    EXPECT_EQ(report.Message, "first");
    // Empty because the message was written in the public channel and belongs to no room.
    EXPECT_EQ(report.RoomId, "");
    EXPECT_GT(report.CreatedAt, 0);
    // Tries both the player who reported and the one who was reported; each read has to fail with
    // a ServiceError.
    for (auto* reader : {&player.device, &other}) {
        const auto read = platform::CloudApp::DefaultInstance(*reader)
                              ->Realtime()
                              ->GetReference("reports")
                              .GetValueAsync();
        EXPECT_THROW(world.Await(read), protocol::ServiceError);
    }
}

TEST_F(ChatPanelTest, BadWordsAreReplacedOnDisplayOnly) {
    ChatPlayer player(world, "player", scratch);
    OpenList(player);
    auto& other = world.AddDevice("other");
    SendPublic(other, "GUNNAR", "what the FUCK, Scunthorpe");
    ASSERT_TRUE(Step(player, [&] { return player.Entries().size() == 1; }));
    // The four letters become four stars, while the place name, which has a rude word inside a
    // longer one, stays whole. Matching bare substrings would break it.
    EXPECT_EQ(player.ShownMessages()[0], "what the ****, Scunthorpe");
    // Reads the record from the server's tree, where the wording has to be the sender's own: the
    // replacement belongs to the reader's display.
    const auto stored = world.ReadTree("chat/public").as_object().begin()->value();
    EXPECT_EQ(stored.at("Message").as_string(), "what the FUCK, Scunthorpe");
}

// Switches off the server's write rules so that malformed records can be stored at all and reach
// the panel, whose own checks are what is tested here.
class BrokenRecordsTest : public ChatPanelTest {
protected:
    BrokenRecordsTest() : ChatPanelTest(WorldOptions{.WriteRules = false}) {}
};

TEST_F(BrokenRecordsTest, ABrokenRecordIsSkippedWithALogLineAndOneWithoutUserIdOnlyMarks) {
    ChatPlayer player(world, "player", scratch);
    OpenList(player);
    auto& writer = world.AddDevice("writer");
    auto channel =
        platform::CloudApp::DefaultInstance(writer)->Realtime()->GetReference("chat/public");
    auto write = [&](boost::json::value record) {
        world.Await(channel.Push().SetValueAsync(std::move(record)));
    };
    // Each record breaks one thing: a number as name, a string as time, no message, no name, a
    // message of 5000 characters, a name of 40, and a value that is no object. None lacks just the
    // user id, because that case is treated differently and comes at the end.
    const std::vector<boost::json::value> broken = {
        boost::json::parse(R"({"CreatedAt": 1, "Name": 7, "UserId": "u", "Message": "x"})"),
        boost::json::parse(R"({"CreatedAt": "1", "Name": "ODIN", "UserId": "u", "Message": "x"})"),
        boost::json::parse(R"({"CreatedAt": 1, "Name": "ODIN", "UserId": "u"})"),
        boost::json::parse(R"({"CreatedAt": 1, "UserId": "u", "Message": "x"})"),
        boost::json::value{{"CreatedAt", 1},
                           {"Name", "ODIN"},
                           {"UserId", "u"},
                           {"Message", std::string(5000, 'a')}},
        boost::json::value{
            {"CreatedAt", 1}, {"Name", std::string(40, 'N')}, {"UserId", "u"}, {"Message", "x"}},
        boost::json::value("just text"),
    };
    for (const auto& record : broken) {
        write(record);
    }
    // The one sound record goes last. When it appears, the broken ones before it have been dealt
    // with and the log can be counted. Its tags have to show up as plain text.
    write(boost::json::parse(
        R"({"CreatedAt": 1, "Name": "ODIN", "UserId": "u", "Message": "<b>ok</b>"})"));
    ASSERT_TRUE(Step(player, [&] { return player.Entries().size() == 1; }));
    EXPECT_EQ(player.ShownMessages(), std::vector<std::string>{"<b>ok</b>"});
    std::size_t skipped = 0;
    for (const auto& line : world.LogOf(player.device).Lines(LogLevel::Error)) {
        // The comparison adds 1 for a matching line and 0 for another, so the sum can be held
        // against the seven broken records.
        skipped += line.find("Chat: skipped the message") != std::string::npos;
    }
    EXPECT_EQ(skipped, broken.size());

    // Read while the panel is away, a record without a sender id shows nothing but is news.
    player.app.Click("chatButton");
    // The first click opens the panel, which clears the news left by the sound record, and this
    // one closes it again. A marker that appears afterwards comes from the record written next.
    player.app.Click("chatButton");
    player.app.Step();
    ASSERT_FALSE(player.app.Get("newChatIcon").ActiveSelf());
    write(boost::json::parse(R"({"CreatedAt": 1, "Name": "ODIN", "Message": "anonymous"})"));
    ASSERT_TRUE(Step(player, [&] { return player.app.Get("newChatIcon").ActiveSelf(); }));
    // Still the one entry from before: the anonymous record raised the marker without joining the
    // list.
    EXPECT_EQ(player.Entries().size(), 1u);
}

TEST_F(ChatPanelTest, ClosingTheScreenStopsListening) {
    ChatPlayer player(world, "player", scratch);
    OpenList(player);
    auto& other = world.AddDevice("other");
    // Leaving for another scene destroys the panel, and with it the listener should go. The
    // message is sent after that on purpose.
    player.app.Open("GameCreate");
    SendPublic(other, "GUNNAR", "after");
    // Gives a listener left behind the frames it would need to act on the message.
    player.app.StepFrames(3);
    // Exactly one line: the panel was taken down, and not twice.
    EXPECT_EQ(world.LogOf(player.device).Count(LogLevel::Info, "Chat Destroy called"), 1u);
}

}  // namespace
}  // namespace valskarn::testing
