// A request whose connection is lost before its answer fails "unavailable" and says whether the
// server may have applied it: one never handed to the network was not, one sent may have been.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/client/Connection.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "protocol/Messages.hpp"
#include "protocol/ServiceError.hpp"
#include "support/BareBackend.hpp"
#include "support/Eventually.hpp"

namespace valskarn::platform::client {
namespace {

using namespace std::chrono_literals;

// The in-process path, where the test can swallow the server's answers and cut the network.
class GatedConnector : public Connector {
public:
    explicit GatedConnector(std::shared_ptr<server::Backend> backend)
        : inner_(std::move(backend)) {}

    std::unique_ptr<Transport> Connect() override {
        auto transport = std::make_unique<Gated>(inner_.Connect(), swallow_);
        std::lock_guard lock(mutex_);
        last_ = transport.get();
        return transport;
    }
    void Swallow(bool on) { swallow_ = on; }
    void CutLast() {
        std::lock_guard lock(mutex_);
        last_->Cut();
    }

private:
    class Gated : public Transport {
    public:
        Gated(std::unique_ptr<Transport> inner, std::atomic<bool>& swallow)
            : inner_(std::move(inner)), swallow_(swallow) {}
        void Open(FrameHandler onFrame, ClosedHandler onClosed) override {
            onClosed_ = std::move(onClosed);
            inner_->Open(
                [this, onFrame = std::move(onFrame)](std::string frame) {
                    if (!swallow_) {
                        onFrame(std::move(frame));
                    }
                },
                {});
        }
        void Send(std::string frame) override { inner_->Send(std::move(frame)); }
        void Close() override { inner_->Close(); }
        void Cut() {
            inner_->Close();
            onClosed_("network lost");
        }

    private:
        std::unique_ptr<Transport> inner_;
        std::atomic<bool>& swallow_;
        ClosedHandler onClosed_;
    };

    InProcessConnector inner_;
    std::atomic<bool> swallow_{false};
    std::mutex mutex_;
    Gated* last_ = nullptr;
};

protocol::ServiceError FailureOf(const Task<Value>& request) {
    EXPECT_TRUE(request.WaitFor(10s)) << "the request never ended";
    try {
        std::rethrow_exception(request.Exception());
    } catch (const protocol::ServiceError& error) {
        return error;
    }
}

TEST(LostRequestTest, ARequestLostWithItsConnectionSaysWhetherItMayHaveApplied) {
    auto connector = std::make_shared<GatedConnector>(testing::MakeBareBackend());
    auto io = std::make_shared<IoThread>();
    auto connection = std::make_shared<Connection>(connector, io, std::make_shared<SessionToken>());

    // The handshake's answer is swallowed: a request made now waits in the client, unsent.
    connector->Swallow(true);
    connection->Connect();
    auto unsent = connection->Send(protocol::Ping{});
    connector->CutLast();
    const auto notSent = FailureOf(unsent);
    EXPECT_EQ(notSent.Code(), protocol::ErrorCode::Unavailable);
    EXPECT_FALSE(notSent.MayHaveApplied()) << notSent.what();

    // Online again, a request goes out and its answer is lost with the connection.
    connector->Swallow(false);
    ASSERT_TRUE(testing::Eventually([&] { return connection->IsConnected(); }));
    connector->Swallow(true);
    auto sent = connection->Send(protocol::Ping{});
    connector->CutLast();
    const auto maybe = FailureOf(sent);
    EXPECT_EQ(maybe.Code(), protocol::ErrorCode::Unavailable);
    EXPECT_TRUE(maybe.MayHaveApplied()) << maybe.what();
    EXPECT_NE(std::string(maybe.what()).find("may have been applied"), std::string::npos);

    connection->Shutdown();
    io->Stop();
}

}  // namespace
}  // namespace valskarn::platform::client
