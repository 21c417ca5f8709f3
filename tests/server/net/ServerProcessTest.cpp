// valskarn-server as a process: the health endpoint, the platform client over WebSocket, the
// limits and bad input, and a graceful stop.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "RawClient.hpp"
#include "core/Version.hpp"
#include "platform/client/Connection.hpp"
#include "platform/client/ws/WebSocketTransport.hpp"
#include "protocol/ServiceError.hpp"
#include "support/ServerProcess.hpp"

namespace valskarn::testing {
namespace {

using boost::json::object;
using boost::json::value;
using platform::client::Connection;
using platform::client::IoThread;
using platform::client::SessionToken;
using platform::client::WebSocketConnector;

// Polls every 5 ms and tests the condition before the clock, so a condition that already holds
// succeeds even with a zero timeout. The condition runs on the calling thread and has to take its
// own locks.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// An answer without an error makes at() throw, which fails the calling test.
std::string ErrorMessage(const object& response) {
    return std::string(response.at("error").at("message").as_string());
}

// A protocol client over the WebSocket transport, as the app's services use it.
class Client {
public:
    // The connector may be shared between clients, but each has its own I/O thread and session
    // token, so two clients can be signed in as different users. io_ is declared before
    // connection_ and therefore already exists when it is passed on here. Tests wait for
    // IsConnected before they rely on the connection.
    explicit Client(std::shared_ptr<WebSocketConnector> connector)
        : connection_(std::make_shared<Connection>(std::move(connector), io_,
                                                   std::make_shared<SessionToken>())) {
        connection_->Connect();
    }
    // The connection is shut down first, while the I/O thread it was given has not been stopped
    // yet.
    ~Client() {
        connection_->Shutdown();
        io_->Stop();
    }

    Connection& operator*() { return *connection_; }
    Connection* operator->() { return connection_.get(); }

    // Turns an asynchronous request into a blocking one. Silence for ten seconds becomes a
    // runtime_error, so a lost answer fails the test instead of hanging it; a refusal by the
    // server surfaces as a ServiceError.
    value Call(const std::string& op, const object& args) {
        auto task = connection_->Request(op, args);
        if (!task.WaitFor(std::chrono::seconds(10))) {
            throw std::runtime_error(op + " got no answer");
        }
        return task.Result();
    }

    std::string SignIn(const std::string& credential) {
        return std::string(
            Call("auth.signIn", {{"credential", credential}}).at("userId").as_string());
    }

private:
    std::shared_ptr<IoThread> io_ = std::make_shared<IoThread>();
    std::shared_ptr<Connection> connection_;
};

// The values a tree listener delivered, in order.
class Deliveries {
public:
    // The lock lets a listener's callback add a value while the test's thread polls in WaitFor.
    void Add(const value& v) {
        std::lock_guard lock(mutex_);
        values_.push_back(v);
    }
    // Looks at the newest value only, so one that is quickly replaced can be missed: wait for each
    // state before causing the next. With nothing delivered yet it keeps waiting, even when the
    // wanted value is null. The lock is released between polls so that Add can get in.
    bool WaitFor(const value& wanted) {
        return WaitUntil([&] {
            std::lock_guard lock(mutex_);
            return !values_.empty() && values_.back() == wanted;
        });
    }

private:
    std::mutex mutex_;
    std::vector<value> values_;
};

TEST(ServerProcessTest, HealthEndpointAnswersOnTheSamePort) {
    ServerProcess server;
    const auto [status, body] = HttpGet(server.Port(), "/health");
    EXPECT_EQ(status, 200);
    const auto health = boost::json::parse(body).as_object();
    EXPECT_EQ(health.at("status"), "up");
    EXPECT_EQ(health.at("version"), valskarn::kVersion);
    EXPECT_EQ(HttpGet(server.Port(), "/admin").first, 404);
    // WebSocket clients are still served after plain HTTP requests.
    RawClient client(server.Port());
    EXPECT_TRUE(client.Request("hello", {{"protocol", 1}}).at("ok").as_bool());
}

TEST(ServerProcessTest, ClientOverWebSocketSignsInWritesAndHearsOthersLeave) {
    ServerProcess server;
    auto connector = std::make_shared<WebSocketConnector>(server.Url());
    Client alice(connector);
    Client bob(connector);
    ASSERT_TRUE(WaitUntil([&] { return alice->IsConnected() && bob->IsConnected(); }));

    const auto aliceId = alice.SignIn("alice-installation-credential-0001");
    // The same credential has to lead to the same user, not to a new one on each sign-in.
    EXPECT_EQ(alice.SignIn("alice-installation-credential-0001"), aliceId);
    bob.SignIn("bob-installation-credential-00002");

    const auto path = "onlinePlayers/" + aliceId;
    Deliveries seen;
    bob->Subscribe(
        "tree.listenValue", {{"path", path}},
        [&](const object& event) { seen.Add(event.at("value")); }, nullptr);
    // The path is still empty, so the first delivery is null. Waiting for it shows that the
    // subscription works before alice writes, and makes the later values real changes.
    ASSERT_TRUE(seen.WaitFor(nullptr));

    alice.Call("tree.set", {{"path", path}, {"value", true}});
    // The removal is registered while alice is still connected, since it is the server that has to
    // carry it out once she is gone.
    alice.Call("tree.onDisconnectRemove", {{"path", path}});
    EXPECT_TRUE(seen.WaitFor(true));
    EXPECT_EQ(bob.Call("tree.get", {{"path", path}}).at("value"), true);

    // A refused write fails with the server's reason and changes nothing.
    try {
        // The line after this call is reached only if the write was accepted; an exception of
        // another type escapes the catch and fails the test as well.
        bob.Call("tree.set", {{"path", path}, {"value", false}});
        ADD_FAILURE() << "bob wrote alice's entry";
    } catch (const protocol::ServiceError& error) {
        EXPECT_EQ(error.Code(), protocol::ErrorCode::PermissionDenied);
    }
    EXPECT_EQ(bob.Call("tree.get", {{"path", path}}).at("value"), true);

    // Alice goes offline: the server ends her connection and runs her removal.
    alice->Disconnect();
    // The newest value was true until now, so this null can't be the one from the start of the
    // subscription.
    EXPECT_TRUE(seen.WaitFor(nullptr));
}

TEST(ServerProcessTest, BadFramesAreAnsweredAndLeaveTheConnectionUsable) {
    ServerProcess server;
    RawClient client(server.Port());
    ASSERT_TRUE(client.Request("hello", {{"protocol", 1}}).at("ok").as_bool());
    // Reads need a signed-in connection.
    ASSERT_TRUE(client.Request("auth.signIn", {{"credential", "bad-frames-credential-0001"}})
                    .at("ok")
                    .as_bool());
    struct Case {
        std::string frame;
        std::string named;  // what the error message must mention
    };
    // The first three frames carry no id that a reply could repeat, and the others carry ids 1 to
    // 3. Each message has to name what was wrong, down to the missing or mistyped argument.
    const std::vector<Case> cases{
        {"{not json", "not JSON"},
        {"[1,2,3]", "must be a map"},
        {R"({"op":"ping"})", "\"id\""},
        {R"({"id":1,"op":"doc.drop"})", "Unknown operation \"doc.drop\""},
        {R"({"id":2,"op":"doc.get","args":{"collection":5,"id":"x"}})",
         "\"collection\" must be a string"},
        {R"({"id":3,"op":"tree.listenChildAdded","args":{"sub":1,"path":"chat/public"}})",
         "\"limitToLast\""},
    };
    for (const auto& [frame, named] : cases) {
        client.Send(frame);
        // Request would wait for an id of its own, so the reply is taken as the next frame.
        // Reading one reply for each frame sent keeps the pairs aligned.
        const auto reply = client.ReadObject();
        EXPECT_FALSE(reply.at("ok").as_bool()) << frame;
        EXPECT_NE(ErrorMessage(reply).find(named), std::string::npos)
            << frame << " -> " << ErrorMessage(reply);
    }
    // After six refused frames the same connection must still answer, and still be signed in for
    // the read that follows.
    EXPECT_TRUE(client.Request("ping").at("ok").as_bool());
    EXPECT_EQ(client.Request("tree.get", {{"path", "chat/public"}}).at("result").at("value"),
              nullptr);
}

TEST(ServerProcessTest, LimitsCloseOrRefuseWithAReason) {
    // The limits are set low enough to reach with a few frames: three bad frames, two listeners,
    // 4096 bytes a frame and two connections. The first two clients live in blocks of their own,
    // so that they are gone before the connection limit is tested.
    ServerProcess server({"--max-bad-frames", "3", "--max-listeners", "2", "--max-frame-bytes",
                          "4096", "--max-connections", "2"});
    {
        RawClient garbage(server.Port());
        for (int i = 0; i < 3; ++i) {
            garbage.Send("garbage " + std::to_string(i));
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(garbage.Read()) << "each bad frame gets its error reply";
        }
        // The three error replies come first, and only the fourth read finds the connection
        // closed.
        EXPECT_FALSE(garbage.Read());
        EXPECT_TRUE(garbage.Closed());
        // 1008 is the WebSocket close code for a policy violation.
        EXPECT_EQ(garbage.CloseCode(), 1008);
        EXPECT_EQ(garbage.CloseReason(), "Too many malformed frames");
    }
    {
        RawClient big(server.Port());
        // 8192 bytes are twice the allowed frame size. The close code for that is 1009, message
        // too big, and no error reply comes before it.
        big.Send(std::string(8192, ' '));
        EXPECT_FALSE(big.Read());
        EXPECT_EQ(big.CloseCode(), 1009);
    }
    RawClient listener(server.Port());
    listener.Request("hello", {{"protocol", 1}});
    listener.Request("auth.signIn", {{"credential", "listener-credential-00001"}});
    // Both subscriptions name the same path, so the limit has to count subscriptions and not
    // distinct paths.
    for (int sub = 1; sub <= 2; ++sub) {
        EXPECT_TRUE(listener.Request("tree.listenValue", {{"sub", sub}, {"path", "url"}})
                        .at("ok")
                        .as_bool());
    }
    const auto third = listener.Request("tree.listenValue", {{"sub", 3}, {"path", "url"}});
    EXPECT_EQ(third.at("error").at("code"), "resource-exhausted");
    const auto negative = listener.Request("tree.listenValue", {{"sub", -3}, {"path", "url"}});
    EXPECT_FALSE(negative.at("ok").as_bool()) << "a negative number slips past the count";
    // Giving up one of the two listeners frees a place, so number 3, refused a moment ago, is now
    // accepted.
    listener.Request("unlisten", {{"sub", 1}});
    EXPECT_TRUE(
        listener.Request("tree.listenValue", {{"sub", 3}, {"path", "url"}}).at("ok").as_bool());

    RawClient second(server.Port());
    // The listener and this second client fill both places. The third is turned away during its
    // handshake, which the constructor reports by throwing.
    EXPECT_THROW(RawClient third(server.Port()), boost::system::system_error)
        << "a third connection is over the limit";
    // The health request is answered although both places are taken, and it doesn't count as a
    // connection itself.
    const auto health = boost::json::parse(HttpGet(server.Port(), "/health").second);
    EXPECT_EQ(health.at("connections"), 2);
}

// Over the rate a connection's requests wait for their turn: none is refused or lost.
TEST(ServerProcessTest, FastSenderIsSlowedDownNotRefused) {
    {
        ServerProcess server({"--rate-limit", "100", "--rate-burst", "5"});
        RawClient client(server.Port());
        client.Request("hello", {{"protocol", 1}});
        // With hello that makes 46 requests. Five pass on the burst, and the other 41 need about
        // 0.4 seconds at 100 a second, well within the five seconds each read waits.
        constexpr int kRequests = 45;
        // All pings are sent before any reply is read, so they really arrive faster than the rate
        // allows.
        for (int id = 1; id <= kRequests; ++id) {
            client.Send(R"({"v":1,"id":)" + std::to_string(id) + R"(,"op":"ping"})");
        }
        for (int id = 1; id <= kRequests; ++id) {
            const auto reply = client.ReadObject();
            // Waiting must not reorder the requests: the ids come back as 1, 2, 3 and so on up to
            // 45.
            EXPECT_EQ(reply.at("id"), id);
            EXPECT_TRUE(reply.at("ok").as_bool());
        }
    }
    // One token in a thousand seconds: past its burst (hello and two pings) the sender is not
    // read at all, while another connection is served and nothing closes the sender.
    ServerProcess server({"--rate-limit", "0.001", "--rate-burst", "3"});
    RawClient sender(server.Port());
    sender.Request("hello", {{"protocol", 1}});
    for (int id = 1; id <= 3; ++id) {
        sender.Send(R"({"v":1,"id":)" + std::to_string(id) + R"(,"op":"ping"})");
    }
    EXPECT_EQ(sender.ReadObject().at("id"), 1);
    EXPECT_EQ(sender.ReadObject().at("id"), 2);
    // The allowance belongs to a connection, so this one starts with its own three tokens and
    // spends two.
    RawClient other(server.Port());
    EXPECT_TRUE(other.Request("hello", {{"protocol", 1}}).at("ok").as_bool());
    EXPECT_TRUE(other.Request("ping").at("ok").as_bool());
    const auto health = boost::json::parse(HttpGet(server.Port(), "/health").second);
    EXPECT_EQ(health.at("connections"), 2) << "the sender is still connected";
    // The next token is many minutes away, so 200 ms of silence is enough to tell. This read has
    // to be the last use of the sender, because its timeout cancels the stream.
    EXPECT_FALSE(sender.Read(std::chrono::milliseconds(200))) << "the third ping was read";
}

// A plain TCP peer that completes the WebSocket upgrade and then never reads (so never pongs).
boost::asio::ip::tcp::socket ConnectMutePeer(boost::asio::io_context& ioc, std::uint16_t port) {
    // The returned socket still uses the caller's io_context, which therefore has to outlive it.
    // The server's answer to the upgrade is left unread.
    boost::asio::ip::tcp::socket mute(ioc);
    mute.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    boost::asio::write(mute, boost::asio::buffer(upgrade));
    return mute;
}

TEST(ServerProcessTest, QuietClientThatAnswersNoPingIsDropped) {
    ServerProcess server({"--heartbeat-seconds", "1", "--idle-timeout-seconds", "2"});
    // The space after the number keeps connection 1 from matching 10 or 12.
    const auto closed = [&](int connection) {
        return server.LogText().find("event=connection-closed connection=" +
                                     std::to_string(connection) + " ") != std::string::npos;
    };
    // The platform client keeps reading, so it answers the pings.
    Client healthy(std::make_shared<WebSocketConnector>(server.Url()));
    ASSERT_TRUE(WaitUntil([&] { return healthy->IsConnected(); }));
    // Two mute peers, the second opened once the first is dropped: by the time the server drops
    // the second, the healthy client has been quiet for two idle timeouts by the server's own
    // clock, and is still there only because it answered.
    boost::asio::io_context ioc;
    for (const int connection : {2, 3}) {
        // The socket lives until the end of the loop's pass, so the TCP connection is still open
        // on this side when the server drops it. Eight seconds leave ample room for the two-second
        // idle timeout.
        auto mute = ConnectMutePeer(ioc, server.Port());
        EXPECT_TRUE(WaitUntil([&] { return closed(connection); }, std::chrono::seconds(8)))
            << server.LogText();
    }
    EXPECT_TRUE(healthy->IsConnected());
    EXPECT_EQ(healthy.Call("ping", {}), object());
    // IsConnected alone would also hold if the first connection had been closed and another made
    // in its place; the log tells these apart.
    EXPECT_FALSE(closed(1)) << server.LogText();
}

TEST(ServerProcessTest, SigtermClosesEveryConnectionExitsZeroAndKeepsWrites) {
    ServerProcess server;
    auto connector = std::make_shared<WebSocketConnector>(server.Url());
    std::string userId;
    {
        Client writer(connector);
        ASSERT_TRUE(WaitUntil([&] { return writer->IsConnected(); }));
        userId = writer.SignIn("durable-installation-credential-1");
        // No removal on disconnect is registered here, so the entry stays when the writer leaves
        // at the end of the block.
        writer.Call("tree.set", {{"path", "onlinePlayers/" + userId}, {"value", true}});
    }
    RawClient open(server.Port());
    open.Request("hello", {{"protocol", 1}});

    // The read has to be under way while Stop waits for the process: Beast answers a close frame
    // only from within a read, and the server's closing handshake needs that answer.
    auto ended =
        std::async(std::launch::async, [&] { return open.Read(std::chrono::seconds(10)); });
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.LogText();
    // Getting the result also waits for the reading thread to finish, so the close code can then
    // be read from this one.
    EXPECT_FALSE(ended.get());
    EXPECT_EQ(open.CloseCode(), 1001) << "going away, with a close frame";
    EXPECT_NE(server.LogText().find("event=stopped"), std::string::npos);
    EXPECT_EQ(server.LogText().find("stop-deadline"), std::string::npos) << server.LogText();

    // A second process takes over here, so the value read below can only come from what the first
    // one stored. The port is asked for anew after the start.
    server.Start();
    RawClient reader(server.Port());
    reader.Request("hello", {{"protocol", 1}});
    reader.Request("auth.signIn", {{"credential", "reader-credential-000001"}});
    EXPECT_EQ(
        reader.Request("tree.get", {{"path", "onlinePlayers/" + userId}}).at("result").at("value"),
        true);
}

}  // namespace
}  // namespace valskarn::testing
