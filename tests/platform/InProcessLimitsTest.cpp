// The in-process transport serves the same server as the network: a connection's limits hold
// on it too.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/CloudApp.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "server/Backend.hpp"
#include "support/BareBackend.hpp"

namespace valskarn {
namespace {

using platform::ValueChangedEvent;

TEST(InProcessLimitsTest, AListenerOverTheConnectionsLimitIsRefused) {
    auto backend = testing::MakeBareBackend();
    DeviceContext device("phone", std::make_shared<MemoryLogSink>());
    // The first limit is the number of listeners a connection may hold, the second the number of
    // malformed frames in a row that ends it. Only the first matters here: two listeners fit and
    // the third does not.
    auto app = platform::client::Connect(std::make_shared<platform::client::InProcessConnector>(
                                             backend, server::SessionLimits{2, 20}),
                                         device);
    auto tree = app->Realtime();
    std::vector<ValueChangedEvent> events[3];
    std::vector<platform::ListenerRegistration> listeners;
    for (int i = 0; i < 3; ++i) {
        // The callback takes i by value, because the loop variable has moved on by the time events
        // arrive.
        listeners.push_back(tree->ListenValue(
            "v" + std::to_string(i),
            [&events, i](const ValueChangedEvent& e) { events[i].push_back(e); }));
    }
    // The refusal is also waited for as an event: ListenValue returns a registration even for the
    // listener that is turned down.
    ASSERT_TRUE(device.MainThread().RunUntil(
        [&] { return !events[0].empty() && !events[1].empty() && !events[2].empty(); },
        std::chrono::seconds(10)));
    EXPECT_TRUE(events[0].front().Snapshot);
    EXPECT_TRUE(events[1].front().Snapshot);
    ASSERT_TRUE(events[2].front().Error);
    EXPECT_EQ(events[2].front().Error->Message, "A connection may hold at most 2 listeners");
    for (const auto& listener : listeners) {
        listener.Stop();
    }
    app->DisposeAsync().Get();
}

// What a raw in-process connection hears: its frames, and how it ended.
struct Ear {
    // Guards frames and closedBecause, which the transport's handlers fill while the test may be
    // waiting on them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> frames;
    // Unset until the closed handler has run, so having a value is itself the sign that the
    // connection ended.
    std::optional<std::string> closedBecause;
};

TEST(InProcessLimitsTest, MalformedFramesInARowCutTheClientAndRunItsRemovals) {
    auto backend = testing::MakeBareBackend();
    platform::client::InProcessConnector connector(backend, server::SessionLimits{256, 3});
    auto transport = connector.Connect();
    Ear ear;
    transport->Open(
        [&ear](std::string frame) {
            std::lock_guard lock(ear.mutex);
            ear.frames.push_back(std::move(frame));
            ear.changed.notify_all();
        },
        [&ear](std::string reason) {
            std::lock_guard lock(ear.mutex);
            ear.closedBecause = std::move(reason);
            ear.changed.notify_all();
        });
    transport->Send(R"({"v":1,"id":1,"op":"hello","args":{"protocol":1}})");
    transport->Send(R"({"v":1,"id":2,"op":"tree.set","args":{"path":"here","value":true}})");
    // The value is set before its removal is registered, so the connection's end has something to
    // remove.
    transport->Send(R"({"v":1,"id":3,"op":"tree.onDisconnectRemove","args":{"path":"here"}})");
    // The limit is three in a row, so the last of these ends the connection.
    for (int i = 0; i < 3; ++i) {
        transport->Send("{nope");
    }
    {
        // Waiting releases the lock so the handlers can get in, and the predicate also covers a
        // close that came before the wait began.
        std::unique_lock lock(ear.mutex);
        ASSERT_TRUE(ear.changed.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return ear.closedBecause.has_value(); }));
        EXPECT_EQ(*ear.closedBecause, "Too many malformed frames");
        // Three numbered requests and three malformed frames make six answers, so even the frame
        // that ends the connection gets its own.
        EXPECT_EQ(ear.frames.size(), 6u) << "every frame before the end is answered";
    }
    // Read from the backend, as the connection is over. No wait comes first, so the removal has to
    // be done by the time the client hears of the close.
    EXPECT_TRUE(backend->Tree().Get("here").is_null());
    transport->Close();
}

}  // namespace
}  // namespace valskarn
