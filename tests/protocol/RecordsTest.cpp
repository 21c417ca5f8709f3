// The realtime tree's locations and the records kept there: the paths clients build, the stored
// form of each record, and how the server's rules read a written chat message.

#include <gtest/gtest.h>

#include "protocol/Records.hpp"
#include "protocol/Tree.hpp"

namespace valskarn::protocol {
namespace {

using boost::json::parse;

TEST(TreeTest, EachLocationHasItsPath) {
    const std::vector<std::pair<std::string, const char*>> cases{
        {tree::AllPresence(), "room"},
        {tree::Presence("K7Q2ZX"), "room/K7Q2ZX"},
        {tree::PresencePlayers("K7Q2ZX"), "room/K7Q2ZX/players"},
        {tree::PresenceEntry("K7Q2ZX", "u1"), "room/K7Q2ZX/players/u1"},
        {tree::PresenceFlag("K7Q2ZX", "u1"), "room/K7Q2ZX/players/u1/online"},
        {tree::OnlinePlayers(), "onlinePlayers"},
        {tree::OnlineEntry("u1"), "onlinePlayers/u1"},
        {tree::chat::Public(), "chat/public"},
        {tree::chat::Room("K7Q2ZX"), "chat/room/K7Q2ZX"},
        {tree::Announcements(), "announcements"},
        {tree::AnnouncementText("fr"), "announcements/local_text/fr"},
        {tree::Update("Android"), "update/Android"},
        {tree::StoreUrls(), "url"},
        {std::string(tree::Connected), ".info/connected"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(path, expected);
    }
}

TEST(RecordsTest, EachRecordEncodesToItsStoredForm) {
    Announcement announcement{7, "Season two", {{"fr", "Saison deux"}}, "Season two"};
    const std::vector<std::pair<Object, const char*>> cases{
        {RoomPresenceOptions{true, 3, 1700000000}.Encode(),
         R"({"public":true,"version":3,"createdAt":1700000000})"},
        {PresenceEntryRecord(), R"({"online":true})"},
        {ChatMessage{5, "ALICE", "u1", "hi"}.Encode(),
         R"({"CreatedAt":5,"Name":"ALICE","UserId":"u1","Message":"hi"})"},
        {announcement.Encode(), R"({"id":7,"text":"Season two","default_text":"Season two",)"
                                R"("local_text":{"fr":"Saison deux"}})"},
        {Announcement{1, "a", {}, "a"}.Encode(), R"({"id":1,"text":"a","default_text":"a"})"},
        {UpdateNotice{12, true}.Encode(), R"({"current":12,"available":true})"},
        {StoreUrls{"https://p", std::nullopt}.Encode(), R"({"play_store":"https://p"})"},
    };
    for (const auto& [encoded, stored] : cases) {
        EXPECT_EQ(boost::json::serialize(encoded), boost::json::serialize(parse(stored)));
    }
    EXPECT_EQ(Announcement::Decode(announcement.Encode()).localisedText,
              announcement.localisedText);
    EXPECT_EQ(UpdateNotice::Decode(UpdateNotice{12, true}.Encode()).Current, 12);
}

TEST(RecordsTest, AWrittenChatMessageIsReadStrictlyAndMustKeepItsBounds) {
    struct Case {
        const char* record;
        const char* refusal;  // empty: read, and within its bounds
    };
    const std::vector<Case> cases{
        {R"({"CreatedAt":5,"Name":"ALICE","UserId":"u1","Message":"hi"})", ""},
        {R"({"CreatedAt":5,"Name":"ALICE","UserId":"u1","Message":"hi","Extra":1})",
         R"("Extra" is not a field of a chat message)"},
        {R"({"Name":"ALICE","UserId":"u1","Message":"hi"})",
         "a chat message's CreatedAt is an integer"},
        {R"({"CreatedAt":5,"Name":1,"UserId":"u1","Message":"hi"})",
         "a chat message's Name is a string"},
        {R"({"CreatedAt":5,"Name":"ALICE","Message":"hi"})", "a chat message's UserId is a string"},
        {R"({"CreatedAt":5,"Name":"AL","UserId":"u1","Message":"hi"})",
         "a chat message's Name holds 3 to 8 characters"},
        {R"({"CreatedAt":5,"Name":"ALICE","UserId":"u1","Message":""})",
         "a chat message holds 1 to 160 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        std::string refusal;
        try {
            refusal =
                ChatMessage::DecodeWritten(parse(c.record).as_object()).BoundBroken().value_or("");
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.Code(), ErrorCode::BadRequest);
            refusal = error.what();
        }
        EXPECT_EQ(refusal, c.refusal);
    }
    const ChatMessage tooLong{5, "ALICE", "u1", std::string(161, 'x')};
    EXPECT_EQ(tooLong.BoundBroken(), "a chat message holds 1 to 160 characters");
}

TEST(RecordsTest, APresenceRecordListsOnlyThePlayersMarkedOnline) {
    const auto presence =
        parse(R"({"public":true,"players":{"u1":{"online":true},"u2":{"online":false}}})");
    EXPECT_TRUE(ListsOnline(presence, "u1"));
    EXPECT_FALSE(ListsOnline(presence, "u2"));
    EXPECT_FALSE(ListsOnline(presence, "u3"));
    EXPECT_FALSE(ListsOnline(parse("null"), "u1"));
}

}  // namespace
}  // namespace valskarn::protocol
