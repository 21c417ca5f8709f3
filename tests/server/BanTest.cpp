/*
 * Follows one player through a ban and its lifting, over several connections to a single
 * in-process backend. The player's first connection stays open throughout, an operator's
 * connection sets and lifts the ban, and fresh connections try the ways back in. Requests that
 * succeeded beforehand are repeated under the ban, so that the ban is what explains their refusal.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "server/Backend.hpp"
#include "server/Session.hpp"
#include "support/BareBackend.hpp"
#include "support/SessionClient.hpp"

namespace valskarn {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using boost::json::value;

constexpr const char* kOperators = "operators-token-of-the-ban-test";
constexpr const char* kPlayer = "installation-credential-of-a-banned-player";

class BanTest : public ::testing::Test {
protected:
    // Each call is a new connection to the same backend, with no sign-in carried over from the
    // others.
    std::unique_ptr<testing::SessionClient> Connect() {
        return std::make_unique<testing::SessionClient>(backend);
    }
    static std::string CodeOf(const value& response) {
        return testing::SessionClient::CodeOf(response);
    }

    // Declared before `backend`, whose initialiser builds the operators path from it. Members are
    // initialised in declaration order, so swapping the two would use `dir` before it exists.
    fs::path dir = [] {
        const auto path = fs::temp_directory_path() /
                          ("valskarn-ban-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(path);
        std::ofstream(path / "operators") << kOperators << "\n";
        return path;
    }();
    std::shared_ptr<server::Backend> backend = [this] {
        server::BackendOptions options;
        options.OperatorsFile = (dir / "operators").string();
        return testing::MakeBareBackend(options);
    }();
    ~BanTest() override { fs::remove_all(dir); }
};

TEST_F(BanTest, ABannedUserIsRefusedOnItsLiveConnectionAndAtSignInUntilTheBanIsLifted) {
    auto player = Connect();
    // The credential and the token are two separate ways back in, through auth.signIn and
    // auth.resume, and both are tried under the ban.
    const auto signedIn = player->Request("auth.signIn", {{"credential", kPlayer}});
    const auto userId = std::string(signedIn.at("result").at("userId").as_string());
    const auto token = std::string(signedIn.at("result").at("token").as_string());
    // The same request is sent before, during and after the ban, on the same connection.
    const auto write = [&] {
        return player->Request("tree.set", {{"path", "onlinePlayers/" + userId}, {"value", true}});
    };
    ASSERT_EQ(CodeOf(write()), "ok");
    const auto registerPush = [&] {
        return CodeOf(player->Request("push.register",
                                      {{"applicationId", "7f6c2a9e-3b1d-4e8a-9c5f-0a1b2c3d4e5f"}}));
    };
    // Shows that registering works for this player, without which the later refusal would prove
    // nothing about the ban.
    ASSERT_EQ(registerPush(), "ok");

    // A player cannot ban, nor write the ban list.
    EXPECT_EQ(CodeOf(player->Request("admin.ban", {{"userId", userId}, {"banned", false}})),
              "permission-denied");
    // The operator has a connection of its own, so the ban has to reach a session other than the
    // one that asked for it.
    auto operators = Connect();
    operators->Request("auth.operator", {{"credential", kOperators}});
    ASSERT_EQ(CodeOf(operators->Request("admin.ban", {{"userId", userId}, {"banned", true}})),
              "ok");

    // Every kind of write on the connection that stays open, and every way back in.
    const auto refused = write();
    EXPECT_EQ(CodeOf(refused), "permission-denied");
    EXPECT_NE(std::string(refused.at("error").at("message").as_string()).find("banned"),
              std::string::npos)
        << refused;
    EXPECT_EQ(CodeOf(player->Request(
                  "doc.set", {{"collection", "room"}, {"id", "R1"}, {"data", object{{"a", 1}}}})),
              "permission-denied");
    EXPECT_EQ(CodeOf(player->Request("fn.call", {{"name", "generateRoomId"}, {"data", object()}})),
              "permission-denied");
    // Saving push settings is a write too.
    EXPECT_EQ(registerPush(), "permission-denied");
    EXPECT_EQ(CodeOf(player->Request("push.setEnabled", {{"enabled", false}})),
              "permission-denied");
    // Read from the backend directly, past any session, to show that the refused doc.set left no
    // document behind.
    EXPECT_FALSE(backend->Documents().Get("room", "R1").Exists);
    EXPECT_EQ(CodeOf(Connect()->Request("auth.signIn", {{"credential", kPlayer}})),
              "permission-denied");
    EXPECT_EQ(CodeOf(Connect()->Request("auth.resume", {{"token", token}})), "permission-denied");
    // Others play on.
    auto other = Connect();
    other->Request("auth.signIn", {{"credential", "installation-credential-of-another"}});
    EXPECT_EQ(CodeOf(other->Request("tree.set", {{"path", "a"}, {"value", 1}})), "ok");

    ASSERT_EQ(CodeOf(operators->Request("admin.ban", {{"userId", userId}, {"banned", false}})),
              "ok");
    // The old connection writes again without a new sign-in: the ban blocked its requests but did
    // not end its session.
    EXPECT_EQ(CodeOf(write()), "ok");
    EXPECT_EQ(CodeOf(Connect()->Request("auth.signIn", {{"credential", kPlayer}})), "ok");
    // An id with a slash in it is turned down as malformed, even for an operator.
    EXPECT_EQ(CodeOf(operators->Request("admin.ban", {{"userId", "a/b"}, {"banned", true}})),
              "bad-request");
}

}  // namespace
}  // namespace valskarn
