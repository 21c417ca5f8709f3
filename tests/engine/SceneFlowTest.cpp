/*
 * Runs a headless app over two small scenes, One and Two, and checks the order of scene loads,
 * controller calls, routines and queued actions. A Recorder is registered for each scene and
 * writes its steps to a Journal that the test shares, so a test moves frames on and compares the
 * list. Clicking Go asks for the other scene, and the next frame carries the load out. The scene
 * files must be written and the controllers registered before a scene is opened.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/DeviceContext.hpp"
#include "engine/Headless.hpp"
#include "support/ScratchDir.hpp"

namespace valskarn::engine {
namespace {

namespace fs = std::filesystem;

// Shared with the recorders, because the last of them still writes its end while the app is being
// torn down.
struct Journal {
    std::vector<std::string> events;
};

// A per-device service: must outlive every scene.
struct Counter {
    int value = 0;
};

class Recorder : public Controller {
public:
    // The name is taken once, at creation, when the engine already reports the new scene; later
    // events keep it, whatever scene is current by then.
    Recorder(Engine& engine, std::shared_ptr<Journal> journal)
        : Controller(engine), journal_(std::move(journal)), scene_(engine.CurrentSceneName()) {
        journal_->events.push_back(scene_ + " created");
    }
    ~Recorder() override { journal_->events.push_back(scene_ + " gone"); }

    void Start() override {
        journal_->events.push_back(scene_ + " start");
        Get("Go").AddOnClick([this] { GetEngine().LoadScene(scene_ == "One" ? "Two" : "One"); });
        // The routine stops at its first wait, so starting it adds no event.
        StartRoutine(Tick());
        // Only the first scene on the device makes the counter; the second finds it and raises it
        // to 2.
        Device().GetOrCreate<Counter>([] { return std::make_shared<Counter>(); })->value++;
    }
    void Update() override {
        journal_->events.push_back(scene_ + " update");
        // The event is written before the throw, so a failed update is in the journal too. The
        // flag is cleared first, so only one update fails.
        if (failNextUpdate) {
            failNextUpdate = false;
            throw std::runtime_error("update broke");
        }
    }
    // Written before the destructor's "gone": the engine calls OnDestroy while the controller
    // still exists.
    void OnDestroy() override { journal_->events.push_back(scene_ + " destroy"); }

    bool failNextUpdate = false;

private:
    Routine Tick() {
        for (;;) {
            co_await WaitSeconds(1);
            journal_->events.push_back(scene_ + " tick");
        }
    }

    std::shared_ptr<Journal> journal_;
    std::string scene_;
};

struct SceneFlowTest : ::testing::Test {
    valskarn::testing::ScratchDir scratch{"valskarn-engine"};
    fs::path assets = scratch.Path();
    // Handed to the device, and kept here to look for logged errors.
    std::shared_ptr<MemoryLogSink> log = std::make_shared<MemoryLogSink>();
    DeviceContext device{"player", log};
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::unique_ptr<HeadlessApp> app;

    void SetUp() override {
        fs::create_directories(assets / "scenes");
        for (const char* name : {"One", "Two"}) {
            std::ofstream(assets / "scenes" / (std::string(name) + ".json"))
                << R"({"root": {"name": "Canvas", "children": [
                     {"name": "Go", "kind": "button"},
                     {"name": "Title", "kind": "text", "label": "Title"}]}})";
        }
        app = std::make_unique<HeadlessApp>(device, assets);
        for (const char* name : {"One", "Two"}) {
            // The factory holds its own share of the journal and runs for each load, so each scene
            // gets a new Recorder.
            app->Controllers().Register(name, [j = journal](Engine& engine) {
                return std::make_unique<Recorder>(engine, j);
            });
        }
    }
    void TearDown() override { app.reset(); }
    // Empties the journal after comparing, so the next call lists only what happened since.
    void Expect(std::vector<std::string> events) {
        EXPECT_EQ(journal->events, events);
        journal->events.clear();
    }
};

TEST_F(SceneFlowTest, ALoadReplacesTheSceneAndItsControllersAtTheEndOfTheFrame) {
    app->Open("One");
    Expect({"One created", "One start", "One update"});
    // Four frames of 0.25 s make the full second. The tick stands after the fourth update, so
    // routines resume after the updates of their frame.
    app->StepSeconds(1.0, 0.25);
    Expect({"One update", "One update", "One update", "One update", "One tick"});

    ASSERT_TRUE(app->Click("Go"));
    EXPECT_EQ(app->SceneName(), "One") << "a load asked for between frames waits for the next";
    app->Step();
    // One gets no further update in this step: it is destroyed before Two is created, and Two has
    // its first update in the same step.
    Expect({"One destroy", "One gone", "Two created", "Two start", "Two update"});
    EXPECT_EQ(app->SceneName(), "Two");

    // The old scene's routines went with it; the device's single instance lives on.
    app->StepSeconds(1.0, 0.25);
    Expect({"Two update", "Two update", "Two update", "Two update", "Two tick"});
    EXPECT_EQ(device.Get<Counter>()->value, 2);
    EXPECT_EQ(app->GetEngine().LoadHistory(), (std::vector<std::string>{"One", "Two"}));
}

TEST_F(SceneFlowTest, AMissingSceneIsRefusedAndTheCurrentOneStays) {
    app->Open("One");
    // The refusal comes from the call itself and not from the next frame, so no load is left
    // waiting for the step below.
    EXPECT_THROW(app->GetEngine().LoadScene("Nowhere"), std::runtime_error);
    app->Step();
    EXPECT_EQ(app->SceneName(), "One");
}

TEST_F(SceneFlowTest, AFailingUpdateIsLoggedAndFramesGoOn) {
    app->Open("One");
    app->GetEngine().FindController<Recorder>()->failNextUpdate = true;
    // The first of the two frames has the failing update, the second an ordinary one.
    app->StepFrames(2);
    EXPECT_TRUE(log->Contains(LogLevel::Error, "update broke"));
    EXPECT_EQ(journal->events.back(), "One update");
}

TEST_F(SceneFlowTest, MainThreadActionsRunBeforeTheUpdatesOfTheFrame) {
    app->Open("One");
    // Drops the events of opening, so that only the step below is compared.
    journal->events.clear();
    device.MainThread().EnqueueAction([j = journal] { j->events.push_back("action"); });
    app->Step();
    Expect({"action", "One update"});
}

TEST_F(SceneFlowTest, LabelsComeFromTheLabelSourceForEachLoadedScene) {
    app->GetEngine().SetLabelSource(
        [](const std::string& scene, const std::string& key) -> std::optional<std::string> {
            // A key without a text gives nullopt; the scene's name in the text shows which scene
            // asked.
            return key == "Title" ? std::optional<std::string>(scene + " title") : std::nullopt;
        });
    app->Open("One");
    EXPECT_EQ(app->Get("Title").Text(), "One title");
    app->Click("Go");
    app->Step();
    EXPECT_EQ(app->Get("Title").Text(), "Two title");
}

TEST_F(SceneFlowTest, HeadlessDeviceRecordsRequestsAndSharesCompleteWhenTold) {
    app->Open("One");
    auto& services = app->GetEngine().Services();
    services.OpenUrl("https://example.org/video");
    Task<ShareResult> shared = services.Share("Valskarn - Room ID", "ABCDEF");
    // The share stays open until the test answers it through the recorded request, as a player
    // would by closing the share sheet.
    EXPECT_FALSE(shared.IsCompleted());
    ASSERT_EQ(app->Device().shares.size(), 1u);
    app->Device().shares[0].result.TrySetResult(ShareResult::Shared);
    EXPECT_EQ(shared.Result(), ShareResult::Shared);
    EXPECT_EQ(app->Device().openedUrls, std::vector<std::string>{"https://example.org/video"});
    // Quit is only counted here, so the test process goes on.
    app->GetEngine().Quit();
    EXPECT_EQ(app->Device().quitRequests, 1);
}

}  // namespace
}  // namespace valskarn::engine
