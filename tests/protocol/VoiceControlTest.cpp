// The voice relay's control lines, byte for byte: the relay and every client already in players'
// hands read these exact keys in this order, so a renamed op or member, or a reordered one,
// shows up here before it reaches a phone.

#include <gtest/gtest.h>

#include <functional>

#include "protocol/voice/VoiceControl.hpp"

namespace valskarn::protocol::voice::control {
namespace {

using boost::json::parse;

struct Case {
    const char* what;
    std::function<std::string()> encode;
    // What the other side reads back from the line, encoded again.
    std::function<std::string(const Object&)> reencode;
    const char* wire;
};

std::string Line(const Object& frame) {
    return boost::json::serialize(frame) + "\n";
}

// A request as the client sends it; the relay decodes its arguments.
template <class Op>
Case Asked(const char* what, std::int64_t id, typename Op::Arguments args, const char* wire) {
    return {what,
            [=] {
                return Request{id, std::string(Op::Name), args.Encode()}.Encode();
            },
            [](const Object& line) {
                Value id;
                auto request = Request::Decode(boost::json::serialize(line), id);
                request.Args = Op::Arguments::Decode(request.Args).Encode();
                return request.Encode();
            },
            wire};
}

// An answer as the relay sends it; the client decodes its result.
template <class Op>
Case Answered(const char* what, std::int64_t id, typename Op::Result result, const char* wire) {
    return {what, [=] { return Answer::Success(id, result.Encode()).Encode(); },
            [](const Object& line) {
                auto answer = Answer::Decode(line).value();
                answer.Result = Op::Result::Decode(answer.Result).Encode();
                return answer.Encode();
            },
            wire};
}

Case Told(const char* what, Event event, const char* wire) {
    const auto encode = [](const Event& e) {
        return Line(std::visit([](const auto& each) { return each.Encode(); }, e));
    };
    return {what, [=] { return encode(event); },
            [=](const Object& line) { return encode(DecodeEvent(line).value()); }, wire};
}

TEST(VoiceControlTest, EachControlLineHasItsExactWireForm) {
    Login::Result login{"alice", 0x0011223344556677, {}, 7351};
    for (std::uint8_t i = 0; i < login.Key.size(); ++i) {
        login.Key[i] = static_cast<std::uint8_t>(i * 17);
    }
    const std::vector<Case> cases{
        Asked<Ping>("ping", 1, {}, R"({"id":1,"op":"ping","args":{}})"),
        Asked<Login>("login", 2, {"vt1.login.alice"},
                     R"({"id":2,"op":"login","args":{"token":"vt1.login.alice"}})"),
        Asked<Join>("join", 3, {"ROOM01", "vt1.channel", true},
                    R"({"id":3,"op":"join","args":{"channel":"ROOM01","token":"vt1.channel",)"
                    R"("transmit":true}})"),
        Asked<Join>(
            "join to listen", 4, {"ROOM01", "t", false},
            R"({"id":4,"op":"join","args":{"channel":"ROOM01","token":"t","transmit":false}})"),
        Asked<Leave>("leave", 5, {"ROOM01"},
                     R"({"id":5,"op":"leave","args":{"channel":"ROOM01"}})"),
        Asked<Transmit>("transmit", 6, {"ROOM01"},
                        R"({"id":6,"op":"transmit","args":{"channel":"ROOM01"}})"),
        Asked<Mute>("mute", 7, {true}, R"({"id":7,"op":"mute","args":{"muted":true}})"),
        Asked<Text>("text", 8, {"ROOM01", "Skål!"},
                    R"({"id":8,"op":"text","args":{"channel":"ROOM01","text":"Skål!"}})"),

        Answered<Ping>("pong", 1, {}, R"({"id":1,"ok":true,"result":{}})"),
        Answered<Login>("logged in", 2, login,
                        R"({"id":2,"ok":true,"result":{"userId":"alice",)"
                        R"("session":"0011223344556677","key":"00112233445566778899aabbccddeeff",)"
                        R"("udpPort":7351}})"),
        Answered<Join>("joined", 3, {"ROOM01", 9, {{"bob", "Bob", 4}, {"alice", "Alice", 9}}},
                       R"({"id":3,"ok":true,"result":{"channel":"ROOM01","source":9,)"
                       R"("participants":[{"userId":"bob","name":"Bob","source":4},)"
                       R"({"userId":"alice","name":"Alice","source":9}]}})"),
        Answered<Join>("joined alone", 4, {"ROOM01", 1, {{"alice", "Alice", 1}}},
                       R"({"id":4,"ok":true,"result":{"channel":"ROOM01","source":1,)"
                       R"("participants":[{"userId":"alice","name":"Alice","source":1}]}})"),
        Answered<Mute>("muted", 7, {true}, R"({"id":7,"ok":true,"result":{"muted":true}})"),
        Answered<Text>("text sent", 8, {}, R"({"id":8,"ok":true,"result":{}})"),

        Told("speaking", event::Speech{"ROOM01", "alice", true},
             R"({"event":"speech","channel":"ROOM01","userId":"alice","speaking":true})"),
        Told("silent", event::Speech{"ROOM01", "alice", false},
             R"({"event":"speech","channel":"ROOM01","userId":"alice","speaking":false})"),
        Told("energy", event::Energy{"ROOM01", "alice", 0.35},
             R"({"event":"energy","channel":"ROOM01","userId":"alice","energy":3.5E-1})"),
        Told("energy gone", event::Energy{"ROOM01", "alice", 0},
             R"({"event":"energy","channel":"ROOM01","userId":"alice","energy":0E0})"),
        Told("added", event::ParticipantAdded{"ROOM01", "bob", "Bob", 4},
             R"({"event":"participantAdded","channel":"ROOM01","userId":"bob","name":"Bob",)"
             R"("source":4})"),
        Told("removed", event::ParticipantRemoved{"ROOM01", "bob", 4},
             R"({"event":"participantRemoved","channel":"ROOM01","userId":"bob","source":4})"),
        Told("text", event::Text{"ROOM01", "alice", "Alice", "Skål!"},
             R"({"event":"text","channel":"ROOM01","userId":"alice","name":"Alice",)"
             R"("text":"Skål!"})"),
        Told("closed", event::ChannelClosed{"ROOM01", "You are no longer a player of room ROOM01"},
             R"({"event":"channelClosed","channel":"ROOM01",)"
             R"("reason":"You are no longer a player of room ROOM01"})"),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto wire = std::string(c.wire) + "\n";
        EXPECT_EQ(c.encode(), wire);
        EXPECT_EQ(c.reencode(parse(c.wire).as_object()), wire);
    }
}

TEST(VoiceControlTest, ARefusalCarriesItsCodeAndMessage) {
    const auto line = Answer::Failure(3, ErrorCode::PermissionDenied,
                                      "Only players of room ROOM01 may use its voice")
                          .Encode();
    EXPECT_EQ(line, R"({"id":3,"ok":false,"error":{"code":"permission-denied",)"
                    R"("message":"Only players of room ROOM01 may use its voice"}})"
                    "\n");
    const auto read = Answer::Decode(parse(line).as_object()).value();
    EXPECT_FALSE(read.Ok);
    EXPECT_EQ(read.Error().Code(), ErrorCode::PermissionDenied);
    EXPECT_STREQ(read.Error().what(), "Only players of room ROOM01 may use its voice");

    // Whatever else the relay may say, the caller still gets a refusal it can act on.
    const auto bare = Answer::Decode(parse(R"({"id":4,"ok":false})").as_object()).value();
    EXPECT_EQ(bare.Error().Code(), ErrorCode::Internal);
    EXPECT_STREQ(bare.Error().what(), "The voice relay refused the request");
    EXPECT_FALSE(Answer::Decode(parse(R"({"id":"4","ok":true})").as_object()).has_value());
}

TEST(VoiceControlTest, MalformedRequestsAreRefusedWithTheirMessage) {
    struct Bad {
        const char* what;
        std::function<void(const Object&)> decode;
        const char* given;
        const char* message;
    };
    const auto line = [](const Object& given) {
        Value id;
        Request::Decode(boost::json::serialize(given), id);
    };
    const std::vector<Bad> cases{
        {"no id", line, R"({"op":"ping"})", R"(A request needs an integer "id")"},
        {"a text id", line, R"({"id":"1","op":"ping"})", R"(A request needs an integer "id")"},
        {"no op", line, R"({"id":1})", R"(A request needs a string "op")"},
        {"args that are no map", line, R"({"id":1,"op":"ping","args":[]})",
         R"("args" must be a map)"},
        {"login without a token", Login::Arguments::Decode, R"({})",
         R"(The argument "token" must be a string)"},
        {"join of a bad channel name", Join::Arguments::Decode,
         R"({"channel":"ROOM 01","token":"t"})",
         "A channel name holds 1 to 64 letters, digits, '-' or '_'"},
        {"join of a name too long", Join::Arguments::Decode,
         R"({"channel":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","token":"t"})",
         "A channel name holds 1 to 64 letters, digits, '-' or '_'"},
        {"join whose transmit is no flag", Join::Arguments::Decode,
         R"({"channel":"ROOM01","token":"t","transmit":1})",
         R"(The argument "transmit" must be true or false)"},
        {"leave without a channel", Leave::Arguments::Decode, R"({"channel":5})",
         R"(The argument "channel" must be a string)"},
        {"mute without its flag", Mute::Arguments::Decode, R"({})",
         R"(The argument "muted" must be true or false)"},
        {"an empty text", Text::Arguments::Decode, R"({"channel":"ROOM01","text":""})",
         "A channel message holds 1 to 1000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.decode(parse(c.given).as_object());
            ADD_FAILURE() << "accepted";
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.Code(), ErrorCode::BadRequest);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // The id is kept for the refusal's answer even when the rest is wrong.
    Value id;
    EXPECT_THROW(Request::Decode(R"({"id":7,"op":3})", id), ServiceError);
    EXPECT_EQ(id, Value(7));
    EXPECT_THROW(Request::Decode("not json", id), ServiceError);
    // The longest text still fits.
    EXPECT_NO_THROW(Text::Arguments::Decode(
        Object{{"channel", "ROOM01"}, {"text", std::string(MaxTextBytes, 'a')}}));
    EXPECT_TRUE(Join::Arguments::Decode(Object{{"channel", "ROOM01"}, {"token", "t"}}).Transmit);
}

TEST(VoiceControlTest, TheClientLeavesAsideWhatItCannotUse) {
    EXPECT_FALSE(DecodeEvent(parse(R"({"event":"applause","channel":"ROOM01"})").as_object()));
    EXPECT_FALSE(
        DecodeEvent(parse(R"({"event":"energy","channel":"R","userId":"a"})").as_object()));
    EXPECT_TRUE(IsEvent(parse(R"({"event":"speech"})").as_object()));
    EXPECT_FALSE(IsEvent(parse(R"({"id":1,"ok":true})").as_object()));

    // A login answer that would give a wrong key or session is refused, not half read.
    for (
        const auto* bad :
        {R"({"session":"001122334455667","key":"00","udpPort":1})",
         R"({"session":"00112233445566zz","key":"00112233445566778899aabbccddeeff","udpPort":1})",
         R"({"session":"0011223344556677","key":"00112233445566778899aabbccddeeff","udpPort":70000})"}) {
        SCOPED_TRACE(bad);
        try {
            Login::Result::Decode(parse(bad).as_object());
            ADD_FAILURE() << "accepted";
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.Code(), ErrorCode::Internal);
        }
    }
    // Source numbers out of range read as none rather than as another member's.
    const auto joined = Join::Result::Decode(
        parse(R"({"source":-1,"participants":[{"source":4294967296},3]})").as_object());
    EXPECT_EQ(joined.Source, 0u);
    ASSERT_EQ(joined.Participants.size(), 1u);
    EXPECT_EQ(joined.Participants[0].Source, 0u);
}

}  // namespace
}  // namespace valskarn::protocol::voice::control
