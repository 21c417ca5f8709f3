// Connections spread over several addresses and move off one whose connection ended by itself.

#include <gtest/gtest.h>

#include <thread>

#include "platform/client/SpreadConnector.hpp"

namespace valskarn::platform::client {
namespace {

using namespace std::chrono_literals;

// Records where each connection went, and lets the test end one as a dropped node would.
struct Wire {
    std::vector<std::size_t> Opened;
    std::vector<Transport::ClosedHandler> Ends;
};

class FakeTransport : public Transport {
public:
    FakeTransport(Wire& wire, std::size_t target) : wire_(wire), target_(target) {}
    void Open(FrameHandler, ClosedHandler onClosed) override {
        wire_.Opened.push_back(target_);
        wire_.Ends.push_back(std::move(onClosed));
    }
    void Send(std::string) override {}
    void Close() override {}

private:
    Wire& wire_;
    std::size_t target_;
};

class FakeConnector : public Connector {
public:
    FakeConnector(Wire& wire, std::size_t target) : wire_(wire), target_(target) {}
    std::unique_ptr<Transport> Connect() override {
        return std::make_unique<FakeTransport>(wire_, target_);
    }

private:
    Wire& wire_;
    std::size_t target_;
};

class SpreadConnectorTest : public ::testing::Test {
protected:
    SpreadConnector Make(std::size_t first, std::chrono::milliseconds rest = 5s) {
        std::vector<std::shared_ptr<Connector>> targets;
        for (std::size_t target = 0; target < 3; ++target) {
            targets.push_back(std::make_shared<FakeConnector>(wire_, target));
        }
        return SpreadConnector(std::move(targets), first, rest);
    }
    // Opens one connection; returns where it went.
    std::size_t Open(SpreadConnector& spread) {
        auto transport = spread.Connect();
        transport->Open([](std::string) {}, [](std::string) {});
        kept_.push_back(std::move(transport));
        return wire_.Opened.back();
    }

    Wire wire_;
    std::vector<std::unique_ptr<Transport>> kept_;
};

TEST_F(SpreadConnectorTest, ConnectionsGoToEachAddressInTurnFromTheFirstGiven) {
    auto spread = Make(1);
    std::vector<std::size_t> went;
    for (int i = 0; i < 4; ++i) {
        went.push_back(Open(spread));
    }
    EXPECT_EQ(went, (std::vector<std::size_t>{1, 2, 0, 1}));
}

TEST_F(SpreadConnectorTest, AnAddressWhoseConnectionDroppedIsPassedOverWhileItRests) {
    auto spread = Make(0, 200ms);
    ASSERT_EQ(Open(spread), 0u);
    wire_.Ends.back()("dropped");  // node 0 went away under its connection
    EXPECT_EQ(Open(spread), 1u);
    EXPECT_EQ(Open(spread), 2u);
    EXPECT_EQ(Open(spread), 1u) << "the dropped address was tried again while it rested";

    // A client closing its own connection says nothing of the node.
    kept_.back()->Close();
    EXPECT_EQ(Open(spread), 2u);

    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(Open(spread), 0u) << "a rested address was not tried again";
}

TEST_F(SpreadConnectorTest, WhenEveryAddressRestsTheOneRestingLongestIsTried) {
    auto spread = Make(0);
    for (int i = 0; i < 3; ++i) {
        Open(spread);  // one on each, 0 to 2
    }
    // Dropped in the order 2, 0, 1: 2 has rested longest.
    wire_.Ends[2]("dropped");
    std::this_thread::sleep_for(2ms);
    wire_.Ends[0]("dropped");
    std::this_thread::sleep_for(2ms);
    wire_.Ends[1]("dropped");
    EXPECT_EQ(Open(spread), 2u);
}

TEST(SplitAddressListTest, SplitsAndTrimsAndRefusesEmptyEntries) {
    EXPECT_EQ(SplitAddressList("ws://a:1"), (std::vector<std::string>{"ws://a:1"}));
    EXPECT_EQ(SplitAddressList(" ws://a:1 ,ws://b:2"),
              (std::vector<std::string>{"ws://a:1", "ws://b:2"}));
    for (const char* bad : {"", "ws://a:1,", ",ws://a:1", "ws://a:1,,ws://b:2", " "}) {
        EXPECT_THROW(SplitAddressList(bad), std::invalid_argument) << '"' << bad << '"';
    }
}

}  // namespace
}  // namespace valskarn::platform::client
