// Budgets that one person cannot multiply by signing in afresh or opening more connections, on
// a real server with the game's rules, over the network.

#include <gtest/gtest.h>

#include <string>

#include "RawClient.hpp"
#include "RunningServer.hpp"
#include "model/Room.hpp"
#include "model/RoomJson.hpp"
#include "server/HostedServices.hpp"
#include "support/Eventually.hpp"

namespace valskarn::testing {
namespace {

using boost::json::object;

// Reduces a reply to one word, so that a test compares a success and any refusal with the same
// kind of string. The error is read only when "ok" is false.
std::string Code(const object& response) {
    return response.at("ok").as_bool() ? "ok"
                                       : std::string(response.at("error").at("code").as_string());
}

// The same number always gives the same credential, which is how a test signs in again to an
// account it has already made, on the same connection or on another.
std::string Credential(int n) {
    return "budgets-test-installation-" + std::to_string(n);
}

// No server runs until a test calls Start: each test takes Settings, changes the limits it is
// about and starts a server with the result.
class BudgetsTest : public ::testing::Test {
protected:
    // Loopback is budgeted per address here, as a player's address would be.
    static server::net::ServerSettings Settings() {
        // The system picks a free port for port 0, and the clients ask the running server which
        // one it got. The request rate limit is set far above what a test sends, so that a refusal
        // comes from the budget under test.
        server::net::ServerSettings settings;
        settings.Port = 0;
        settings.DataDir = ":memory:";
        settings.VoicePort = std::nullopt;
        settings.RateLimitPerSecond = 1e6;
        settings.RateBurst = 1e6;
        settings.AddressBudgetExempt = "";
        return settings;
    }

    // The backend and the server are built from the same settings. The fixture keeps its own hold
    // on the backend, so that a test can store documents without going through a connection. A
    // second call begins with a new backend.
    void Start(const server::net::ServerSettings& settings) {
        backend_ = std::make_shared<server::Backend>(server::HostedSettingsFrom(settings).Backend);
        server_.emplace(settings, backend_);
    }

    std::unique_ptr<RawClient> Connect() {
        auto client = std::make_unique<RawClient>(server_->Port());
        // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value.
        EXPECT_EQ(Code(client->Request("hello", {{"protocol", 1}})), "ok");
        return client;
    }

    // Gives the user id on success and the error code on refusal, in one string: callers that test
    // a limit compare it with "resource-exhausted", the others use it as an id.
    static std::string SignIn(RawClient& client, int installation) {
        const auto response =
            client.Request("auth.signIn", {{"credential", Credential(installation)}});
        return response.at("ok").as_bool()
                   ? std::string(response.at("result").at("userId").as_string())
                   : Code(response);
    }

    // Declared before the server, so destroyed after it.
    std::shared_ptr<server::Backend> backend_;
    std::optional<RunningServer> server_;
};

// Signing in as a fresh account whenever the write budget is spent used to buy a fresh budget.
TEST_F(BudgetsTest, AConnectionThatSignsInAfreshKeepsItsOneWriteBudget) {
    auto settings = Settings();
    settings.WriteBudgetBurst = 20;
    // One write comes back every 100 seconds, so in practice the burst of 20 is all a test gets.
    settings.WriteBudgetPerSecond = 0.01;
    // Wide enough for the five accounts below, so that only the write budget can refuse.
    settings.SignUpsPerConnection = {100, 1};
    Start(settings);
    auto clientConnection = Connect();
    auto& client = *clientConnection;
    int written = 0;
    for (int account = 0; account < 5; ++account) {
        const auto userId = SignIn(client, account);
        for (int i = 0; i < 20; ++i) {
            written += Code(client.Request("tree.set", {{"path", "onlinePlayers/" + userId},
                                                        {"value", true}})) == "ok";
        }
    }
    // 100 writes are tried, 20 for each of five accounts. The first account spends the whole
    // budget and the other four get nothing; a budget per account would have let all 100 through.
    EXPECT_EQ(written, 20);
}

TEST_F(BudgetsTest, SignUpsAndRoomIdsAreBudgetedPerConnectionAndPerAddress) {
    auto settings = Settings();
    settings.SignUpsPerConnection = {2, 3600};
    settings.SignUpsPerAddress = {3, 3600};
    settings.RoomIdsPerConnection = {2, 3600};
    settings.RoomIdsPerAddress = {3, 3600};
    Start(settings);
    auto firstConnection = Connect();
    auto& first = *firstConnection;
    // Accounts 1 and 2 use up the connection's two. The refused third must not count against the
    // address, or account 4 below would be refused as well.
    EXPECT_NE(SignIn(first, 1), "resource-exhausted");
    EXPECT_NE(SignIn(first, 2), "resource-exhausted");
    EXPECT_EQ(SignIn(first, 3), "resource-exhausted") << "a third new account on one connection";
    // An account already made is no sign-up.
    EXPECT_NE(SignIn(first, 1), "resource-exhausted");
    auto secondConnection = Connect();
    auto& second = *secondConnection;
    EXPECT_NE(SignIn(second, 4), "resource-exhausted");
    // This connection has made only one account, so its own limit of two would allow another. The
    // address has made three (1, 2 and 4), and that is what refuses.
    EXPECT_EQ(SignIn(second, 5), "resource-exhausted") << "a fourth new account from one address";
    EXPECT_NE(SignIn(second, 2), "resource-exhausted");

    const auto issue = [](RawClient& client) {
        return Code(
            client.Request("fn.call", {{"name", "generateRoomId"}, {"arguments", object{}}}));
    };
    // The same pattern as for sign-ups: the first connection stops at its own two, the second gets
    // the address's third and is refused the next, though it has one left of its own.
    EXPECT_EQ(issue(first), "ok");
    EXPECT_EQ(issue(first), "ok");
    EXPECT_EQ(issue(first), "resource-exhausted");
    EXPECT_EQ(issue(second), "ok");
    EXPECT_EQ(issue(second), "resource-exhausted");
}

// One address cannot take every connection slot: others still get in, and a slot it gives up is
// its again.
TEST_F(BudgetsTest, ConnectionsAreBoundedPerAddress) {
    auto settings = Settings();
    settings.MaxConnectionsPerAddress = 2;
    Start(settings);
    std::vector<std::unique_ptr<RawClient>> flooder;
    for (int i = 0; i < 2; ++i) {
        flooder.push_back(std::make_unique<RawClient>(server_->Port(), "127.0.0.2"));
    }
    // A refused connection shows up as an exception from the client's constructor.
    EXPECT_THROW(RawClient(server_->Port(), "127.0.0.2"), boost::system::system_error);
    RawClient other(server_->Port(), "127.0.0.3");
    EXPECT_EQ(Code(other.Request("hello", {{"protocol", 1}})), "ok");
    flooder.pop_back();
    // Destroying the client closes its end, but the server frees the slot only once it has
    // noticed, so the attempt is repeated until one gets in.
    EXPECT_TRUE(Eventually([&] {
        try {
            RawClient again(server_->Port(), "127.0.0.2");
            return true;
        } catch (const boost::system::system_error&) {
            return false;
        }
    }));

    // An exempt address stands for many people.
    server_.reset();
    // The limit of two is still in these settings; four connections get in only because the
    // address is exempt.
    settings.AddressBudgetExempt = "127.0.0.2";
    Start(settings);
    std::vector<std::unique_ptr<RawClient>> proxied;
    for (int i = 0; i < 4; ++i) {
        proxied.push_back(std::make_unique<RawClient>(server_->Port(), "127.0.0.2"));
    }
}

TEST_F(BudgetsTest, OperatorGuessesAndPushFlipsAreSlowed) {
    auto settings = Settings();
    settings.WriteBudgetBurst = 6;
    settings.WriteBudgetPerSecond = 0.01;
    Start(settings);
    auto clientConnection = Connect();
    auto& client = *clientConnection;
    SignIn(client, 1);
    std::vector<std::string> guesses;
    for (int i = 0; i < 5; ++i) {
        guesses.push_back(Code(client.Request(
            "auth.operator",
            {{"credential", "a-guess-at-the-operators-token-" + std::to_string(i)}})));
    }
    // Three guesses are answered and the rest refused unheard. This limit is not the write budget,
    // which still has all six writes for the steps below.
    EXPECT_EQ(guesses,
              (std::vector<std::string>{"unauthenticated", "unauthenticated", "unauthenticated",
                                        "resource-exhausted", "resource-exhausted"}));
    // Registering is saved too: one write of the six.
    ASSERT_EQ(Code(client.Request("push.register",
                                  {{"applicationId", "7f6c2a9e-3b1d-4e8a-9c5f-0a1b2c3d4e5f"}})),
              "ok");
    int flips = 0;
    for (int i = 0; i < 10; ++i) {
        flips += Code(client.Request("push.setEnabled", {{"enabled", i % 2 == 0}})) == "ok";
    }
    // Six writes less the one for registering leave five of the ten flips. The value alternates,
    // so each attempt asks for a change.
    EXPECT_EQ(flips, 5);
}

class OpenPublicRoomsTest : public BudgetsTest {
protected:
    // The smallest room the tests need: its owner is its only player.
    static object Room(const std::string& roomId, const std::string& ownerId, bool isPublic) {
        const model::Player owner{"OWNER", ownerId, true, false};
        model::Room room;
        room.RoomId = roomId;
        room.RoomOwner = owner;
        room.Players = std::vector{owner};
        room.CreatedAt = 1;
        room.Version = model::Constants::VERSION;
        room.Options["Public"] = isPublic;
        return model::ToJson(room).as_object();
    }

    // The id has to be issued by the server before the room is written under it. A refused issue
    // has no "result" and throws here, so the code returned is always that of the write.
    static std::string Create(RawClient& client, const std::string& ownerId, bool isPublic) {
        const auto issued =
            client.Request("fn.call", {{"name", "generateRoomId"}, {"arguments", object{}}});
        const std::string roomId(issued.at("result").at("data").at("room_id").as_string());
        return Code(client.Request(
            "doc.set",
            {{"collection", "room"}, {"id", roomId}, {"data", Room(roomId, ownerId, isPublic)}}));
    }
};

// One player making a public room every half second pushed everyone else's out of the list.
TEST_F(OpenPublicRoomsTest, APlayerOwnsAFewOpenPublicRoomsAtMost) {
    auto settings = Settings();
    settings.MaxOpenPublicRooms = 2;
    Start(settings);
    auto flooderConnection = Connect();
    auto& flooder = *flooderConnection;
    const auto flooderId = SignIn(flooder, 1);
    EXPECT_EQ(Create(flooder, flooderId, true), "ok");
    EXPECT_EQ(Create(flooder, flooderId, true), "ok");
    EXPECT_EQ(Create(flooder, flooderId, true), "resource-exhausted");
    // Private rooms are in no list, and another player's public room is theirs.
    EXPECT_EQ(Create(flooder, flooderId, false), "ok");
    auto honestConnection = Connect();
    auto& honest = *honestConnection;
    EXPECT_EQ(Create(honest, SignIn(honest, 2), true), "ok");
    const auto listed =
        flooder.Request("doc.query", {{"collection", "room"},
                                      {"where", {{"path", "Options.Public"}, {"value", true}}},
                                      {"orderBy", "CreatedAt"},
                                      {"limitToLast", 15}});
    // Two from the first player and one from the second; the refused room was not stored and the
    // private one does not match the query.
    EXPECT_EQ(listed.at("result").at("documents").as_array().size(), 3u);
}

// Rooms in a game are no use to a player looking for one: newer ones must not push an open
// room out of the list.
TEST_F(OpenPublicRoomsTest, TheListShowsJoinableRoomsBeforeRoomsInAGame) {
    Start(Settings());
    // Written straight to the store, so the rooms can have chosen ids, times and an owner who
    // never signed in.
    auto& documents = backend_->Documents();
    const auto put = [&](const std::string& id, std::int64_t createdAt, bool inGame) {
        auto room = Room(id, "someone", true);
        room["CreatedAt"] = createdAt;
        room["InGame"] = inGame;
        server::DocumentWrite write;
        write.Collection = "room";
        write.Id = id;
        write.Data = std::move(room);
        ASSERT_TRUE(documents.Commit({}, {write}));
    };
    put("OPEN01", 1, false);
    put("GAME02", 2, true);
    put("GAME03", 3, true);
    auto clientConnection = Connect();
    auto& client = *clientConnection;
    SignIn(client, 1);
    const auto listed =
        client.Request("doc.query", {{"collection", "room"},
                                     {"where", {{"path", "Options.Public"}, {"value", true}}},
                                     {"orderBy", "CreatedAt"},
                                     {"limitToLast", 2}});
    std::vector<std::string> ids;
    for (const auto& document : listed.at("result").at("documents").as_array()) {
        ids.emplace_back(document.at("id").as_string());
    }
    // By creation time alone the last two would be GAME02 and GAME03. The open room takes a place
    // first, the newest game fills the other, and the answer is still in order of creation.
    EXPECT_EQ(ids, (std::vector<std::string>{"OPEN01", "GAME03"}));
}

TEST_F(BudgetsTest, TheMetricsTokenIsNeededWhenSet) {
    auto settings = Settings();
    settings.MetricsToken = "metrics-token-of-the-budgets-test";
    Start(settings);
    // A missing token and a wrong one get the same answer.
    EXPECT_EQ(HttpGet(server_->Port(), "/metrics").first, 401);
    EXPECT_EQ(HttpGet(server_->Port(), "/metrics", "Bearer not-the-token").first, 401);
    EXPECT_EQ(HttpGet(server_->Port(), "/metrics", "Bearer " + settings.MetricsToken).first, 200);
}

}  // namespace
}  // namespace valskarn::testing
