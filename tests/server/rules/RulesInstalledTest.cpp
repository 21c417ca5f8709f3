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

constexpr std::string_view kToken = "s3cret-operators-token-0123456789";

DocumentWrite SetRoom(const json::object& data) {
    DocumentWrite write;
    write.Action = DocumentWrite::Kind::Set;
    write.Collection = "room";
    write.Id = "ROOM01";
    write.Data = data;
    return write;
}

DocumentWrite UpdateRoom(const std::string& path, Value value) {
    DocumentWrite write;
    write.Action = DocumentWrite::Kind::Update;
    write.Collection = "room";
    write.Id = "ROOM01";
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
        EXPECT_EQ(error.Code(), protocol::ErrorCode::PermissionDenied) << error.what();
        return error.what();
    }
}

class RulesInstalledTest : public ::testing::Test {
protected:
    Writer As(int user) const { return {1, User(user)}; }
    void Commit(const DocumentWrite& write, const Writer& writer,
                const std::vector<ReadPrecondition>& reads = {}) {
        backend.Documents().Commit(reads, {write}, &writer);
    }
    DocumentState Room() { return backend.Documents().Get("room", "ROOM01"); }

    Backend backend;
};

TEST_F(RulesInstalledTest, RefusedDocumentWritesFailAndLeaveNothing) {
    const auto hostile = RefusalOf([&] { Commit(SetRoom(Doc(LobbyRoom(1))), As(9)); });
    EXPECT_EQ(hostile, "permission denied: a new room holds its creator as its only player");
    EXPECT_FALSE(Room().Exists);

    Commit(SetRoom(Doc(LobbyRoom(1))), As(0));
    const auto version = Room().Version;
    // A transaction commit is judged like a plain update.
    const auto inGame = RefusalOf([&] {
        Commit(UpdateRoom("InGame", true), As(0), {{"room", "ROOM01", version}});
    });
    EXPECT_EQ(inGame, "permission denied: InGame is set by the game functions only");
    EXPECT_EQ(Room().Version, version);
    EXPECT_EQ(Room().Data, Doc(LobbyRoom(1)));
}

TEST_F(RulesInstalledTest, TheGameFunctionsWriteAsTheServer) {
    Commit(SetRoom(Doc(LobbyRoom(1))), As(0));
    auto players = *LobbyRoom(5).Players;
    for (std::size_t i = 1; i < players.size(); ++i) {
        players[i].IsReady = true;
        const std::vector seated(players.begin(), players.begin() + static_cast<long>(i) + 1);
        Commit(UpdateRoom("Players", PlayersJson(seated)), As(static_cast<int>(i)));
    }
    backend.Functions().Call("startGame", Object{{"roomId", "ROOM01"}}, User(0));
    const auto room = RoomOf(Room().Data);
    EXPECT_TRUE(room.InGame);
    ASSERT_TRUE(room.GamePlay.has_value());
    EXPECT_EQ(room.GamePlay->Characters.size(), 5u);
}

TEST_F(RulesInstalledTest, TreeWritesAndDisconnectRegistrationsAreJudged) {
    Commit(SetRoom(Doc(LobbyRoom(1))), As(0));
    auto& tree = backend.Tree();
    const auto u7 = As(7);
    tree.Set("room/ROOM01/players/u7/online", true, &u7);
    tree.AddDisconnectRemoval(u7.Connection, "room/ROOM01/players/u7/online", &u7);

    EXPECT_EQ(RefusalOf([&] { tree.Set("room/ROOM01/players/u0/online", true, &u7); }),
              "permission denied: a player sets only their own presence");
    EXPECT_FALSE(RefusalOf([&] {
                     tree.AddDisconnectRemoval(u7.Connection, "room/ROOM01/players", &u7);
                 }).empty());
    EXPECT_FALSE(RefusalOf([&] {
                     tree.Update("room/ROOM01", Object{{"public", true}}, &u7);
                 }).empty());
    EXPECT_FALSE(RefusalOf([&] { tree.Set("announcements", Object{{"en", "x"}}, &u7); }).empty());

    // The owner, as the room document says, removes a kicked member's presence.
    const auto owner = As(0);
    tree.Update("room/ROOM01",
                Object{{"public", true}, {"version", 11}, {"createdAt", 1'700'000'000}}, &owner);
    tree.Remove("room/ROOM01/players/u7", &owner);
    EXPECT_EQ(tree.Get("room/ROOM01"),
              (Value{{"public", true}, {"version", 11}, {"createdAt", 1'700'000'000}}));
}

// ---- the operators' credential ----------------------------------------------------------------

class OperatorSessionTest : public ::testing::Test {
protected:
    OperatorSessionTest()
        : file(fs::temp_directory_path() / ("valskarn-operators-" + std::to_string(::getpid()))) {
        std::ofstream(file) << "# operators\n\n" << kToken << "\n";
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        BackendOptions options;
        options.OperatorsFile = file.string();
        backend = std::make_shared<Backend>(options);
        session = std::make_unique<Session>(
            backend, [this](std::string frame) { sent.push_back(std::move(frame)); });
        Request("hello", {{"protocol", 1}});
        Request("auth.signIn", {{"credential", "installation-credential-of-a-phone"}});
    }
    ~OperatorSessionTest() override { fs::remove(file); }

    json::object Request(const std::string& op, const json::object& args) {
        session->HandleFrame(
            json::serialize(json::object{{"v", 1}, {"id", ++id}, {"op", op}, {"args", args}}));
        return json::parse(sent.back()).as_object();
    }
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
    std::unique_ptr<Session> session;
    int id = 0;
};

TEST_F(OperatorSessionTest, OnlyTheConfiguredCredentialOpensTheOperatorsData) {
    EXPECT_EQ(ErrorOf(WriteAnnouncement()),
              "permission-denied: permission denied: \"announcements\" is written only with the "
              "operators' credential");
    EXPECT_EQ(ErrorOf(Request("auth.operator", {{"credential", "s3cret-operators-token"}})),
              "unauthenticated: The operators' credential is not valid");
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
    const auto credentials = OperatorCredentials::FromText(
        "# the operators of the server\n\n  first-operator-token-1234  "
        "\r\nsecond-operator-token-98\n");
    EXPECT_TRUE(credentials.Accepts("first-operator-token-1234"));
    EXPECT_TRUE(credentials.Accepts("second-operator-token-98"));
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
    EXPECT_THROW(OperatorCredentials::FromText("# nothing here\n"), std::runtime_error);
    try {
        OperatorCredentials::FromText("short-token\n");
        FAIL() << "a short token was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).find("short-token"), std::string::npos);
    }
    BackendOptions options;
    options.OperatorsFile = "/nonexistent/operators";
    EXPECT_THROW(Backend{options}, std::runtime_error);
}

}  // namespace
}  // namespace valskarn::server::rules
