/*
 * Checks the JSON frames between client and server in both directions: requests go from
 * EncodeRequest to DecodeRequest, responses and events from their encoders to DecodeServerFrame.
 * The expected text is written out by hand, so member names and their order are pinned as well as
 * the round trip. The two decoders treat bad input differently: a bad request throws a
 * ServiceError and still hands out the id it could read, while an unusable server frame comes back
 * as std::monostate. The last test ties the error codes to their wire names and to the caller's
 * next step.
 */
#include <gtest/gtest.h>

#include "protocol/Frames.hpp"

namespace valskarn::protocol {
namespace {

using boost::json::parse;

TEST(FramesTest, ARequestReachesTheServerAsSent) {
    const auto text = EncodeRequest({17, "doc.get", Object{{"collection", "room"}, {"id", "A"}}});
    EXPECT_EQ(text, R"({"v":1,"id":17,"op":"doc.get","args":{"collection":"room","id":"A"}})");
    // An out parameter and not just a member of the result, so that the id is still known when
    // decoding throws.
    Value id;
    const auto request = DecodeRequest(text, 1 << 20, id);
    EXPECT_EQ(id, 17);
    EXPECT_EQ(request.Id, 17);
    EXPECT_EQ(request.Op, "doc.get");
    EXPECT_EQ(request.Args, parse(R"({"collection":"room","id":"A"})"));
    // "args" may be left out and then reads as an empty map.
    EXPECT_TRUE(DecodeRequest(R"({"id":1,"op":"ping"})", 1 << 20, id).Args.empty());
}

TEST(FramesTest, AFrameThatIsNoRequestIsRefusedWithWhatIdItHad) {
    struct Case {
        const char* what;
        std::string frame;
        ErrorCode code;
        Value id;  // what the refusal answers to
    };
    // The first frame is 65 blanks against the limit of 64 used below, so it is refused for its
    // size before its content counts. In the last two rows the id is sound and the fault lies
    // elsewhere, so 7 and 8 must come back.
    const std::vector<Case> cases{
        {"too large", std::string(65, ' '), ErrorCode::TooLarge, nullptr},
        {"not JSON", "{nope", ErrorCode::BadRequest, nullptr},
        {"not a map", "[1]", ErrorCode::BadRequest, nullptr},
        {"no id", R"({"op":"ping"})", ErrorCode::BadRequest, nullptr},
        {"an id that is no integer", R"({"id":"7","op":"ping"})", ErrorCode::BadRequest, nullptr},
        {"no operation", R"({"id":7})", ErrorCode::BadRequest, 7},
        {"arguments that are no map", R"({"id":8,"op":"ping","args":[]})", ErrorCode::BadRequest,
         8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A leftover value shows that the decoder resets the id itself: the rows that expect null
        // would fail if it left the caller's value in place.
        Value id = "stale";
        try {
            DecodeRequest(c.frame, 64, id);
            ADD_FAILURE() << "accepted";
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.Code(), c.code) << error.what();
        }
        EXPECT_EQ(id, c.id);
    }
}

TEST(FramesTest, ResponsesAndEventsReachTheClientAsSent) {
    const auto ok = EncodeResponse({3, Object{{"value", 1}}, std::nullopt});
    EXPECT_EQ(ok, R"({"v":1,"id":3,"ok":true,"result":{"value":1}})");
    auto decoded = std::get<Response>(DecodeServerFrame(ok));
    EXPECT_EQ(decoded.Id, 3);
    EXPECT_EQ(decoded.Result, parse(R"({"value":1})"));
    EXPECT_FALSE(decoded.Error);

    // With an error set, the null result is left out of the frame altogether and "ok" turns false.
    const auto refused = EncodeResponse(
        {4, nullptr, ServiceError(ErrorCode::PermissionDenied, "permission denied: no")});
    EXPECT_EQ(refused, R"({"v":1,"id":4,"ok":false,"error":{"code":"permission-denied",)"
                       R"("message":"permission denied: no"}})");
    decoded = std::get<Response>(DecodeServerFrame(refused));
    ASSERT_TRUE(decoded.Error);
    EXPECT_EQ(decoded.Error->Code(), ErrorCode::PermissionDenied);
    EXPECT_STREQ(decoded.Error->what(), "permission denied: no");

    // The members of the body lie beside "event" and "sub", not nested under a name. Decoding
    // takes the envelope's own members out again and leaves the rest as Body.
    const auto event = EncodeEvent({"tree.childAdded", 2, Object{{"key", "k"}, {"value", 5}}});
    EXPECT_EQ(event, R"({"v":1,"event":"tree.childAdded","sub":2,"key":"k","value":5})");
    const auto back = std::get<Event>(DecodeServerFrame(event));
    EXPECT_EQ(back.Name, "tree.childAdded");
    EXPECT_EQ(back.Sub, 2u);
    EXPECT_EQ(back.Body, parse(R"({"key":"k","value":5})"));

    // Encoded once for many listeners: the same frame, each with its own sub.
    const auto shared = EncodeEventMembers(Object{{"key", "k"}, {"value", 5}});
    EXPECT_EQ(EncodeEvent("tree.childAdded", 2, shared), event);
    // Two awkward inputs for the shared form: a quote in the name, which needs escaping, and a
    // body with its own "sub" of 9 beside the listener's 3. Both ways of encoding must agree on
    // them.
    EXPECT_EQ(EncodeEvent("e\"q", 3, EncodeEventMembers(Object{{"sub", 9}})),
              EncodeEvent({"e\"q", 3, Object{{"sub", 9}}}));
}

TEST(FramesTest, UnusableServerFramesAreNothingAndUnknownCodesStillFail) {
    // Two frames are no JSON map, two have an id that is negative or fractional, and two have a
    // negative "sub" or a name that is no string.
    for (const char* frame :
         {"nope", "[]", R"({"v":1,"id":-5,"ok":true,"result":{}})", R"({"v":1,"id":0.5,"ok":true})",
          R"({"v":1,"event":"tree.value","sub":-1,"value":1})", R"({"v":1,"event":7,"sub":1})"}) {
        SCOPED_TRACE(frame);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(DecodeServerFrame(frame)));
    }
    // An unknown code becomes Internal and the message is kept, so the request it answers still
    // ends with an error.
    const auto later = std::get<Response>(DecodeServerFrame(
        R"({"v":1,"id":1,"ok":false,"error":{"code":"from-a-later-version","message":"m"}})"));
    ASSERT_TRUE(later.Error);
    EXPECT_EQ(later.Error->Code(), ErrorCode::Internal);
    EXPECT_STREQ(later.Error->what(), "m");
    // Without "ok" and "error" the response counts as failed, with a message supplied by the
    // decoder.
    const auto bare = std::get<Response>(DecodeServerFrame(R"({"v":1,"id":1})"));
    ASSERT_TRUE(bare.Error);
    EXPECT_STREQ(bare.Error->what(), "The server gave no reason");
}

TEST(FramesTest, EveryCodeKeepsItsWireNameAndSaysWhatToDoNext) {
    struct Case {
        ErrorCode code;
        const char* name;
        NextStep next;
    };
    // Conflict and Aborted are the two codes that tell the caller to retry.
    const std::vector<Case> cases{
        {ErrorCode::BadRequest, "bad-request", NextStep::Invalid},
        {ErrorCode::NotFound, "not-found", NextStep::NotFound},
        {ErrorCode::Conflict, "conflict", NextStep::Retry},
        {ErrorCode::FailedPrecondition, "failed-precondition", NextStep::Refused},
        {ErrorCode::PermissionDenied, "permission-denied", NextStep::Refused},
        {ErrorCode::Unauthenticated, "unauthenticated", NextStep::Refused},
        {ErrorCode::TooLarge, "too-large", NextStep::Invalid},
        {ErrorCode::UnknownFunction, "unknown-function", NextStep::NotFound},
        {ErrorCode::ResourceExhausted, "resource-exhausted", NextStep::Refused},
        {ErrorCode::Internal, "internal", NextStep::Unavailable},
        {ErrorCode::Unavailable, "unavailable", NextStep::Unavailable},
        {ErrorCode::Terminated, "terminated", NextStep::Unavailable},
        {ErrorCode::Aborted, "aborted", NextStep::Retry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ErrorCodeName(c.code), c.name);
        EXPECT_EQ(ErrorCodeNamed(c.name), c.code);
        EXPECT_EQ(ServiceError(c.code, "m").Next(), c.next);
    }
    // Names match exactly: a space in place of the hyphen finds no code.
    EXPECT_FALSE(ErrorCodeNamed("permission denied"));
}

}  // namespace
}  // namespace valskarn::protocol
