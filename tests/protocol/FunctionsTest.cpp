// The callable functions against their wire form, and the refusals their arguments meet: the
// server decodes with the same code the client encodes with, so a renamed member or a changed
// message shows up here first.

#include <gtest/gtest.h>

#include <functional>

#include "protocol/Functions.hpp"

namespace valskarn::protocol::fn {
namespace {

using boost::json::parse;

struct Case {
    const char* what;
    std::function<Object()> encode;
    std::function<Object(const Object&)> decodeEncode;
    const char* wire;
};

template <class Message>
Case Make(const char* what, Message message, const char* wire) {
    return {what, [message] { return message.Encode(); },
            [](const Object& form) { return Message::Decode(form).Encode(); }, wire};
}

TEST(FunctionsTest, EachFunctionsArgumentsAndResultHaveTheirWireForm) {
    using Kind = VoiceToken::Arguments::Kind;
    const std::vector<Case> cases{
        Make("room id asked for", GenerateRoomId::Arguments{"u1"}, R"({"userid":"u1"})"),
        Make("room id asked for anonymously", GenerateRoomId::Arguments{}, R"({})"),
        Make("room id issued", GenerateRoomId::Result{"K7Q2ZX"}, R"({"room_id":"K7Q2ZX"})"),
        Make("a room's function", RoomArguments{"K7Q2ZX"}, R"({"roomId":"K7Q2ZX"})"),
        Make("game started", StartGame::Result{"K7Q2ZX", 6},
             R"({"roomId":"K7Q2ZX","started":true,"players":6})"),
        Make("game stopped", StopGame::Result{"K7Q2ZX"}, R"({"roomId":"K7Q2ZX","stopped":true})"),
        Make("login token", VoiceToken::Arguments{Kind::Login, {}}, R"({"kind":"login"})"),
        Make("channel token", VoiceToken::Arguments{Kind::Channel, "K7Q2ZX"},
             R"({"kind":"channel","channel":"K7Q2ZX"})"),
        Make("token from one relay", VoiceToken::Result{"t", 90, 7351, std::nullopt},
             R"({"token":"t","expiresInSeconds":90,"port":7351})"),
        Make("token for a shared channel", VoiceToken::Result{"t", 90, 7351, "10.0.0.2:7351"},
             R"({"token":"t","expiresInSeconds":90,"port":7351,"relay":"10.0.0.2:7351"})"),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto wire = parse(c.wire).as_object();
        EXPECT_EQ(boost::json::serialize(c.encode()), boost::json::serialize(wire));
        EXPECT_EQ(c.decodeEncode(wire), wire);
    }
}

// The names travel in every call; one renamed on its own would leave old apps calling nothing.
TEST(FunctionsTest, EachFunctionKeepsItsWireName) {
    EXPECT_EQ(GenerateRoomId::Name, "generateRoomId");
    EXPECT_EQ(StartGame::Name, "startGame");
    EXPECT_EQ(StopGame::Name, "stopGame");
    EXPECT_EQ(VoiceToken::Name, "voiceToken");
}

TEST(FunctionsTest, MalformedArgumentsAndAnswersAreRefusedWithTheirMessage) {
    struct Bad {
        const char* what;
        std::function<void(const Value&)> decode;
        const char* given;
        const char* message;
    };
    const auto arguments = [](auto decode) {
        return [decode](const Value& v) { decode(v.as_object()); };
    };
    const std::vector<Bad> cases{
        {"no room id", arguments(RoomArguments::Decode), R"({})",
         R"(The argument "roomId" must be a non-empty string)"},
        {"an empty room id", arguments(RoomArguments::Decode), R"({"roomId":""})",
         R"(The argument "roomId" must be a non-empty string)"},
        {"a user id that is no string", arguments(GenerateRoomId::Arguments::Decode),
         R"({"userid":null})", R"(The argument "userid" must be a string)"},
        {"no kind of token", arguments(VoiceToken::Arguments::Decode), R"({})",
         R"(The argument "kind" must be a string)"},
        {"another kind of token", arguments(VoiceToken::Arguments::Decode), R"({"kind":"admin"})",
         R"(The argument "kind" must be "login" or "channel")"},
        {"a channel token without its channel", arguments(VoiceToken::Arguments::Decode),
         R"({"kind":"channel"})", R"(The argument "channel" must be a string)"},
        {"an issued id that is no string", GenerateRoomId::Result::Decode, R"({"room_id":123456})",
         R"(The member "room_id" must be a string)"},
        {"no data at all", GenerateRoomId::Result::Decode, "null",
         "The result of generateRoomId must be a map"},
        {"a token answer without its token", VoiceToken::Result::Decode, R"({"port":1})",
         R"(The member "token" is missing)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.decode(parse(c.given));
            ADD_FAILURE() << "accepted";
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.Code(), ErrorCode::BadRequest);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace valskarn::protocol::fn
