/*
 * Drives the start-up screen on a headless engine, with the check of the cloud services replaced
 * by a task that the test completes itself. A fixture registers a factory for the Splash
 * controller, opens the scene, answers the check and then steps frames, since the screen reacts to
 * an answer while frames run. SplashTest hands out the task of one source, while
 * RetryingSplashTest makes a new source for each check and can also play the part of the
 * connection watch. The factory has to be registered before the scene is opened.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "app/PrefsStore.hpp"
#include "app/screens/Splash.hpp"
#include "core/DeviceContext.hpp"
#include "engine/Headless.hpp"

namespace valskarn::app {
namespace {

using platform::DependencyStatus;

struct SplashTest : ::testing::Test {
    std::shared_ptr<MemoryLogSink> log = std::make_shared<MemoryLogSink>();
    DeviceContext device{"phone", log};
    engine::HeadlessApp app{device};
    TaskCompletionSource<DependencyStatus> check;
    int checks = 0;
    int initialised = 0;

    void SetUp() override {
        // The lambdas read check and count through the fixture at the moment the screen calls
        // them, so a test that puts in a new source has to do so before Open.
        app.Controllers().Register("Splash", [this](engine::Engine& engine) {
            return std::make_unique<Splash>(
                engine,
                [this] {
                    ++checks;
                    return check.GetTask();
                },
                [this] { ++initialised; });
        });
    }
    bool Fading() { return app.Get("SplashPanel").Flag("IsSplashFade"); }
};

TEST_F(SplashTest, AFailedCheckLogsOneErrorAndNeverLeaves) {
    for (auto status : {DependencyStatus::Unreachable, DependencyStatus::UnavailableOther}) {
        SCOPED_TRACE(DependencyStatusName(status));
        // Both rounds share one device and one log. Clearing the log lets the count of one error
        // hold for each status, and the new source replaces the one already answered.
        log->Clear();
        check = {};
        app.Open("Splash");
        check.TrySetResult(status);
        app.StepSeconds(10, 0.1);

        ASSERT_EQ(log->Lines(LogLevel::Error).size(), 1u);
        EXPECT_NE(log->Lines(LogLevel::Error)[0].find(DependencyStatusName(status)),
                  std::string::npos);
        EXPECT_EQ(app.SceneName(), "Splash");
        EXPECT_FALSE(Fading());
        EXPECT_FALSE(Splash::servicesReady(device));
        // Opening Splash does not write this line itself; it comes with a good answer, as the
        // success test below shows.
        EXPECT_EQ(log->Count(LogLevel::Info, "Scene loaded"), 0u);
    }
    EXPECT_EQ(initialised, 0);
}

TEST_F(SplashTest, AFaultedCheckCountsAsAFailure) {
    app.Open("Splash");
    check.TrySetError(std::runtime_error("no route to the services"));
    app.StepSeconds(5, 0.1);
    ASSERT_EQ(log->Lines(LogLevel::Error).size(), 1u);
    // The text of the exception has to reach the log line, not just the fact that the check
    // failed.
    EXPECT_NE(log->Lines(LogLevel::Error)[0].find("no route"), std::string::npos);
    EXPECT_EQ(app.SceneName(), "Splash");
}

TEST_F(SplashTest, AGoodCheckFadesThenOpensTheHomeScreenOnce) {
    app.Open("Splash", 0.1);
    app.StepSeconds(0.5, 0.1);  // the check may take its time
    EXPECT_FALSE(Fading());

    // The answer arrives on a worker thread; the screen acts on it on the main thread.
    std::thread worker([this] { check.TrySetResult(DependencyStatus::Available); });
    // Joining before the step makes sure the answer is there when the frame runs, so the result
    // does not hang on thread timing.
    worker.join();
    app.Step(0.1);
    const double fadeStart = app.GetEngine().Time();
    EXPECT_TRUE(Fading());
    EXPECT_EQ(initialised, 1);
    EXPECT_EQ(log->Count(LogLevel::Info, "Cloud services are ready"), 1u);
    // Already logged while Splash is still the scene, and the count is still one after GameCreate
    // has opened.
    EXPECT_EQ(log->Count(LogLevel::Info, "Scene loaded"), 1u);

    while (app.SceneName() == "Splash") {
        // Bounds the loop in engine time, so a fade that never ends fails the test instead of
        // hanging it.
        ASSERT_LT(app.GetEngine().Time(), fadeStart + 3) << "the home screen never opened";
        app.Step(0.1);
    }
    // The scene changes on a step, so this match needs a fade that lasts a whole number of 0.1
    // second steps; the tolerance takes up the rounding of the summed steps.
    EXPECT_NEAR(app.GetEngine().Time() - fadeStart, Splash::FadeSeconds, 1e-9);
    EXPECT_EQ(app.SceneName(), "GameCreate");

    app.StepSeconds(5, 0.1);
    EXPECT_EQ(app.GetEngine().LoadHistory(), (std::vector<std::string>{"Splash", "GameCreate"}));
    EXPECT_EQ(log->Count(LogLevel::Info, "Scene loaded"), 1u);
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(Splash::servicesReady(device));
    EXPECT_TRUE(log->Lines(LogLevel::Error).empty());
}

// A fresh answer per check: the test decides each outcome.
struct RetryingSplashTest : ::testing::Test {
    std::shared_ptr<MemoryLogSink> log = std::make_shared<MemoryLogSink>();
    DeviceContext device{"phone", log};
    engine::HeadlessApp app{device};
    // The size doubles as the number of checks begun, and the last source is the one that Answer
    // completes.
    std::vector<TaskCompletionSource<DependencyStatus>> checks;
    std::function<void(bool)> connectionChanged;
    bool watching = false;

    void Open(bool withWatch) {
        device.Set(std::make_shared<PrefsStore>(std::filesystem::temp_directory_path() /
                                                "valskarn-splash-never-written.json"));
        // Left empty without a watch, which is how the screen is told that nothing will report the
        // connection.
        ConnectionWatch watch;
        if (withWatch) {
            watch = [this](std::function<void(bool)> onChange) {
                connectionChanged = std::move(onChange);
                watching = true;
                // Runs when the screen gives up its registration, so watching tells whether the
                // screen still listens.
                return platform::ListenerRegistration([this] { watching = false; });
            };
        }
        app.Controllers().Register("Splash", [this, watch](engine::Engine& engine) {
            return std::make_unique<Splash>(
                engine,
                [this] {
                    checks.emplace_back();
                    return checks.back().GetTask();
                },
                std::function<void()>{}, watch);
        });
        app.Open("Splash");
    }
    void Answer(DependencyStatus status) {
        checks.back().TrySetResult(status);
        // Completing the task changes nothing on screen by itself; the frames let the controller
        // see the answer.
        app.StepFrames(2);
    }
    bool ErrorShown() { return app.Get("StartupError").ActiveInHierarchy(); }
};

TEST_F(RetryingSplashTest, AFailedCheckOffersARetryThatCanSucceed) {
    Open(false);
    EXPECT_FALSE(ErrorShown());
    Answer(DependencyStatus::Unreachable);
    ASSERT_TRUE(ErrorShown());
    // The first 32 characters are the sentence and its line break; whatever follows is left
    // unchecked.
    EXPECT_EQ(app.Get("StartupError").Text().substr(0, 32), "Cannot reach the game services.\n");
    EXPECT_EQ(app.Get("RetryButton").Text(), "Try again");
    app.StepSeconds(10, 0.1);
    EXPECT_EQ(checks.size(), 1u) << "without a connection watch only the player retries";

    ASSERT_TRUE(app.Click("RetryButton"));
    EXPECT_EQ(checks.size(), 2u);
    EXPECT_FALSE(ErrorShown());
    EXPECT_FALSE(app.Click("RetryButton")) << "hidden while checking";
    Answer(DependencyStatus::Available);
    app.StepSeconds(Splash::FadeSeconds + 0.2, 0.1);
    EXPECT_EQ(app.SceneName(), "GameCreate");
}

TEST_F(RetryingSplashTest, ChecksAgainWhenTheConnectionComesUp) {
    Open(true);
    ASSERT_TRUE(watching);
    Answer(DependencyStatus::Unreachable);
    app.StepSeconds(10, 0.1);
    EXPECT_EQ(checks.size(), 1u) << "offline: nothing to gain from checking again";

    connectionChanged(true);
    // No frame is stepped in between, so the callback itself has to begin the new check.
    ASSERT_EQ(checks.size(), 2u);
    // The connection is up but the services answer late: checks go on while connected.
    Answer(DependencyStatus::Unreachable);
    // One step more than the interval, so rounding in the summed steps cannot leave the retry just
    // short of its time.
    app.StepSeconds(Splash::ConnectedRetrySeconds + 0.1, 0.1);
    ASSERT_EQ(checks.size(), 3u);
    Answer(DependencyStatus::Available);
    app.StepSeconds(Splash::FadeSeconds + 0.2, 0.1);
    EXPECT_EQ(app.SceneName(), "GameCreate");
    EXPECT_FALSE(watching) << "the watch ends with the start-up screen";
}

TEST_F(RetryingSplashTest, TheErrorIsInThePlayersLanguage) {
    Open(false);
    // The language changes after the screen has opened, so the label has to be looked up later
    // than that.
    PrefsStore::Instance(device)->SetString(PrefKeys::SelectedLocale, "ko");
    Answer(DependencyStatus::Unreachable);
    EXPECT_EQ(app.Get("RetryButton").Text(), "다시 시도");
}

}  // namespace
}  // namespace valskarn::app
