// Frames reach a connection from many threads at once (each writer's commit sends to every
// listener from the thread that made it), while the connection's own strand answers requests
// and pings: every listener still gets every frame, whole, once, in the one commit order; one
// that falls far behind gets them all later; a stop closes only after what was queued.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "RawClient.hpp"
#include "RunningServer.hpp"

namespace valskarn::testing {
namespace {

class FanOutTest : public ::testing::Test {
protected:
    FanOutTest() : server_(Settings()) {}

    void StopServer() { server_.Stop(); }

    static server::net::ServerSettings Settings() {
        auto settings = RunningServer::Unlimited();
        settings.Threads = 4;
        settings.MaxSendQueueBytes = 64 << 20;
        return settings;
    }

    std::unique_ptr<RawClient> SignedIn(const std::string& credential) {
        auto client = std::make_unique<RawClient>(server_.Port());
        EXPECT_TRUE(client->Request("hello", {{"protocol", 1}}).at("ok").as_bool());
        EXPECT_TRUE(
            client->Request("auth.signIn", {{"credential", credential}}).at("ok").as_bool());
        return client;
    }

    std::unique_ptr<RawClient> Listening(const std::string& credential, const std::string& path) {
        auto client = SignedIn(credential);
        EXPECT_TRUE(
            client->Request("tree.listenValue", {{"path", path}, {"sub", 1}}).at("ok").as_bool());
        return client;
    }

    std::string LogText() const { return server_.LogText(); }

private:
    RunningServer server_;
};

// The values of the next `count` value events, skipping answers to requests.
std::vector<std::string> ReadValues(RawClient& client, std::size_t count,
                                    const std::function<void(std::size_t)>& between = {}) {
    std::vector<std::string> values;
    while (values.size() < count) {
        const auto frame = client.Read();
        if (!frame) {
            ADD_FAILURE() << "frame " << values.size() << " of " << count
                          << " never came (closed: " << client.Closed() << ", "
                          << client.CloseReason() << ")";
            break;
        }
        const auto object = boost::json::parse(*frame).as_object();
        if (object.contains("id")) {
            continue;
        }
        const auto& value = object.at("value");
        values.push_back(std::string(value.as_string()));
        if (between) {
            between(values.size());
        }
    }
    return values;
}

TEST_F(FanOutTest, EveryListenerHearsEveryWriteOnceInOneOrderWhilePingsCross) {
    constexpr int kListeners = 6;
    constexpr int kWriters = 4;
    constexpr int kWrites = 150;
    std::vector<std::unique_ptr<RawClient>> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(SignedIn("fan-out-writer-credential-0" + std::to_string(w)));
    }
    std::vector<std::unique_ptr<RawClient>> listeners;
    for (int i = 0; i < kListeners; ++i) {
        listeners.push_back(Listening("fan-out-listener-credential-" + std::to_string(i), "race"));
    }

    std::vector<std::vector<std::string>> heard(kListeners);
    std::vector<std::thread> threads;
    for (int i = 0; i < kListeners; ++i) {
        threads.emplace_back([&, i] {
            auto& client = *listeners[static_cast<std::size_t>(i)];
            // One event per write (the first, of the value as it was, came before the listen's
            // answer). The listener's own requests and pings are answered in between.
            heard[static_cast<std::size_t>(i)] =
                ReadValues(client, kWriters * kWrites, [&client](std::size_t n) {
                    if (n % 25 == 0) {
                        client.Ping();
                        client.Send(R"({"v":1,"id":7,"op":"ping","args":{}})");
                    }
                });
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            auto& client = *writers[static_cast<std::size_t>(w)];
            for (int n = 0; n < kWrites; ++n) {
                const auto value = "w" + std::to_string(w) + "-" + std::to_string(n);
                EXPECT_TRUE(client.Request("tree.set", {{"path", "race"}, {"value", value}})
                                .at("ok")
                                .as_bool());
                if (n % 10 == 0) {
                    client.Ping();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    const auto& order = heard.front();
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kWriters * kWrites));
    const std::set<std::string> distinct(order.begin(), order.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kWriters * kWrites)) << "lost or doubled";
    // Each writer's values in the order it wrote them.
    std::vector<int> last(kWriters, -1);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto dash = order[k].find('-');
        const auto w = std::stoi(order[k].substr(1, dash - 1));
        const auto n = std::stoi(order[k].substr(dash + 1));
        EXPECT_EQ(n, last[static_cast<std::size_t>(w)] + 1) << order[k];
        last[static_cast<std::size_t>(w)] = n;
    }
    for (int i = 1; i < kListeners; ++i) {
        EXPECT_EQ(heard[static_cast<std::size_t>(i)], order) << "listener " << i;
    }
}

TEST_F(FanOutTest, ListenerFarBehindGetsEveryFrameWholeThenTheStopsCloseFrame) {
    auto listener = Listening("fan-out-behind-listener-cred-1", "big");
    auto writer = SignedIn("fan-out-big-writer-credential-2");
    const auto Value = [](int n) {
        return std::string(15 << 10, static_cast<char>('a' + n % 26)) + std::to_string(n);
    };
    const auto Write = [&](int from, int to) {
        for (int n = from; n < to; ++n) {
            ASSERT_TRUE(writer->Request("tree.set", {{"path", "big"}, {"value", Value(n)}})
                            .at("ok")
                            .as_bool());
        }
    };
    // Well past what the socket buffers hold, so that frames queue, partly written; then more
    // while the listener catches up, so that the socket takes some and the queue still waits.
    constexpr int kBehind = 400;
    constexpr int kWrites = 1000;
    Write(0, kBehind);
    std::vector<std::string> values;
    bool closedAfter = false;
    std::thread reader([&] {
        values = ReadValues(*listener, kWrites);
        closedAfter = !listener->Read() && listener->Closed();
    });
    Write(kBehind, kWrites);
    writer.reset();
    // The stop closes with a close frame after the frames queued for the listener.
    StopServer();
    reader.join();

    ASSERT_EQ(values.size(), static_cast<std::size_t>(kWrites));
    for (int n = 0; n < kWrites; ++n) {
        ASSERT_EQ(values[static_cast<std::size_t>(n)], Value(n)) << "write " << n;
    }
    EXPECT_TRUE(closedAfter);
    EXPECT_EQ(listener->CloseCode(), 1001);
    EXPECT_EQ(LogText().find("reads too slowly"), std::string::npos);
}

}  // namespace
}  // namespace valskarn::testing
