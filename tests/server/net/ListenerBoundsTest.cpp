// What one connection's listeners may read and hold, over a real server: a room's listeners end
// when their reader leaves the room's players, push listeners count against the listener limit,
// and the public chat keeps only its newest messages.

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <set>

#include "RawClient.hpp"
#include "RunningServer.hpp"
#include "model/FieldPaths.hpp"

namespace valskarn::testing {
namespace {

namespace json = boost::json;
using json::object;

std::string SignIn(RawClient& client, const std::string& credential) {
    EXPECT_TRUE(client.Request("hello", {{"protocol", 1}}).at("ok").as_bool());
    const auto response = client.Request("auth.signIn", {{"credential", credential}});
    return std::string(response.at("result").at("userId").as_string());
}

// The next `count` events of the given subs, skipping other frames. A read that waits in vain
// leaves the raw client's stream unusable, so every wait here is for a frame that must come.
std::vector<object> EventsOf(RawClient& client, const std::set<std::int64_t>& subs,
                             std::size_t count) {
    std::vector<object> events;
    while (events.size() < count) {
        const auto frame = client.Read();
        if (!frame) {
            break;
        }
        auto parsed = json::parse(*frame).as_object();
        if (parsed.contains("event") && subs.contains(parsed.at("sub").to_number<std::int64_t>())) {
            events.push_back(std::move(parsed));
        }
    }
    return events;
}

// A room document as the read rules judge it: its players and whether it is public.
server::DocumentWrite RoomWith(const std::string& id, const std::vector<std::string>& players) {
    json::array list;
    for (const auto& player : players) {
        list.push_back(object{{model::fields::UserId, player}, {model::fields::Name, player}});
    }
    server::DocumentWrite write;
    write.Action = server::DocumentWrite::Kind::Set;
    write.Collection = std::string(model::paths::RoomCollection);
    write.Id = id;
    write.Data = object{{model::fields::Players, std::move(list)},
                        {model::fields::Options, object{{model::fields::Public, false}}}};
    return write;
}

// A private room's member listens to its chat and presence; the owner's change of the players
// (here the server's own write, as every kick ends in one) must end both listeners at once, with
// a last event that says why, and nothing of the room may reach the kicked player after it.
TEST(ListenerBoundsTest, AKickedPlayersRoomListenersEndAndReadNothingMore) {
    auto backend = std::make_shared<server::Backend>();
    RunningServer server(RunningServer::Unlimited(), backend);
    RawClient owner(server.Port());
    RawClient kicked(server.Port());
    const auto ownerId = SignIn(owner, "listener-owner-installation-01");
    const auto kickedId = SignIn(kicked, "listener-kicked-installation-2");
    const std::string room = "PRIV01";
    backend->Documents().Commit({}, {RoomWith(room, {ownerId, kickedId})});

    const std::string chat = "chat/room/" + room;
    const std::string presence = "room/" + room;
    ASSERT_TRUE(
        kicked.Request("tree.listenChildAdded", {{"sub", 1}, {"path", chat}, {"limitToLast", 10}})
            .at("ok")
            .as_bool());
    ASSERT_TRUE(
        kicked.Request("tree.listenValue", {{"sub", 2}, {"path", presence}}).at("ok").as_bool());
    // A public-chat listener depends on no room and stays.
    ASSERT_TRUE(kicked.Request("tree.listenValue", {{"sub", 3}, {"path", "chat/public"}})
                    .at("ok")
                    .as_bool());
    // Their first values came before the responses, which the requests skipped.
    // A player who stays in the room is judged again too, and keeps reading.
    backend->Documents().Commit({}, {RoomWith(room, {ownerId, kickedId, "third-player"})});
    backend->Reviews().Settle();
    backend->Tree().Set(chat + "/-message-before-kick", object{{"text", "for members"}});
    const auto before = EventsOf(kicked, {1, 2, 3}, 1);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before.front().at("event").as_string(), "tree.childAdded");

    backend->Documents().Commit({}, {RoomWith(room, {ownerId})});
    const auto ended = EventsOf(kicked, {1, 2, 3}, 2);
    ASSERT_EQ(ended.size(), 2u) << "the kicked player's listeners went on";
    std::set<std::int64_t> endedSubs;
    for (const auto& event : ended) {
        EXPECT_EQ(event.at("event").as_string(), "listener.ended") << json::serialize(event);
        EXPECT_EQ(event.at("error").at("code").as_string(), "permission-denied");
        endedSubs.insert(event.at("sub").to_number<std::int64_t>());
    }
    EXPECT_EQ(endedSubs, (std::set<std::int64_t>{1, 2}));

    // The room's writes come before the public one, and are told in that order: the public
    // message is the first thing the kicked player reads.
    backend->Tree().Set(chat + "/-message-after-kick", object{{"text", "not for you"}});
    backend->Tree().Set(presence + "/players/" + ownerId, true);
    backend->Tree().Set("chat/public/-still-read", object{{"text", "public"}});
    const auto after = EventsOf(kicked, {1, 2, 3}, 1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.front().at("sub"), 3) << json::serialize(after.front());
    EXPECT_EQ(after.front().at("event").as_string(), "tree.value");
    // Asked again, the read is refused as the listener's end said.
    EXPECT_FALSE(
        kicked.Request("tree.listenValue", {{"sub", 4}, {"path", presence}}).at("ok").as_bool());
}

TEST(ListenerBoundsTest, PushListenersCountAgainstTheListenerLimit) {
    auto settings = RunningServer::Unlimited();
    settings.MaxListenersPerConnection = 3;
    RunningServer server(settings);
    RawClient client(server.Port());
    SignIn(client, "push-listener-installation-001");
    const auto code = [](const object& response) {
        return response.at("ok").as_bool()
                   ? std::string("ok")
                   : std::string(response.at("error").at("code").as_string());
    };
    EXPECT_EQ(code(client.Request("push.listen", {{"sub", 1}})), "ok");
    EXPECT_EQ(code(client.Request("push.listen", {{"sub", 2}})), "ok");
    EXPECT_EQ(code(client.Request("tree.listenValue", {{"sub", 3}, {"path", "a"}})), "ok");
    EXPECT_EQ(code(client.Request("push.listen", {{"sub", 4}})), "resource-exhausted");
    EXPECT_EQ(code(client.Request("tree.listenValue", {{"sub", 5}, {"path", "b"}})),
              "resource-exhausted");
    // One number names one listener, whatever its kind.
    EXPECT_EQ(code(client.Request("unlisten", {{"sub", 1}})), "ok");
    EXPECT_EQ(code(client.Request("push.listen", {{"sub", 3}})), "bad-request");
    EXPECT_EQ(code(client.Request("tree.listenValue", {{"sub", 2}, {"path", "b"}})), "bad-request");
    EXPECT_EQ(code(client.Request("push.listen", {{"sub", 6}})), "ok");
}

std::set<std::string> KeysAt(RawClient& client, const std::string& path) {
    std::set<std::string> keys;
    const auto value = client.Request("tree.get", {{"path", path}}).at("result").at("value");
    for (const auto& entry : value.as_object()) {
        keys.emplace(entry.key());
    }
    return keys;
}

// The public chat is one value every listener of it is sent whole: it keeps its newest messages
// only, on every write and over a restart with a smaller bound.
TEST(ListenerBoundsTest, ThePublicChatKeepsItsNewestMessages) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("valskarn-chat-tail-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto file = dir / "server.db";
    const auto serve = [&](std::size_t keep) {
        server::BackendOptions options;
        options.DatabaseFile = file.string();
        options.PublicChatKeep = keep;
        return MakeBareBackend(options);
    };
    const auto key = [](int i) { return "-msg" + std::to_string(100 + i); };
    {
        RunningServer server(RunningServer::Unlimited(), serve(8));
        RawClient client(server.Port());
        SignIn(client, "chat-tail-installation-000001");
        for (int i = 0; i < 12; ++i) {
            ASSERT_TRUE(client
                            .Request("tree.set", {{"path", "chat/public/" + key(i)},
                                                  {"value", object{{"text", "m"}}}})
                            .at("ok")
                            .as_bool());
        }
        std::set<std::string> newest;
        for (int i = 4; i < 12; ++i) {
            newest.insert(key(i));
        }
        EXPECT_EQ(KeysAt(client, "chat/public"), newest);
        // A room's chat is bounded by its room's life, not by this.
        for (int i = 0; i < 12; ++i) {
            client.Request("tree.set",
                           {{"path", "chat/room/R1/" + key(i)}, {"value", object{{"text", "m"}}}});
        }
        EXPECT_EQ(KeysAt(client, "chat/room/R1").size(), 12u);
    }
    {
        RunningServer server(RunningServer::Unlimited(), serve(3));
        RawClient client(server.Port());
        SignIn(client, "chat-tail-installation-000002");
        EXPECT_EQ(KeysAt(client, "chat/public"), (std::set<std::string>{key(9), key(10), key(11)}));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace valskarn::testing
