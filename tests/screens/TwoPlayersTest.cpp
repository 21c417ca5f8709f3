// Two apps on one valskarn-server: the first creates a public room from its home screen, the
// second finds it in the public list and joins it by its row, a third joins it by its id.

#include <gtest/gtest.h>

#include <unistd.h>

#include "rooms/RoomOperation.hpp"
#include "screens/ScreenControllers.hpp"
#include "screens/ScreenKit.hpp"

namespace valskarn::testing {
namespace {

namespace fs = std::filesystem;

// One phone with its app. The members are initialised in declared order, and each needs the one
// before it: prefs is looked up by device, and the app is built once the preference is set.
struct Player {
    // The comma expression stores newUserWelcome before the app's constructor receives the device.
    // Names must differ between players, as they give the preferences file and the assets folder,
    // and making a link that already exists would throw.
    Player(TestWorld& world, const std::string& name, const fs::path& scratch)
        : device(world.AddDevice(name, {.PreferencesFile = scratch / (name + ".json")})),
          prefs(app::PrefsStore::Instance(device)),
          app((prefs->SetInt("newUserWelcome", 1), device), AssetsWithTable(scratch / name)) {
        screens::RegisterScreenControllers(app.Controllers());
    }
    DeviceContext& device;
    std::shared_ptr<app::PrefsStore> prefs;
    engine::HeadlessApp app;
};

// Three players share one world, so what one app does reaches the others through the server.
class TwoPlayersTest : public ::testing::Test {
protected:
    ~TwoPlayersTest() override { fs::remove_all(scratch); }

    // Frames for every player until `done`, waiting for the server in between.
    bool StepUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // Every app gets a frame in each round, including those the current step isn't about,
            // and only then is `done` asked.
            for (auto* player : {&first, &second, &third}) {
                player->app.Step();
            }
            if (done()) {
                return true;
            }
            // The predicate never holds, so this runs the first player's main thread for the full
            // 3 ms, which also paces the loop.
            first.device.MainThread().RunUntil([] { return false; }, std::chrono::milliseconds(3));
        }
        return false;
    }

    // Declared ahead of the players because their constructors use it. The process id keeps test
    // processes running at the same time apart.
    fs::path scratch =
        fs::temp_directory_path() / ("valskarn-two-players-" + std::to_string(::getpid()));
    // Must come before the players, which add their devices to it.
    TestWorld world{Transport::WebSocket, WorldOptions{.ServerProcess = true}};
    Player first{world, "first", scratch};
    Player second{world, "second", scratch};
    Player third{world, "third", scratch};
};

TEST_F(TwoPlayersTest, ThePublicRoomOfOneIsFoundAndJoinedByTheOthers) {
    auto& a = first.app;
    a.Open("GameCreate");
    a.Click("buttonCreateGame");
    a.Type("inputPlayerName", "Astrid");
    a.Toggle("isPublicRoom", true);
    a.Click("buttonDone");
    // The id is read only after the table has opened, when the room has been created.
    ASSERT_TRUE(StepUntil([&] { return a.SceneName() == "GamePlay"; }));
    const std::string roomId = rooms::RoomOperation::Instance(first.device)->roomId();
    ASSERT_EQ(roomId.size(), 6u);

    auto& b = second.app;
    b.Open("GameCreate");
    ASSERT_TRUE(b.Click("findRoom"));
    // The scene name is tested first, so the status line is looked up only once the list screen is
    // there. An empty line means the rooms have arrived.
    ASSERT_TRUE(StepUntil(
        [&] { return b.SceneName() == "MatchMaking" && b.Get("roomLoading").Text().empty(); }));
    engine::Element* row = nullptr;
    // Inactive children are skipped and the row is matched by id, not by position.
    for (const auto& child : b.Get("roomContainer").Children()) {
        if (child->ActiveSelf() && child->At("RoomId").Text() == roomId) {
            row = child.get();
        }
    }
    ASSERT_NE(row, nullptr) << "the room is listed";
    EXPECT_EQ(row->At("Owner").Text(), "Astrid");
    ASSERT_TRUE(row->At("JoinButton").Click());
    b.Type("inputJoinPlayerName", "Bjorn");
    b.Click("buttonJoinDone");
    ASSERT_TRUE(StepUntil([&] { return b.SceneName() == "GamePlay"; }));

    auto& c = third.app;
    c.Open("GameCreate");
    c.Type("inputRoomId", roomId);
    c.Click("buttonJoin");
    // Joining by id has to wait for the pop-up, whereas the row's button above opened it without a
    // wait.
    ASSERT_TRUE(StepUntil([&] { return c.Get("popUpJoinRoom").ActiveSelf(); }));
    c.Type("inputJoinPlayerName", "Cnut");
    c.Click("buttonJoinDone");
    ASSERT_TRUE(StepUntil([&] { return c.SceneName() == "GamePlay"; }));

    // Read from the third player's own copy. It joined last, so its room must hold all three, in
    // order of joining: Astrid at 0, then the other two with their names in upper case.
    const model::Room room = rooms::RoomOperation::Instance(third.device)->room();
    ASSERT_TRUE(room.Players);
    ASSERT_EQ(room.Players->size(), 3u);
    EXPECT_EQ(room.Players->at(1).Name, "BJORN");
    EXPECT_EQ(room.Players->at(2).Name, "CNUT");
}

}  // namespace
}  // namespace valskarn::testing
