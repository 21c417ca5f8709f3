/*
 * Runs a client against an in-process server whose frames are each preceded by ones with unusable
 * numbers, and checks that ordinary work still gets through. HostileConnector hands out transports
 * that wrap real in-process ones: incoming frames are multiplied on the way to the client, while
 * sends and closes pass straight on. The test then signs in, writes a document and listens to it,
 * so both request replies and listener events have to survive the bad frames.
 */
#include <gtest/gtest.h>

#include "platform/CloudApp.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "server/Backend.hpp"
#include "support/BareBackend.hpp"

namespace valskarn {
namespace {

using platform::client::Connector;
using platform::client::Transport;

// Frames whose request or listener number is no whole number that fits: a misbehaving server's.
const std::vector<std::string> kBadNumbers = {
    R"({"v":1,"id":-5,"ok":true,"result":{}})",
    R"({"v":1,"id":0.5,"ok":true,"result":{}})",
    R"({"v":1,"id":1e300,"ok":true,"result":{}})",
    R"({"v":1,"event":"doc.snapshot","sub":-1,"snapshot":{}})",
    R"({"v":1,"event":"doc.snapshot","sub":18446744073709551616,"snapshot":{}})",
};

// The in-process path, with the bad frames delivered before every real one.
class HostileConnector : public Connector {
public:
    explicit HostileConnector(std::shared_ptr<server::Backend> backend)
        : inner_(std::move(backend)) {}

    std::unique_ptr<Transport> Connect() override {
        return std::make_unique<Hostile>(inner_.Connect());
    }

private:
    class Hostile : public Transport {
    public:
        explicit Hostile(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
        void Open(FrameHandler onFrame, ClosedHandler onClosed) override {
            inner_->Open(
                [onFrame](std::string frame) {
                    // The client's handler is called six times for one real frame: five bad ones,
                    // then the real one. It has to get past all five before it sees the reply or
                    // event it waits for.
                    for (const auto& bad : kBadNumbers) {
                        onFrame(bad);
                    }
                    onFrame(std::move(frame));
                },
                std::move(onClosed));
        }
        void Send(std::string frame) override { inner_->Send(std::move(frame)); }
        void Close() override { inner_->Close(); }

    private:
        std::unique_ptr<Transport> inner_;
    };

    platform::client::InProcessConnector inner_;
};

TEST(HostileServerTest, FramesWithUnusableNumbersAreIgnored) {
    auto backend = testing::MakeBareBackend();
    DeviceContext device("phone", std::make_shared<MemoryLogSink>());
    auto app = platform::client::Connect(std::make_shared<HostileConnector>(backend), device);
    app->Auth()->SignInAnonymouslyAsync().Get();
    auto document = app->Documents()->Collection("notes").Document("n1");
    document.SetAsync(platform::Object{{"text", "kept"}}).Get();
    std::vector<std::string> seen;
    auto listener = document.Listen([&](const platform::DocumentSnapshot& snapshot) {
        seen.emplace_back(snapshot.Data.at("text").as_string());
    });
    // This has to be an ASSERT, since front() below is undefined on an empty vector.
    ASSERT_TRUE(
        device.MainThread().RunUntil([&] { return !seen.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(seen.front(), "kept");
    // The callback writes to seen by reference, so listening ends while seen still exists.
    listener.Stop();
    app->DisposeAsync().Get();
}

}  // namespace
}  // namespace valskarn
