// A client that stops reading while frames pile up for it is cut at once, not left open until
// it reads again.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "RawClient.hpp"
#include "RunningServer.hpp"

namespace valskarn::testing {
namespace {

using boost::json::object;

class SlowReaderTest : public ::testing::Test {
protected:
    SlowReaderTest() : server_(Settings()) {}

    void StopServer() { server_.Stop(); }

    static server::net::ServerSettings Settings() {
        // The busy writer is not to be slowed down by its own rate limit.
        auto settings = RunningServer::Unlimited();
        settings.MaxSendQueueBytes = 64 << 10;
        return settings;
    }

    static std::string SignIn(RawClient& client, const std::string& credential) {
        EXPECT_TRUE(client.Request("hello", {{"protocol", 1}}).at("ok").as_bool());
        const auto response = client.Request("auth.signIn", {{"credential", credential}});
        return std::string(response.at("result").at("userId").as_string());
    }

    std::uint16_t Port() const { return server_.Port(); }
    std::string LogText() const { return server_.LogText(); }

private:
    RunningServer server_;
};

TEST_F(SlowReaderTest, ClientThatNeverReadsIsCutAndLosesItsPresence) {
    RawClient slow(Port());
    const auto slowId = SignIn(slow, "slow-reader-installation-cred-01");
    const std::string presence = "onlinePlayers/" + slowId;
    ASSERT_TRUE(slow.Request("tree.set", {{"path", presence}, {"value", true}}).at("ok").as_bool());
    ASSERT_TRUE(slow.Request("tree.onDisconnectRemove", {{"path", presence}}).at("ok").as_bool());
    ASSERT_TRUE(
        slow.Request("tree.listenValue", {{"path", "busy"}, {"sub", 1}}).at("ok").as_bool());
    // From here on `slow` reads nothing.

    auto writer = std::make_unique<RawClient>(Port());
    SignIn(*writer, "busy-writer-installation-cred-02");
    // Each value just under the tree's value limit.
    const std::string chunk(15 << 10, 'x');
    bool presenceGone = false;
    // Far more than the socket buffers and the send queue together can hold.
    for (int write = 0; write < 4000 && !presenceGone; ++write) {
        ASSERT_TRUE(
            writer
                ->Request("tree.set", {{"path", "busy"}, {"value", chunk + std::to_string(write)}})
                .at("ok")
                .as_bool());
        if (write % 4 == 3) {
            presenceGone = writer->Request("tree.get", {{"path", presence}})
                               .at("result")
                               .at("value")
                               .is_null();
        }
    }
    EXPECT_TRUE(presenceGone) << "the slow reader's presence stayed";

    const auto [status, body] = HttpGet(Port(), "/health");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(boost::json::parse(body).at("connections"), 1) << "only the writer is left";
    writer.reset();

    StopServer();
    EXPECT_NE(LogText().find("The client reads too slowly"), std::string::npos) << LogText();
}

}  // namespace
}  // namespace valskarn::testing
