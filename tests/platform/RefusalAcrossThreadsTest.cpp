// A refusal completes on the client's I/O thread and is read on another: it must stay whole
// there for as long as that thread holds it, whichever thread lets go of it last. Built with
// ThreadSanitizer, these catch an error that shares memory with the frame it came in, which the
// I/O thread frees with the frame.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ErrorText.hpp"
#include "platform/client/Connection.hpp"
#include "protocol/Messages.hpp"

namespace valskarn {
namespace {

using namespace std::chrono_literals;
using platform::client::Connection;
using platform::client::Connector;
using platform::client::IoThread;
using platform::client::SessionToken;
using platform::client::Transport;

// A server that answers the handshake at once and holds its refusal of every other request
// until told to send them.
class RefusingServer : public Connector {
public:
    std::unique_ptr<Transport> Connect() override { return std::make_unique<Link>(*this); }

    void SendRefusals() {
        std::vector<std::string> frames;
        Transport::FrameHandler deliver;
        {
            std::lock_guard lock(mutex_);
            frames.swap(held_);
            deliver = deliver_;
        }
        for (auto& frame : frames) {
            deliver(std::move(frame));
        }
    }

private:
    class Link : public Transport {
    public:
        explicit Link(RefusingServer& server) : server_(server) {}
        void Open(FrameHandler onFrame, ClosedHandler) override {
            std::lock_guard lock(server_.mutex_);
            server_.deliver_ = std::move(onFrame);
        }
        void Send(std::string frame) override { server_.Receive(frame); }
        void Close() override {}

    private:
        RefusingServer& server_;
    };

    void Receive(const std::string& frame) {
        protocol::Value id;
        const auto request = protocol::DecodeRequest(frame, 1 << 20, id);
        protocol::Response response;
        response.Id = request.Id;
        std::lock_guard lock(mutex_);
        if (request.Op == protocol::Hello::Op) {
            response.Result = protocol::HelloResult{}.Encode();
            deliver_(protocol::EncodeResponse(response));
            return;
        }
        response.Error =
            protocol::ServiceError(protocol::ErrorCode::Conflict, "Refused: " + request.Op);
        held_.push_back(protocol::EncodeResponse(response));
    }

    std::mutex mutex_;
    Transport::FrameHandler deliver_;
    std::vector<std::string> held_;
};

// An error given by the I/O thread and taken by the test's thread.
class HandOver {
public:
    // On the I/O thread: keeps it inside the frame's delivery until the taker has read the
    // error and let go of it. The taker says so through a relaxed flag, which orders nothing
    // for ThreadSanitizer: only the error's own bookkeeping may order the read before the free.
    void Give(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            error_ = std::move(error);
        }
        given_.notify_one();
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (!released_.load(std::memory_order_relaxed) &&
               std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
        }
    }

    // The error's code and text; empty when none was given in time.
    std::string Take() {
        std::exception_ptr error;
        {
            std::unique_lock lock(mutex_);
            if (!given_.wait_for(lock, 10s, [&] { return error_ != nullptr; })) {
                return {};
            }
            error = std::exchange(error_, nullptr);
        }
        auto text = ErrorText(error);
        try {
            std::rethrow_exception(error);
        } catch (const protocol::ServiceError& refused) {
            text = std::string(refused.CodeName()) + ": " + text;
        } catch (...) {
        }
        error = nullptr;
        released_.store(true, std::memory_order_relaxed);
        return text;
    }

private:
    std::mutex mutex_;
    std::condition_variable given_;
    std::exception_ptr error_;
    std::atomic<bool> released_{false};
};

class RefusalAcrossThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection_->Connect();
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (!connection_->IsConnected() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(connection_->IsConnected());
    }
    void TearDown() override {
        // The I/O thread finishes the frame before the connection is touched: shutting it
        // down synchronises with the I/O thread, which could order the read before the free.
        std::promise<void> drained;
        io_->Post([&] { drained.set_value(); });
        drained.get_future().wait();
        connection_->Shutdown();
        io_->Stop();
    }

    std::shared_ptr<RefusingServer> server_ = std::make_shared<RefusingServer>();
    std::shared_ptr<IoThread> io_ = std::make_shared<IoThread>();
    std::shared_ptr<Connection> connection_ =
        std::make_shared<Connection>(server_, io_, std::make_shared<SessionToken>());
    HandOver handOver_;
};

TEST_F(RefusalAcrossThreadsTest, ARequestsRefusalIsReadOnAnotherThread) {
    // Neither task is kept here: the I/O thread lets go of the error last.
    connection_->Request(std::string(protocol::op::Ping), {})
        .ContinueWith([this](Task<protocol::Value> done) { handOver_.Give(done.Exception()); });
    server_->SendRefusals();
    EXPECT_EQ(handOver_.Take(), "conflict: Refused: ping");
}

TEST_F(RefusalAcrossThreadsTest, AListensRefusalIsReadOnAnotherThread) {
    connection_->Subscribe(
        std::string(protocol::op::DocListen), {}, [](protocol::Object&) {},
        [this](std::exception_ptr error) { handOver_.Give(std::move(error)); });
    server_->SendRefusals();
    EXPECT_EQ(handOver_.Take(), "conflict: Refused: doc.listen");
}

}  // namespace
}  // namespace valskarn
