// Closing a device ends everything still waiting on its client, at once and without touching
// freed memory.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>
#include <thread>

#include "platform/CloudApp.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/client/IoThread.hpp"
#include "platform/client/ws/WebSocketTransport.hpp"
#include "support/TestWorld.hpp"

namespace valskarn {
namespace {

using platform::client::IoThread;

TEST(IoThreadTest, StoppingCancelsTimersStillWaitingAndRefusesLaterWork) {
    auto io = std::make_unique<IoThread>();
    std::atomic<int> ran = 0;
    std::atomic<int> cancelled = 0;
    io->PostAfter(
        std::chrono::hours(1), [&] { ++ran; }, [&] { ++cancelled; });
    io->Post([&] { ++ran; });  // queued work still runs before the thread ends
    io->Stop();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(cancelled, 1);

    EXPECT_FALSE(io->TryPost([&] { ++ran; }));
    io->PostAfter(
        std::chrono::milliseconds(1), [&] { ++ran; }, [&] { ++cancelled; });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(cancelled, 2);
}

TEST(IoThreadTest, AThreadCannotStopItself) {
    IoThread io;
    auto refusal = std::make_shared<TaskCompletionSource<std::string>>();
    io.Post([&io, refusal] {
        try {
            io.Stop();
            refusal->TrySetResult("stopped itself");
        } catch (const std::logic_error& error) {
            refusal->TrySetResult(error.what());
        }
    });
    EXPECT_EQ(refusal->GetTask().Get(), "An I/O thread cannot stop itself; its owner stops it");
}

// A WebSocket server that completes the upgrade and then never reads again: its clients' close
// handshakes are never answered, as with a server that hangs or a network that went silent.
class SilentServer {
public:
    SilentServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            boost::beast::error_code error;
            while (!stopping_) {
                boost::asio::ip::tcp::socket socket(io_);
                acceptor_.accept(socket, error);
                if (error || stopping_) {
                    return;
                }
                auto& ws = sockets_.emplace_back(std::move(socket));
                ws.accept(error);
            }
        });
    }
    ~SilentServer() {
        stopping_ = true;
        boost::beast::error_code ignored;
        // Wakes the blocked accept.
        boost::asio::ip::tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    std::string Url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::deque<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> sockets_;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

TEST(ShutdownTest, DisposingWithAServerThatNeverAnswersEndsPendingRequestsAtOnce) {
    SilentServer server;
    DeviceContext device("quitting");
    // Long enough that a close waiting for the server's answer could not pass this test.
    platform::client::WebSocketOptions options;
    options.CloseTimeout = std::chrono::hours(1);
    auto app = platform::client::Connect(
        platform::client::MakeWebSocketConnector(server.Url(), options), device);
    auto check = app->CheckDependenciesAsync();  // waits for a handshake that never comes

    auto disposed = app->DisposeAsync();
    ASSERT_TRUE(disposed.WaitFor(std::chrono::seconds(10)));
    EXPECT_TRUE(disposed.IsSucceeded());
    ASSERT_TRUE(check.WaitFor(std::chrono::seconds(10)));
    EXPECT_EQ(check.Result(), platform::DependencyStatus::Unreachable);
}

TEST(ShutdownTest, ATransactionPausingBetweenRerunsEndsWhenItsAppIsDisposed) {
    testing::TestWorld world(testing::Transport::InProcess, {.WriteRules = false});
    auto& alice = world.AddDevice("alice");
    auto& bob = world.AddDevice("bob");
    auto app = platform::CloudApp::DefaultInstance(alice);
    auto mine = app->Documents()->Collection("room").Document("ABC123");
    auto other = platform::CloudApp::DefaultInstance(bob)->Documents()->Collection("room").Document(
        "ABC123");
    world.Await(mine.SetAsync(platform::Object{{"N", 0}}));

    // Every run is overtaken by another client's write; the pauses between runs grow, so by
    // the eighth run the transaction spends most of its time waiting on a timer.
    std::atomic<int> runs = 0;
    auto transaction = app->Documents()->RunTransactionAsync([&](platform::Transaction& t) {
        ++runs;
        return t.GetSnapshotAsync(mine).Then([&t, mine, other](const platform::DocumentSnapshot&) {
            other.UpdateAsync("N", platform::FieldValue::Increment()).Wait();
            t.Update(mine, "Mine", true);
        });
    });
    ASSERT_TRUE(world.PumpUntil([&] { return runs >= 8; }));
    world.Await(app->DisposeAsync());

    ASSERT_TRUE(world.PumpUntil([&] { return transaction.IsCompleted(); }));
    EXPECT_TRUE(transaction.IsCanceled());
}

}  // namespace
}  // namespace valskarn
