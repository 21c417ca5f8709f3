// Every message against its wire form: encoding gives exactly the documented members, and
// decoding that form gives back a message that encodes the same. A renamed or dropped member on
// either side fails here before it can split client and server.

#include <gtest/gtest.h>

#include <functional>

#include "protocol/Messages.hpp"

namespace valskarn::protocol {
namespace {

using boost::json::parse;

// One row of the table below. The message's type is hidden behind two functions, so that rows for
// unrelated message types fit into one vector.
struct Case {
    const char* what;
    std::function<Object()> encode;                     // the message, encoded
    std::function<Object(const Object&)> decodeEncode;  // decode the wire form, encode again
    // The order of the members matters here, as the encoded message is compared with it as text.
    const char* wire;
};

// Builds a row for a type with a const Encode() and a static Decode() that takes an Object. The
// type follows from the argument: Make("hello", Hello{}, ...) gives a row that decodes with
// Hello::Decode.
template <class Message>
Case Make(const char* what, Message message, const char* wire) {
    // The first function keeps its own copy of the message, because the argument is gone by the
    // time the row is run.
    return {what, [message] { return message.Encode(); },
            [](const Object& form) { return Message::Decode(form).Encode(); }, wire};
}

// The three kinds of field write: a plain value, an increment and a null. On the wire, "C" becomes
// "increment":3 and its empty Value is left out, while "D" becomes "value":null, so writing null
// is kept apart from having no value.
FieldWrites SomeFields() {
    return {{"A.B", Value(2), false, 0}, {"C", Value(), true, 3}, {"D", nullptr, false, 0}};
}

TEST(MessagesTest, EachMessageEncodesToItsWireFormAndBack) {
    const Snapshot snapshot{"room", "ABC123", true, 4, Object{{"N", 1}}};
    const std::vector<Case> cases{
        Make("hello", Hello{}, R"({"protocol":1})"),
        Make("hello result", HelloResult{1, 9, 1700000000000000},
             R"({"protocol":1,"connection":9,"serverTimeMicros":1700000000000000})"),
        Make("sign-in", SignIn{"c"}, R"({"credential":"c"})"),
        Make("sign-in result", SignInResult{"u1", "t"}, R"({"userId":"u1","token":"t"})"),
        Make("resume", Resume{"t"}, R"({"token":"t"})"),
        Make("resume result", ResumeResult{"u1"}, R"({"userId":"u1"})"),
        Make("operator sign-in", OperatorSignIn{"k"}, R"({"credential":"k"})"),
        Make("operator result", OperatorResult{}, R"({"operator":true})"),
        Make("snapshot", snapshot,
             R"({"collection":"room","id":"ABC123","exists":true,"version":4,"data":{"N":1}})"),
        Make("doc.get", GetDocument{"room", "X"}, R"({"collection":"room","id":"X"})"),
        Make("doc.set", SetDocument{"room", "X", Object{{"a", 1}}},
             R"({"collection":"room","id":"X","data":{"a":1}})"),
        Make("doc.update", UpdateDocument{"room", "X", SomeFields()},
             R"({"collection":"room","id":"X","update":[{"path":"A.B","value":2},)"
             R"({"path":"C","increment":3},{"path":"D","value":null}]})"),
        Make("doc.commit",
             Commit{{{"room", "X", 3}},
                    {{"room", "X", true, Object{{"a", 1}}, {}},
                     {"room", "Y", false, {}, {{"N", Value(), true, 1}}}}},
             R"({"reads":[{"collection":"room","id":"X","version":3}],"writes":[)"
             R"({"collection":"room","id":"X","set":{"a":1}},)"
             R"({"collection":"room","id":"Y","update":[{"path":"N","increment":1}]}]})"),
        Make("commit result", Committed{true}, R"({"committed":true})"),
        Make("doc.query, all of it",
             QueryDocuments{"room", std::pair<std::string, Value>{"Options.Public", true},
                            "CreatedAt", 10},
             R"({"collection":"room","where":{"path":"Options.Public","value":true},)"
             R"("orderBy":"CreatedAt","limitToLast":10})"),
        Make("doc.query, bare", QueryDocuments{"room", {}, {}, {}}, R"({"collection":"room"})"),
        Make("query result", QueryResult{{snapshot}},
             R"({"documents":[{"collection":"room","id":"ABC123","exists":true,"version":4,)"
             R"("data":{"N":1}}]})"),
        Make("snapshot event", SnapshotEvent{snapshot},
             R"({"snapshot":{"collection":"room","id":"ABC123","exists":true,"version":4,)"
             R"("data":{"N":1}}})"),
        Make("tree.get", GetValue{"a/b"}, R"({"path":"a/b"})"),
        Make("tree.remove", RemoveValue{"a/b"}, R"({"path":"a/b"})"),
        Make("tree.onDisconnectRemove", RemoveOnDisconnect{"a/b"}, R"({"path":"a/b"})"),
        Make("value result and event", ValueResult{Object{{"x", 1}}}, R"({"value":{"x":1}})"),
        Make("tree.set", SetValue{"a", 5}, R"({"path":"a","value":5})"),
        Make("tree.update", UpdateChildren{"a", Object{{"b/c", 1}}},
             R"({"path":"a","children":{"b/c":1}})"),
        Make("tree.cas", CompareAndSet{"a", nullptr, 1},
             R"({"path":"a","expected":null,"value":1})"),
        Make("cas result", CompareAndSetResult{false, 7}, R"({"committed":false,"value":7})"),
        Make("child-added event", ChildAddedEvent{"k1", "hi"}, R"({"key":"k1","value":"hi"})"),
        Make("unlisten", Unlisten{3}, R"({"sub":3})"),
        Make("fn.call", CallFunction{"startGame", Object{{"roomId", "R"}}},
             R"({"name":"startGame","arguments":{"roomId":"R"}})"),
        Make("function result", FunctionResult{Object{{"room_id", "K7Q2ZX"}}},
             R"({"data":{"room_id":"K7Q2ZX"}})"),
        Make("push.register", PushRegister{"app-1"}, R"({"applicationId":"app-1"})"),
        Make("push.setEnabled", PushSetEnabled{true}, R"({"enabled":true})"),
        Make("notification", PushNotification{"n1", "T", "B", 5},
             R"({"id":"n1","title":"T","body":"B","sentAt":5})"),
        Make("push.ack", PushAck{{"n1", "n2"}}, R"({"ids":["n1","n2"]})"),
        Make("push.send to one", PushSend{"T", "B", "u1"}, R"({"title":"T","body":"B","to":"u1"})"),
        Make("push.send to everyone", PushSend{"T", "", {}}, R"({"title":"T","body":""})"),
        Make("push.send result", PushSendResult{"n1", 2, 1},
             R"({"id":"n1","recipients":2,"deliveredNow":1})"),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto wire = parse(c.wire).as_object();
        EXPECT_EQ(boost::json::serialize(c.encode()), boost::json::serialize(wire));
        EXPECT_EQ(c.decodeEncode(wire), wire);
    }
}

// A listener's number travels beside the arguments it was registered with, so that the same
// arguments go out again after every reconnect.
TEST(MessagesTest, ListenRequestsCarryTheirNumberBesideTheirArguments) {
    // The 0 inside the message is a placeholder: the 4 given to WithSub is what the frame carries
    // and what Decode reads back as Sub.
    const auto document = WithSub(ListenDocument{0, "room", "X"}.Encode(), 4);
    EXPECT_EQ(document, parse(R"({"collection":"room","id":"X","sub":4})"));
    const auto decoded = ListenDocument::Decode(document);
    EXPECT_EQ(decoded.Sub, 4u);
    EXPECT_EQ(decoded.Id, "X");

    const auto children = WithSub(ListenChildAdded{0, "chat/public", 5}.Encode(), 2);
    EXPECT_EQ(children, parse(R"({"path":"chat/public","limitToLast":5,"sub":2})"));
    // The limit has to come through beside the number, since both are integers of the same flat
    // map.
    EXPECT_EQ(ListenChildAdded::Decode(children).LimitToLast, 5);
    EXPECT_EQ(ListenValue::Decode(WithSub(ListenValue{0, "url"}.Encode(), 1)).Path, "url");
}

TEST(MessagesTest, MalformedArgumentsAreRefusedNamingTheMember) {
    struct Bad {
        const char* what;
        // The decoded message is dropped, as a row is about the exception and its text.
        std::function<void(const Object&)> decode;
        const char* args;
        const char* message;
    };
    // Two rows sit at the edges of integer types. 4294967297 is 2^32 + 1 and would become 1 if it
    // were cut to 32 bits, so the range has to be checked before narrowing. 18446744073709551615
    // is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one, and is refused as
    // no integer at all.
    const std::vector<Bad> cases{
        {"missing", [](const Object& a) { GetDocument::Decode(a); }, R"({"collection":"room"})",
         R"(The argument "id" is missing)"},
        {"mistyped", [](const Object& a) { SetValue::Decode(a); }, R"({"path":1,"value":1})",
         R"(The argument "path" must be a string)"},
        {"negative listener", [](const Object& a) { Unlisten::Decode(a); }, R"({"sub":-1})",
         R"(The argument "sub" must not be negative)"},
        {"limit that would wrap", [](const Object& a) { ListenChildAdded::Decode(a); },
         R"({"sub":1,"path":"a","limitToLast":4294967297})",
         R"(The argument "limitToLast" is out of range)"},
        {"integer too large", [](const Object& a) { Hello::Decode(a); },
         R"({"protocol":18446744073709551615})", R"(The argument "protocol" must be an integer)"},
        {"empty update", [](const Object& a) { UpdateDocument::Decode(a); },
         R"({"collection":"room","id":"X","update":[]})", "An update names no field"},
        {"field update not a map", [](const Object& a) { UpdateDocument::Decode(a); },
         R"({"collection":"room","id":"X","update":[1]})", "A field update must be a map"},
        {"read not a map", [](const Object& a) { Commit::Decode(a); },
         R"({"reads":[1],"writes":[]})", "A read must be a map"},
        {"function arguments not a map", [](const Object& a) { CallFunction::Decode(a); },
         R"({"name":"f","arguments":[]})", R"("arguments" must be a map)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only a ServiceError counts as a refusal; another exception type leaves the loop and
        // fails the test at that row.
        try {
            c.decode(parse(c.args).as_object());
            // Reached when decoding returned normally. It records the failure without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.Code(), ErrorCode::BadRequest);
            // The text is compared word for word, so rewording a refusal means changing its row
            // too.
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace valskarn::protocol
