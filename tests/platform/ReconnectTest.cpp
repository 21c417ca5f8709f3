/*
 * Runs a client app over the in-process backend through a connector whose connections the test can
 * cut, and checks what a lost connection does to presence and to listeners. Connect hands out a
 * wrapper that keeps the client's closed handler; CutAll later closes the inner transport and
 * calls that handler, so the client sees a loss it did not ask for. The test pumps the device's
 * main thread until both the loss and the return have been reported, then compares the full
 * history of values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "platform/CloudApp.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "server/Backend.hpp"
#include "support/BareBackend.hpp"

namespace valskarn {
namespace {

using platform::client::Connector;
using platform::client::Transport;

// The in-process path, with a network that the test can cut.
class CuttableConnector : public Connector {
public:
    explicit CuttableConnector(std::shared_ptr<server::Backend> backend)
        : inner_(std::move(backend)) {}

    std::unique_ptr<Transport> Connect() override {
        auto transport = std::make_unique<Cuttable>(inner_.Connect());
        std::lock_guard lock(mutex_);
        // The list only borrows: the caller owns the transport, so an entry is usable as long as
        // the caller keeps that transport alive.
        open_.push_back(transport.get());
        return transport;
    }

    // Drops every connection made so far, as a lost network would.
    void CutAll() {
        std::vector<Cuttable*> open;
        {
            // Swapping the list out lets Cut run without the lock. Cut calls into the client, and
            // a Connect made from there would lock mutex_ a second time on the same thread.
            std::lock_guard lock(mutex_);
            open.swap(open_);
        }
        for (auto* transport : open) {
            transport->Cut();
        }
    }

private:
    class Cuttable : public Transport {
    public:
        explicit Cuttable(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
        void Open(FrameHandler onFrame, ClosedHandler onClosed) override {
            // The client's handler stays here and the inner transport gets an empty one, which
            // leaves Cut to report the loss.
            onClosed_ = std::move(onClosed);
            inner_->Open(std::move(onFrame), {});
        }
        void Send(std::string frame) override { inner_->Send(std::move(frame)); }
        void Close() override { inner_->Close(); }
        // Open must have run first, since it fills onClosed_.
        void Cut() {
            inner_->Close();
            onClosed_("network lost");
        }

    private:
        std::unique_ptr<Transport> inner_;
        ClosedHandler onClosed_;
    };

    platform::client::InProcessConnector inner_;
    std::mutex mutex_;
    std::vector<Cuttable*> open_;
};

TEST(ReconnectTest, ALostConnectionDropsPresenceAndComesBackByItself) {
    auto backend = testing::MakeBareBackend();
    auto connector = std::make_shared<CuttableConnector>(backend);
    DeviceContext device("phone", std::make_shared<MemoryLogSink>());
    auto app = platform::client::Connect(connector, device);
    auto db = app->Realtime();

    std::vector<bool> connected;
    std::vector<std::string> presence;
    auto flag = db->GetReference(".info/connected")
                    .AddValueListener([&](const platform::ValueChangedEvent& e) {
                        connected.push_back(e.Snapshot->ValueAsBool());
                    });
    auto record =
        db->GetReference("room/R").AddValueListener([&](const platform::ValueChangedEvent& e) {
            presence.push_back(e.Snapshot->GetRawJsonValue());
        });
    auto online = db->GetReference("room/R/players/me/online");
    auto pump = [&](const std::function<bool()>& done) {
        return device.MainThread().RunUntil(done, std::chrono::seconds(10));
    };
    ASSERT_TRUE(pump([&] { return !connected.empty() && connected.back(); }));
    online.SetValueAsync(true).Get();
    // Registered before the cut, because the server has to hold the removal already when the
    // connection goes.
    online.GetOnDisconnect().RemoveValue().Get();

    // The search for the loss starts at this length, so a false from before the first connection
    // is not taken for it.
    const auto before = connected.size();
    connector->CutAll();
    // Read without pumping, so the removal must be done when CutAll returns. The whole room is
    // null because "online" was its one leaf.
    EXPECT_TRUE(backend->Tree().Get("room/R").is_null());
    // Offline, then back by itself: both are in the flag's history, however soon it returns
    // (a slow run may hand both to one pump). The listeners resume, and the flag is written
    // again as on every return.
    ASSERT_TRUE(pump([&] {
        const auto lost = std::find(connected.begin() + before, connected.end(), false);
        return lost != connected.end() && std::find(lost, connected.end(), true) != connected.end();
    }));
    online.SetValueAsync(true).Get();
    const std::string me = R"({"players":{"me":{"online":true}}})";
    // The four values are null before the first write, the record after it, null after the cut,
    // and the record again after the second write.
    ASSERT_TRUE(pump([&] { return presence.size() == 4; }));
    EXPECT_EQ(presence, (std::vector<std::string>{"null", me, "null", me}));
    flag.Stop();
    record.Stop();
    app->DisposeAsync().Wait();
}

}  // namespace
}  // namespace valskarn
