// The rules in front of a real backend: client writes are judged before they commit, the game
// functions write as the server, and the operators' credential opens the operators' data.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "RoomDocuments.hpp"
#include "protocol/ServiceError.hpp"
#include "server/Backend.hpp"
#include "server/Session.hpp"
#include "server/rules/OperatorCredentials.hpp"

namespace valskarn::server::rules {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// At 33 characters this clears the 24-character minimum that the credential tests below check. The
// operator session test also offers its first 22 characters alone, to show that a prefix is
// refused.
constexpr std::string_view kToken = "s3cret-operators-token-0123456789";

// Data is the whole document, so the rules see every field of the room at once, unlike UpdateRoom,
// which names a single field.
DocumentWrite SetRoom(const std::string& id, const json::object& data) {
    DocumentWrite write;
    write.Action = DocumentWrite::Kind::Set;
    write.Collection = "room";
    write.Id = id;
    write.Data = data;
    return write;
}

DocumentWrite UpdateRoom(const std::string& id, const std::string& path, Value value) {
    DocumentWrite write;
    write.Action = DocumentWrite::Kind::Update;
    write.Collection = "room";
    write.Id = id;
    write.Fields.push_back({ParseFieldPath(path), std::move(value)});
    return write;
}

// Runs `write` and returns the refusal's message; empty when the write went through.
template <typename Write>
std::string RefusalOf(Write write) {
    try {
        write();
        return {};
    } catch (const protocol::ServiceError& error) {
        // This expectation does not end the function: a wrong code is recorded as a failure and
        // the message still goes back for comparison. An exception of another type passes through
        // and fails the test.
        EXPECT_EQ(error.Code(), protocol::ErrorCode::PermissionDenied) << error.what();
        return error.what();
    }
}

// A clock the test moves by hand.
struct ManualClock {
    // The time is held through a shared pointer so that the reader inside a backend and the test's
    // own copy see the same instant. With a plain value, Advance would move the test's copy only.
    std::shared_ptr<std::chrono::system_clock::time_point> now =
        std::make_shared<std::chrono::system_clock::time_point>(
            std::chrono::seconds(1'800'000'000));
    // The lambda keeps its own reference to the shared time, so a reader stays valid even after
    // the ManualClock it came from is gone.
    WallClock Reader() const {
        return [now = now] { return *now; };
    }
    void Advance(std::chrono::seconds by) const { *now += by; }
};

// Replaces only the time source and leaves the caller's other settings as they are.
BackendOptions WithClock(const ManualClock& clock, BackendOptions options = {}) {
    options.Now = clock.Reader();
    return options;
}

class RulesInstalledTest : public ::testing::Test {
protected:
    // Every user gets connection number 1, so a refusal in these tests turns on who the user is,
    // not on the connection. The budget test, where the connection matters, builds its own
    // writers.
    Writer As(int user) const { return {1, User(user)}; }
    void Commit(const DocumentWrite& write, const Writer& writer,
                const std::vector<ReadPrecondition>& reads = {}) {
        backend.Documents().Commit(reads, {write}, &writer);
    }
    // Asks through the same function a client calls. The id is tied to this user, so it has to be
    // requested by whoever will create the room.
    std::string IssueTo(int user) {
        const auto reply = backend.Functions().Call("generateRoomId", Object{}, User(user));
        return std::string(reply.at("room_id").get_string());
    }
    // A lobby of one, owned by u0, under an id the server issued to u0.
    std::string CreateRoom() {
        const auto id = IssueTo(0);
        Commit(SetRoom(id, LobbyOf(id, 1)), As(0));
        return id;
    }
    // LobbyRoom always writes the same fixed RoomId; it is replaced here so that the id inside the
    // document agrees with the id it is stored under.
    static json::object LobbyOf(const std::string& id, int players) {
        auto room = LobbyRoom(players);
        room.RoomId = id;
        return Doc(room);
    }
    DocumentState Room(const std::string& id) { return backend.Documents().Get("room", id); }

    // Must stay declared before the backend: members are initialised in declaration order, and the
    // backend's initialiser takes its reader from this clock.
    ManualClock clock;
    Backend backend{WithClock(clock)};
};

TEST_F(RulesInstalledTest, RefusedDocumentWritesFailAndLeaveNothing) {
    const auto id = IssueTo(0);
    // The lobby names u0 as its only player while u9 writes it. The refusal does not use up the
    // id, since u0 creates the room under it just below.
    const auto hostile = RefusalOf([&] { Commit(SetRoom(id, LobbyOf(id, 1)), As(9)); });
    EXPECT_EQ(hostile, "permission denied: a new room holds its creator as its only player");
    EXPECT_FALSE(Room(id).Exists);

    Commit(SetRoom(id, LobbyOf(id, 1)), As(0));
    const auto version = Room(id).Version;
    // A transaction commit is judged like a plain update.
    const auto inGame = RefusalOf([&] {
        // The read precondition carries the current version, so it holds, and the refusal can come
        // only from the rule on the field.
        Commit(UpdateRoom(id, "InGame", true), As(0), {{"room", id, version}});
    });
    EXPECT_EQ(inGame, "permission denied: InGame is set by the game functions only");
    EXPECT_EQ(Room(id).Version, version);
}

TEST_F(RulesInstalledTest, ARoomIsCreatedOnlyOnceUnderAnIdIssuedToItsCreator) {
    const auto never = RefusalOf([&] { Commit(SetRoom("ZZZZZZ", LobbyOf("ZZZZZZ", 1)), As(0)); });
    EXPECT_EQ(never,
              "permission denied: a room is created only under an id the server issued to its "
              "creator");

    // Issued to u1: u0 cannot use it.
    const auto othersId = IssueTo(1);
    // The lobby is a proper one for u0, owner and sole player; the only thing wrong is that the id
    // was issued to u1.
    EXPECT_FALSE(
        RefusalOf([&] { Commit(SetRoom(othersId, LobbyOf(othersId, 1)), As(0)); }).empty());

    const auto id = CreateRoom();
    EXPECT_TRUE(Room(id).Exists);
    EXPECT_EQ(backend.Functions().IssuedRoomIdCount(), 1u);  // u1's id alone is still waiting

    // An id kept past its lifetime is forgotten, and with it the right to create under it.
    const auto late = IssueTo(0);
    // The clock moves by exactly the lifetime, so an id whose age equals the limit already counts
    // as expired. The id still waiting for u1 lapses too, which is why the count falls to 0 and
    // not to 1.
    clock.Advance(backend.Options().IssuedRoomIdLifetime);
    EXPECT_EQ(backend.Functions().IssuedRoomIdCount(), 0u);
    EXPECT_FALSE(RefusalOf([&] { Commit(SetRoom(late, LobbyOf(late, 1)), As(0)); }).empty());
}

TEST_F(RulesInstalledTest, TheServerStampsTheCreationTimeOfRoomsAndMessages) {
    const auto id = IssueTo(0);
    auto farFuture = LobbyOf(id, 1);
    farFuture["CreatedAt"] = 4'000'000'000;
    Commit(SetRoom(id, farFuture), As(0));
    // A creation time sent by the client is not refused but overwritten: the stored value is the
    // manual clock's start, not the 4'000'000'000 that was written.
    EXPECT_EQ(Room(id).Data.at("CreatedAt"), 1'800'000'000);

    const auto owner = As(0);
    const auto micros = std::int64_t{1'800'000'000} * 1'000'000;
    // Builds a message key whose first ten characters are the clock's time in microseconds, in
    // base 64. The key therefore agrees with the server's clock, and only the CreatedAt field of
    // the message lies in the future.
    std::string key(10, '-');
    // The 64 characters stand in ascending ASCII order, so keys built from them sort as text in
    // the order of their times.
    constexpr std::string_view alphabet =
        "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    auto time = static_cast<std::uint64_t>(micros);
    // Fills from the last character backwards, lowest digit first. For 1'800'000'000'000'000 the
    // digit for 64^9 is 0 and the one for 64^8 is 6, so the key begins with "-5"; unused leading
    // places come out as "-".
    for (int i = 9; i >= 0; --i) {
        key[static_cast<std::size_t>(i)] = alphabet[time % 64];
        time /= 64;
    }
    key += "0123456789";
    backend.Tree().Set("chat/room/" + id + "/" + key,
                       Object{{"CreatedAt", 4'000'000'000},
                              {"Name", "name0"},
                              {"UserId", User(0)},
                              {"Message", "hi"}},
                       &owner);
    EXPECT_EQ(backend.Tree().Get("chat/room/" + id + "/" + key + "/CreatedAt"), 1'800'000'000);
}

TEST_F(RulesInstalledTest, AWriteThatChangesNothingKeepsTheVersionAndWakesNobody) {
    const auto id = CreateRoom();
    const auto stored = Room(id);
    int deliveries = 0;
    const auto subscription =
        backend.Documents().Subscribe("room", id, [&](const DocumentState&) { ++deliveries; });
    // Covers both ways of writing a document: a full set with the stored data, then an update of
    // one field with its present value. Neither may raise the version.
    Commit(SetRoom(id, stored.Data), As(0));
    Commit(UpdateRoom(id, "Players", stored.Data.at("Players")), As(0));
    EXPECT_EQ(Room(id).Version, stored.Version);
    EXPECT_EQ(deliveries, 1);  // the snapshot on subscribing only
    // The callback refers to a local counter, and the backend outlives this function, so the
    // subscription is ended before the counter goes away.
    backend.Documents().Unsubscribe(subscription);

    auto& tree = backend.Tree();
    const auto owner = As(0);
    tree.Set("onlinePlayers/u0", true, &owner);
    int treeDeliveries = 0;
    // The value was set before listening, so the single delivery expected below is the initial
    // one; the second, identical set must add none.
    const auto watch = tree.ListenValue("onlinePlayers", [&](const Value&) { ++treeDeliveries; });
    tree.Set("onlinePlayers/u0", true, &owner);
    EXPECT_EQ(treeDeliveries, 1);
    tree.Unsubscribe(watch);
}

TEST_F(RulesInstalledTest, EachUserHasAWriteBudgetThatRefills) {
    ManualClock budgetClock;
    BackendOptions options = WithClock(budgetClock);
    // Three writes at once, then one more for each second that passes. The test needs its own
    // backend because the fixture's runs with the default budget.
    options.WriteBudget = {3, 1};
    Backend limited(options);
    const Writer u1{1, User(1)};
    // Same user on another connection. Both spend from one budget, so the set, the removal and the
    // second set below use up all three writes between them.
    const Writer u1Elsewhere{2, User(1)};
    const Writer u2{3, User(2)};
    limited.Tree().Set("onlinePlayers/u1", true, &u1);
    limited.Tree().Remove("onlinePlayers/u1", &u1Elsewhere);
    limited.Tree().Set("onlinePlayers/u1", true, &u1);
    // A fourth write at once is refused whatever connection it comes from, and changes nothing.
    try {
        limited.Tree().Remove("onlinePlayers/u1", &u1Elsewhere);
        ADD_FAILURE() << "a write over the budget was admitted";
    } catch (const protocol::ServiceError& error) {
        EXPECT_EQ(error.Code(), protocol::ErrorCode::ResourceExhausted);
        EXPECT_STREQ(error.what(), "too many writes in a short time; slow down");
    }
    // The value still being there shows that the refused removal did not take effect.
    EXPECT_EQ(limited.Tree().Get("onlinePlayers/u1"), true);
    // Other users keep their own budget; a second later one more write is allowed.
    limited.Tree().Set("onlinePlayers/u2", true, &u2);
    budgetClock.Advance(std::chrono::seconds(1));
    limited.Tree().Remove("onlinePlayers/u1", &u1);
    EXPECT_TRUE(limited.Tree().Get("onlinePlayers/u1").is_null());
}

TEST_F(RulesInstalledTest, TheGameFunctionsWriteAsTheServer) {
    const auto id = CreateRoom();
    auto players = *LobbyRoom(5).Players;
    // Seats the players one write at a time, each made by the player who joins: u1 writes u0 and
    // u1, u2 writes three players, and so on until u4 writes all five. Everyone but the owner is
    // marked ready on joining.
    for (std::size_t i = 1; i < players.size(); ++i) {
        players[i].IsReady = true;
        const std::vector seated(players.begin(), players.begin() + static_cast<long>(i) + 1);
        Commit(UpdateRoom(id, "Players", PlayersJson(seated)), As(static_cast<int>(i)));
    }
    // The call carries only the caller's user id. It sets InGame, which the first test shows is
    // refused to a client writing it directly, even to the owner.
    backend.Functions().Call("startGame", Object{{"roomId", id}}, User(0));
    const auto room = RoomOf(Room(id).Data);
    EXPECT_TRUE(room.InGame);
    // An assertion that ends the test, because the next line dereferences the optional.
    ASSERT_TRUE(room.GamePlay.has_value());
    EXPECT_EQ(room.GamePlay->Characters.size(), 5u);
}

TEST_F(RulesInstalledTest, TreeWritesAndDisconnectRegistrationsAreJudged) {
    const auto id = CreateRoom();
    const auto room = "room/" + id;
    // Seats u1 in the room document first; presence is granted to seated players only, as the
    // attempt by u7 below shows.
    Commit(UpdateRoom(id, "Players", PlayersJson(*LobbyRoom(2).Players)), As(1));
    auto& tree = backend.Tree();
    const auto owner = As(0);
    const auto u1 = As(1);
    const auto u7 = As(7);
    tree.Set(room + "/players/u1/online", true, &u1);
    tree.AddDisconnectRemoval(u1.Connection, room + "/players/u1/online", &u1);

    EXPECT_EQ(RefusalOf([&] { tree.Set(room + "/players/u0/online", true, &u1); }),
              "permission denied: a player sets only their own presence");
    // Here u7 writes its own entry, so the rule about other people's presence is met and the
    // refusal comes from not being seated in the room.
    EXPECT_EQ(RefusalOf([&] { tree.Set(room + "/players/u7/online", true, &u7); }),
              "permission denied: only players of an existing room set presence in it");
    EXPECT_FALSE(RefusalOf([&] { tree.Set("room/NOROOM/players/u7/online", true, &u7); }).empty());
    // The owner may remove a member's presence, but not tie it to the owner's connection.
    EXPECT_EQ(RefusalOf([&] {
                  tree.AddDisconnectRemoval(owner.Connection, room + "/players/u1/online", &owner);
              }),
              "permission denied: a removal on disconnect names only the caller's own entries");
    // The parent path would take every player's presence with it, not just the caller's own, so
    // registering it is refused.
    EXPECT_FALSE(RefusalOf([&] {
                     tree.AddDisconnectRemoval(u1.Connection, room + "/players", &u1);
                 }).empty());
    EXPECT_FALSE(RefusalOf([&] { tree.Update(room, Object{{"public", true}}, &u1); }).empty());
    EXPECT_FALSE(RefusalOf([&] { tree.Set("announcements", Object{{"en", "x"}}, &u1); }).empty());

    // The owner, as the room document says, removes a kicked member's presence.
    tree.Update(room, Object{{"public", true}, {"version", 11}, {"createdAt", 1}}, &owner);
    tree.Remove(room + "/players/u1", &owner);
    // Compares the whole subtree: createdAt was sent as 1 and holds the server's time, and no
    // empty "players" node is left once its last entry is removed.
    EXPECT_EQ(tree.Get(room),
              (Value{{"public", true}, {"version", 11}, {"createdAt", 1'800'000'000}}));
}

// ---- the operators' credential ----------------------------------------------------------------

class OperatorSessionTest : public ::testing::Test {
protected:
    // The order matters: the backend reads the operators' file while it is constructed, so the
    // file must be complete by then. The process id in the name keeps test processes running side
    // by side apart.
    OperatorSessionTest()
        : file(fs::temp_directory_path() / ("valskarn-operators-" + std::to_string(::getpid()))) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // comment and the blank line before the token check that both are skipped.
        std::ofstream(file) << "# operators\n\n" << kToken << "\n";
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        BackendOptions options;
        options.OperatorsFile = file.string();
        backend = std::make_shared<Backend>(options);
        session = std::make_unique<Session>(
            backend, [this](std::string frame) { sent.push_back(std::move(frame)); });
        // Every test starts after the greeting and an ordinary sign-in, so the session has a user
        // but no operator rights yet.
        Request("hello", {{"protocol", 1}});
        Request("auth.signIn", {{"credential", "installation-credential-of-a-phone"}});
    }
    ~OperatorSessionTest() override { fs::remove(file); }

    json::object Request(const std::string& op, const json::object& args) {
        session->HandleFrame(
            json::serialize(json::object{{"v", 1}, {"id", ++id}, {"op", op}, {"args", args}}));
        // Takes the last frame sent as the reply. This holds only while the session answers before
        // HandleFrame returns and sends nothing after the answer.
        return json::parse(sent.back()).as_object();
    }
    // Flattens a reply to "ok" or "code: message", so that one string comparison checks both the
    // code and the text.
    static std::string ErrorOf(const json::object& response) {
        if (response.at("ok").as_bool()) {
            return "ok";
        }
        const auto& error = response.at("error");
        return std::string(error.at("code").as_string()) + ": " +
               std::string(error.at("message").as_string());
    }
    json::object WriteAnnouncement() {
        return Request("tree.set", {{"path", "announcements"}, {"value", {{"en", "Hello"}}}});
    }

    fs::path file;
    std::shared_ptr<Backend> backend;
    std::vector<std::string> sent;
    // Declared after the frame list and the backend, so it is destroyed before them and its send
    // callback never meets a list that is already gone.
    std::unique_ptr<Session> session;
    int id = 0;
};

TEST_F(OperatorSessionTest, OnlyTheConfiguredCredentialOpensTheOperatorsData) {
    EXPECT_EQ(ErrorOf(WriteAnnouncement()),
              "permission-denied: permission denied: \"announcements\" is written only with the "
              "operators' credential");
    EXPECT_EQ(ErrorOf(Request("auth.operator", {{"credential", "s3cret-operators-token"}})),
              "unauthenticated: The operators' credential is not valid");
    // The first 17 characters are exactly the error code. A failed attempt at the credential must
    // leave the session without operator rights.
    EXPECT_EQ(ErrorOf(WriteAnnouncement()).substr(0, 17), "permission-denied");

    EXPECT_EQ(ErrorOf(Request("auth.operator", {{"credential", std::string(kToken)}})), "ok");
    EXPECT_EQ(ErrorOf(WriteAnnouncement()), "ok");
    EXPECT_EQ(backend->Tree().Get("announcements"), (Value{{"en", "Hello"}}));
    // The token never comes back in any frame.
    for (const auto& frame : sent) {
        EXPECT_EQ(frame.find(kToken), std::string::npos);
    }
}

TEST(OperatorCredentials, ReadsOneTokenPerLine) {
    // The first token has spaces around it and a carriage return after it, which must be trimmed
    // before comparing. The second is exactly 24 characters long, the shortest length admitted.
    const auto credentials = OperatorCredentials::FromText(
        "# the operators of the server\n\n  first-operator-token-1234  "
        "\r\nsecond-operator-token-98\n");
    EXPECT_TRUE(credentials.Accepts("first-operator-token-1234"));
    EXPECT_TRUE(credentials.Accepts("second-operator-token-98"));
    // One character short of the first token: a match has to be complete.
    EXPECT_FALSE(credentials.Accepts("first-operator-token-123"));
    EXPECT_FALSE(credentials.Accepts("# the operators of the server"));
    EXPECT_FALSE(credentials.Accepts(""));
}

TEST(OperatorCredentials, WithoutAFileNothingIsAccepted) {
    const auto none = OperatorCredentials::FromFile("");
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_FALSE(none.Accepts(kToken));
}

TEST(OperatorCredentials, ABadFileStopsTheServerWithoutShowingTheToken) {
    // A configured file that yields no token is an error and not an empty set of operators.
    EXPECT_THROW(OperatorCredentials::FromText("# nothing here\n"), std::runtime_error);
    try {
        OperatorCredentials::FromText("short-token\n");
        FAIL() << "a short token was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).find("short-token"), std::string::npos);
    }
    BackendOptions options;
    options.OperatorsFile = "/nonexistent/operators";
    // The missing file is reported from the constructor, so a backend with a wrong path never
    // comes into being.
    EXPECT_THROW(Backend{options}, std::runtime_error);
}

// Sixteen characters were once accepted: guessable where sign-ins are many.
TEST(OperatorCredentials, AShortTokenStopsTheServerNamingItsFile) {
    const auto file =
        fs::temp_directory_path() / ("valskarn-short-operators-" + std::to_string(::getpid()));
    std::ofstream(file) << "sixteen-chars-ok\n";
    BackendOptions options;
    options.OperatorsFile = file.string();
    try {
        Backend backend(options);
        ADD_FAILURE() << "a 16-character token was accepted";
    } catch (const std::runtime_error& error) {
        // The message must help whoever starts the server, by naming the file and the minimum
        // length, without repeating the token itself.
        const std::string message = error.what();
        EXPECT_NE(message.find(file.string()), std::string::npos) << message;
        EXPECT_NE(message.find("shorter than 24"), std::string::npos) << message;
        EXPECT_EQ(message.find("sixteen-chars-ok"), std::string::npos) << message;
    }
    // Reached whether or not the backend threw, because ADD_FAILURE records the failure without
    // leaving the test.
    fs::remove(file);
}

}  // namespace
}  // namespace valskarn::server::rules
