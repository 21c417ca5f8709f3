/*
 * Drives server sessions with raw JSON frames and no network: HandleFrame takes a request, and
 * replies and listener events come back through a callback that appends them to a vector. The
 * tests read the last frame as the answer, then look straight into the backend's documents and
 * tree to see what really changed. A session takes no other request before hello, so nearly every
 * test over the fixture begins with it. Two tests near the end do without the fixture, one using
 * bare backend connections and the other three sessions over one backend.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

#include "protocol/ServiceError.hpp"
#include "server/Backend.hpp"
#include "server/Session.hpp"
#include "support/BareBackend.hpp"

namespace valskarn {
namespace {

using boost::json::object;
using boost::json::value;

class SessionProtocolTest : public ::testing::Test {
protected:
    // Clears earlier frames first, so what is in sent afterwards belongs to this frame. The
    // response is the last one, because a new listener's current value is sent ahead of it. When
    // nothing was sent it records a failure and returns null.
    value Send(const std::string& frame) {
        sent.clear();
        session->HandleFrame(frame);
        EXPECT_FALSE(sent.empty());
        return sent.empty() ? value() : boost::json::parse(sent.back());
    }
    // Numbers the requests from 1 and wraps them in the envelope the protocol expects.
    value Request(const std::string& op, const object& args) {
        return Send(
            boost::json::serialize(object{{"v", 1}, {"id", ++id}, {"op", op}, {"args", args}}));
    }
    // Throws when there is no error in the response, so a request that wrongly succeeds fails the
    // test here.
    static std::string CodeOf(const value& response) {
        return std::string(response.at("error").at("code").as_string());
    }

    // The protocol itself, without the game's write rules.
    std::shared_ptr<server::Backend> backend = testing::MakeBareBackend();
    std::vector<std::string> sent;
    // Declared after backend and sent, so it is built after them and destroyed before them, and
    // its callback cannot reach a vector that is already gone.
    std::unique_ptr<server::Session> session = std::make_unique<server::Session>(
        backend, [this](std::string frame) { sent.push_back(std::move(frame)); });
    int id = 0;
};

TEST_F(SessionProtocolTest, HelloComesFirstAndNamesTheVersion) {
    EXPECT_EQ(CodeOf(Request("doc.get", {{"collection", "room"}, {"id", "A"}})), "bad-request");
    // A hello with another version is refused but does not end the session: the next hello, with
    // version 1, succeeds.
    EXPECT_EQ(CodeOf(Request("hello", {{"protocol", 2}})), "bad-request");
    const auto hello = Request("hello", {{"protocol", 1}});
    EXPECT_TRUE(hello.at("ok").as_bool());
    EXPECT_EQ(hello.at("result").at("protocol"), 1);
}

TEST_F(SessionProtocolTest, BadFramesGetAClearErrorAndChangeNothing) {
    Request("hello", {{"protocol", 1}});
    struct Case {
        const char* what;
        std::string frame;
        const char* code;
    };
    // Leaves out the "v" that Request sends and uses id 7 each time. Neither is an error, as cases
    // such as the missing document get past the envelope to an error of their own.
    auto req = [](const std::string& op, const object& args) {
        return boost::json::serialize(object{{"id", 7}, {"op", op}, {"args", args}});
    };
    // The oversized frame is 9 MiB of spaces, which is no JSON either, so its code shows that the
    // size is judged before the text is parsed. The two limits beyond 32 bits are chosen for what
    // a careless narrowing would make of them: 2^32 would become 0 and 2^32 + 1 would become 1, a
    // quite ordinary limit. They must be checked at full width.
    const std::vector<Case> cases{
        {"not JSON", "{nope", "bad-request"},
        {"no id", R"({"op":"ping"})", "bad-request"},
        {"unknown operation", req("doc.drop", {}), "bad-request"},
        {"missing argument", req("doc.set", {{"collection", "room"}}), "bad-request"},
        {"data not a map", req("doc.set", {{"collection", "room"}, {"id", "A"}, {"data", 3}}),
         "bad-request"},
        {"malformed tree path", req("tree.set", {{"path", "a//b"}, {"value", 1}}), "bad-request"},
        {"increment not an integer",
         req("doc.update",
             {{"collection", "room"},
              {"id", "A"},
              {"update", boost::json::array{object{{"path", "N"}, {"increment", "x"}}}}}),
         "bad-request"},
        {"update of a missing document",
         req("doc.update", {{"collection", "room"},
                            {"id", "A"},
                            {"update", boost::json::array{object{{"path", "N"}, {"value", 1}}}}}),
         "not-found"},
        {"oversized frame", std::string(9 << 20, ' '), "too-large"},
        {"oversized tree value",
         req("tree.set", {{"path", "a"}, {"value", std::string(5 << 20, 'x')}}), "too-large"},
        {"unknown function", req("fn.call", {{"name", "nope"}}), "unknown-function"},
        {"query limit beyond 32 bits",
         req("doc.query", {{"collection", "room"}, {"limitToLast", std::int64_t{1} << 32}}),
         "bad-request"},
        {"child window beyond 32 bits",
         req("tree.listenChildAdded",
             {{"sub", 1}, {"path", "a"}, {"limitToLast", (std::int64_t{1} << 32) + 1}}),
         "bad-request"},
    };
    // All cases go through one session, so each of them also shows that the errors before it left
    // the session usable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto response = Send(c.frame);
        EXPECT_FALSE(response.at("ok").as_bool());
        EXPECT_EQ(CodeOf(response), c.code);
        EXPECT_FALSE(response.at("error").at("message").as_string().empty());
    }
    // Checked once after all the cases: no document was made and the tree is still an empty map.
    EXPECT_FALSE(backend->Documents().Get("room", "A").Exists);
    EXPECT_EQ(backend->Tree().Get(""), object());
}

TEST_F(SessionProtocolTest, CommitNamingAnOldVersionIsRefused) {
    Request("hello", {{"protocol", 1}});
    // Creates the document at version 1.
    Request("doc.set", {{"collection", "room"}, {"id", "A"}, {"data", object{{"N", 1}}}});
    // A write that depends on the document still being at the given version.
    auto commit = [&](std::int64_t version) {
        return Request(
            "doc.commit",
            {{"reads", boost::json::array{object{
                           {"collection", "room"}, {"id", "A"}, {"version", version}}}},
             {"writes",
              boost::json::array{object{
                  {"collection", "room"},
                  {"id", "A"},
                  {"update", boost::json::array{object{{"path", "N"}, {"increment", 1}}}}}}}});
    };
    EXPECT_EQ(commit(1).at("result").at("committed"), true);
    // The first commit raised N from 1 to 2 and the version to 2, so version 1 is now stale. That
    // is an ordinary answer with committed false, not an error, so that the client can read again
    // and retry. N stays 2, where a second increment would have made it 3.
    EXPECT_EQ(commit(1).at("result").at("committed"), false);
    EXPECT_EQ(backend->Documents().Get("room", "A").Data.at("N"), 2);
    EXPECT_EQ(backend->Documents().Get("room", "A").Version, 2);
}

TEST_F(SessionProtocolTest, IncrementOutsideTheIntegerRangeIsRefusedAndChangesNothing) {
    Request("hello", {{"protocol", 1}});
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    auto increment = [&](std::int64_t by) {
        return Request("doc.update",
                       {{"collection", "room"},
                        {"id", "A"},
                        {"update", boost::json::array{object{{"path", "N"}, {"increment", by}}}}});
    };
    struct Case {
        value start;
        std::int64_t by;
        value expected;  // null: refused
    };
    // Only the result has to fit a signed 64-bit integer, not the starting value. 2^63 plus 0 is
    // refused because the result is still one above the maximum, while 2^63 + 5 - 10 gives 2^63 -
    // 5, which is the maximum minus 4, and passes. The last case lands exactly on the maximum.
    const std::vector<Case> cases{
        {value(kMax), 1, nullptr},
        {value(kMin), -1, nullptr},
        {value(std::uint64_t{1} << 63), 0, nullptr},
        {value((std::uint64_t{1} << 63) + 5), -10, value(kMax - 4)},
        {value(kMax - 1), 1, value(kMax)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(boost::json::serialize(c.start) + " + " + std::to_string(c.by));
        // Replaces the document for each case. Versions may go on counting across these writes, so
        // the one to compare with is read after this.
        Request("doc.set", {{"collection", "room"}, {"id", "A"}, {"data", object{{"N", c.start}}}});
        const auto version = backend->Documents().Get("room", "A").Version;
        const auto response = increment(c.by);
        const auto stored = backend->Documents().Get("room", "A");
        if (c.expected.is_null()) {
            EXPECT_EQ(CodeOf(response), "bad-request");
            EXPECT_EQ(stored.Data.at("N"), c.start);
            // A refused increment must not even write the same value again, which would raise the
            // version and wake listeners.
            EXPECT_EQ(stored.Version, version);
        } else {
            EXPECT_TRUE(response.at("ok").as_bool());
            EXPECT_EQ(stored.Data.at("N"), c.expected);
        }
    }
}

TEST_F(SessionProtocolTest, CompareAndSetKeepsTheRootAMap) {
    Request("hello", {{"protocol", 1}});
    Request("tree.set", {{"path", "a"}, {"value", 1}});
    // The expected value matches what is stored, so the comparison passes and the refusal can come
    // only from the new value, a number where the root has to be a map.
    const auto response =
        Request("tree.cas", {{"path", ""}, {"expected", object{{"a", 1}}}, {"value", 5}});
    EXPECT_EQ(CodeOf(response), "bad-request");
    EXPECT_EQ(backend->Tree().Get(""), (object{{"a", 1}}));
}

TEST_F(SessionProtocolTest, NegativeListenerNumbersAreRefused) {
    // The connection counts listeners by their non-negative numbers; any other would slip past.
    Request("hello", {{"protocol", 1}});
    EXPECT_EQ(CodeOf(Request("tree.listenValue", {{"sub", -1}, {"path", "a"}})), "bad-request");
    EXPECT_EQ(CodeOf(Request("doc.listen", {{"sub", -2}, {"collection", "room"}, {"id", "A"}})),
              "bad-request");
    EXPECT_EQ(CodeOf(Request("unlisten", {{"sub", -1}})), "bad-request");
    // Cleared so that the write below, to the path a listener was asked for, would show up as the
    // only frame.
    sent.clear();
    backend->Tree().Set("a", 1);
    EXPECT_TRUE(sent.empty()) << "no listener was registered";
}

TEST_F(SessionProtocolTest, ListenersAreCountedPerConnection) {
    // At most 2 listeners, and 20 malformed frames in a row. This is a new session, so it needs
    // its own hello.
    session = std::make_unique<server::Session>(
        backend, [this](std::string frame) { sent.push_back(std::move(frame)); },
        server::SessionLimits{2, 20});
    Request("hello", {{"protocol", 1}});
    EXPECT_TRUE(Request("tree.listenValue", {{"sub", 1}, {"path", "a"}}).at("ok").as_bool());
    // A repeated number is refused without being counted; otherwise the document listener below
    // would be the third and fail.
    EXPECT_EQ(CodeOf(Request("tree.listenValue", {{"sub", 1}, {"path", "a"}})), "bad-request")
        << "the same number twice";
    // Document and tree listeners share one count.
    EXPECT_TRUE(Request("doc.listen", {{"sub", 2}, {"collection", "room"}, {"id", "A"}})
                    .at("ok")
                    .as_bool());
    const auto third =
        Request("tree.listenChildAdded", {{"sub", 3}, {"path", "a"}, {"limitToLast", 1}});
    EXPECT_EQ(CodeOf(third), "resource-exhausted");
    EXPECT_EQ(third.at("error").at("message"), "A connection may hold at most 2 listeners");
    // Ending a listener frees its place. Number 3 can be used now, since the refused request did
    // not take it.
    Request("unlisten", {{"sub", 1}});
    EXPECT_TRUE(Request("tree.listenValue", {{"sub", 3}, {"path", "a"}}).at("ok").as_bool());
}

TEST_F(SessionProtocolTest, MalformedFramesInARowEndTheConnection) {
    std::vector<std::string> ended;
    // The limit is now 3 malformed frames in a row, and the last argument is told the reason when
    // the session ends itself.
    session = std::make_unique<server::Session>(
        backend, [this](std::string frame) { sent.push_back(std::move(frame)); },
        server::SessionLimits{256, 3}, [&](std::string reason) { ended.push_back(reason); });
    Request("hello", {{"protocol", 1}});
    Request("tree.set", {{"path", "here"}, {"value", true}});
    // Registered so that the end of the connection leaves a visible trace in the tree.
    Request("tree.onDisconnectRemove", {{"path", "here"}});
    // The run goes 1, 2, then back to 0 at the valid ping, then 1, 2, and 3 with the frame whose
    // id is a string. That is five malformed frames in all, so counting them without the reset
    // would have ended the session at "[]".
    Send("{nope");
    Send(R"({"op":"ping"})");
    EXPECT_TRUE(Request("ping", {}).at("ok").as_bool()) << "a request ends the run";
    Send("[]");
    Send("{nope");
    EXPECT_TRUE(ended.empty());
    Send(R"({"id":"x","op":"ping"})");
    EXPECT_EQ(CodeOf(value(boost::json::parse(sent.back()))), "bad-request")
        << "the last frame is still answered";
    // Told exactly once.
    EXPECT_EQ(ended, std::vector<std::string>{"Too many malformed frames"});
    EXPECT_TRUE(backend->Tree().Get("here").is_null()) << "the removals ran";

    sent.clear();
    // Goes to HandleFrame directly, because Send records a failure when no answer comes.
    session->HandleFrame(R"({"v":1,"id":50,"op":"tree.set","args":{"path":"late","value":1}})");
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(backend->Tree().Get("late").is_null()) << "a frame after the end changed data";
}

TEST_F(SessionProtocolTest, CloseEndsListenersAndRunsRemovalsOnce) {
    Request("hello", {{"protocol", 1}});
    Request("tree.set", {{"path", "onlinePlayers/u1"}, {"value", true}});
    Request("tree.onDisconnectRemove", {{"path", "onlinePlayers/u1"}});
    sent.clear();
    Request("tree.listenValue", {{"sub", 1}, {"path", "onlinePlayers"}});
    EXPECT_EQ(sent.size(), 2u);  // the current value, then the response

    session->Close();
    // From here on a frame could come only from the listener or from the ping, and after Close
    // both must stay silent.
    sent.clear();
    // u1 was the only child, so removing it leaves nothing at the parent path either.
    EXPECT_TRUE(backend->Tree().Get("onlinePlayers").is_null());
    backend->Tree().Set("onlinePlayers/u2", true);
    session->HandleFrame(R"({"id":99,"op":"ping"})");
    EXPECT_TRUE(sent.empty());
}

TEST_F(SessionProtocolTest, WriteChecksJudgeClientWritesOnly) {
    // Looks at the document as it would be after the write. This session never signed in, so its
    // writer has an empty UserId and the check applies.
    backend->Documents().SetWriteCheck([](const server::Writer& writer, const std::string&,
                                          const std::string&, const std::optional<object>&,
                                          const object& after) {
        if (after.contains("InGame") && writer.UserId.empty()) {
            throw protocol::ServiceError(protocol::ErrorCode::PermissionDenied,
                                         "clients never set InGame");
        }
    });
    // The first function judges writes to a path, the second the registration of a removal on
    // disconnect.
    backend->Tree().SetWriteChecks(
        [](const server::Writer&, const std::string& path, const value&, const value&) {
            if (path.starts_with("url")) {
                throw protocol::ServiceError(protocol::ErrorCode::PermissionDenied,
                                             "operators only");
            }
        },
        [](const server::Writer&, const std::string&) {
            throw protocol::ServiceError(protocol::ErrorCode::PermissionDenied, "no removals");
        });
    Request("hello", {{"protocol", 1}});
    EXPECT_EQ(
        CodeOf(Request("doc.set",
                       {{"collection", "room"}, {"id", "A"}, {"data", object{{"InGame", true}}}})),
        "permission-denied");
    // The child "a" alone would be allowed, but "url/x" is not. The update is refused as a whole,
    // and the empty tree below shows that "a" was not written either.
    EXPECT_EQ(CodeOf(Request("tree.update",
                             {{"path", ""}, {"children", object{{"a", 1}, {"url/x", "y"}}}})),
              "permission-denied");
    // Refused when it is registered, while the client can still be told, and not when the
    // connection ends.
    EXPECT_EQ(CodeOf(Request("tree.onDisconnectRemove", {{"path", "a"}})), "permission-denied");
    EXPECT_FALSE(backend->Documents().Get("room", "A").Exists);
    EXPECT_EQ(backend->Tree().Get(""), object());

    // The server's own writes are not judged.
    server::DocumentWrite write;
    write.Collection = "room";
    write.Id = "A";
    write.Data = object{{"InGame", true}};
    // The very field the client was refused, written while the check is still set.
    EXPECT_TRUE(backend->Documents().Commit({}, {write}));
}

}  // namespace
}  // namespace valskarn

namespace valskarn {
namespace {

// A client back on a new connection before the server noticed its old one was gone: the old
// connection's removal must not take the entry the new one wrote and registered.
TEST(DisconnectRemovalTest, AnEntryHeldByANewerConnectionOutlivesTheOldOne) {
    auto backend = testing::MakeBareBackend();
    auto& tree = backend->Tree();
    const std::string flag = "room/R/players/u1/online";
    // Connections opened on the backend itself, as no session is needed to show who holds an
    // entry.
    const auto old = backend->OpenConnection();
    tree.Set(flag, true);
    tree.AddDisconnectRemoval(old, flag);
    const auto fresh = backend->OpenConnection();
    // Set names no connection, so writing the flag again does not say whose it is; the
    // registration on the next line does that.
    tree.Set(flag, true);
    tree.AddDisconnectRemoval(fresh, flag);
    tree.AddDisconnectRemoval(fresh, flag);  // registered twice: still one removal

    // The old connection did register a removal for this path, but the newer registration has
    // taken it over, so closing the old one must leave the flag alone.
    backend->CloseConnection(old);
    EXPECT_EQ(tree.Get(flag), true);
    backend->CloseConnection(fresh);
    EXPECT_TRUE(tree.Get(flag).is_null());
}

}  // namespace
}  // namespace valskarn

namespace valskarn {
namespace {

// Hides the "Secret" field from every connection but the one named.
class SecretFor : public server::DocumentView {
public:
    explicit SecretFor(server::ConnectionId connection) : connection_(connection) {}
    server::Object ViewFor(const server::Recipient& recipient,
                           const server::DocumentState& stored) const override {
        // Works on a copy, so the stored document keeps the field for the connection that may see
        // it.
        auto data = stored.Data;
        if (recipient.Connection != connection_) {
            data.erase("Secret");
        }
        return data;
    }

private:
    server::ConnectionId connection_;
};

// Listeners of one version share its encoding only where their views are equal.
TEST(SnapshotViewTest, EachListenerGetsItsOwnViewOfAVersion) {
    auto backend = testing::MakeBareBackend();
    // Sized before the sessions are made: each callback holds a reference to its own element, and
    // growing the vector later would leave those references dangling.
    std::vector<std::vector<std::string>> sent(3);
    std::vector<std::unique_ptr<server::Session>> sessions;
    for (auto& frames : sent) {
        sessions.push_back(std::make_unique<server::Session>(
            backend, [&frames](std::string frame) { frames.push_back(std::move(frame)); }));
    }
    // Needs the first session's connection number, so it comes after the sessions are made, and
    // before they listen so that no snapshot goes out unfiltered.
    backend->SetDocumentView(std::make_shared<SecretFor>(sessions[0]->Connection()));
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        sessions[i]->HandleFrame(R"({"v":1,"id":1,"op":"hello","args":{"protocol":1}})");
        // The sessions use the numbers 5, 6 and 7 for their listeners, so an encoding shared
        // between them must still go out with each listener's own number.
        sessions[i]->HandleFrame(R"({"v":1,"id":2,"op":"doc.listen","args":{"sub":)" +
                                 std::to_string(i + 5) + R"(,"collection":"room","id":"A"}})");
    }
    // Written after all three listen, so one version of the document goes to every one of them.
    server::DocumentWrite write;
    write.Collection = "room";
    write.Id = "A";
    write.Data = server::Object{{"Open", 1}, {"Secret", 2}};
    ASSERT_TRUE(backend->Documents().Commit({}, {write}));

    // Takes the last frame a session received and checks that it bears that session's listener
    // number, for example 6 for session 1.
    const auto lastSnapshot = [&](std::size_t i) {
        const auto frame = boost::json::parse(sent[i].back()).as_object();
        EXPECT_EQ(frame.at("sub"), i + 5);
        return frame.at("snapshot").at("data");
    };
    EXPECT_EQ(lastSnapshot(0), (object{{"Open", 1}, {"Secret", 2}}));
    // Sessions 1 and 2 have equal views and may share an encoding; session 0 comes first with a
    // fuller one, which must not be reused for them.
    EXPECT_EQ(lastSnapshot(1), (object{{"Open", 1}}));
    EXPECT_EQ(lastSnapshot(2), (object{{"Open", 1}}));
}

}  // namespace
}  // namespace valskarn
