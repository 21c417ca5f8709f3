#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "app/Splash.hpp"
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
        EXPECT_EQ(log->Count(LogLevel::Info, "Scene loaded"), 0u);
    }
    EXPECT_EQ(initialised, 0);
}

TEST_F(SplashTest, AFaultedCheckCountsAsAFailure) {
    app.Open("Splash");
    check.TrySetError(std::runtime_error("no route to the services"));
    app.StepSeconds(5, 0.1);
    ASSERT_EQ(log->Lines(LogLevel::Error).size(), 1u);
    EXPECT_NE(log->Lines(LogLevel::Error)[0].find("no route"), std::string::npos);
    EXPECT_EQ(app.SceneName(), "Splash");
}

TEST_F(SplashTest, AGoodCheckFadesThenOpensTheHomeScreenOnce) {
    app.Open("Splash", 0.1);
    app.StepSeconds(0.5, 0.1);  // the check may take its time
    EXPECT_FALSE(Fading());

    // The answer arrives on a worker thread; the screen acts on it on the main thread.
    std::thread worker([this] { check.TrySetResult(DependencyStatus::Available); });
    worker.join();
    app.Step(0.1);
    const double fadeStart = app.GetEngine().Time();
    EXPECT_TRUE(Fading());
    EXPECT_EQ(initialised, 1);
    EXPECT_EQ(log->Count(LogLevel::Info, "Cloud services are ready"), 1u);
    EXPECT_EQ(log->Count(LogLevel::Info, "Scene loaded"), 1u);

    while (app.SceneName() == "Splash") {
        ASSERT_LT(app.GetEngine().Time(), fadeStart + 3) << "the home screen never opened";
        app.Step(0.1);
    }
    EXPECT_NEAR(app.GetEngine().Time() - fadeStart, Splash::FadeSeconds, 1e-9);
    EXPECT_EQ(app.SceneName(), "GameCreate");

    app.StepSeconds(5, 0.1);
    EXPECT_EQ(app.GetEngine().LoadHistory(), (std::vector<std::string>{"Splash", "GameCreate"}));
    EXPECT_EQ(log->Count(LogLevel::Info, "Scene loaded"), 1u);
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(Splash::servicesReady(device));
    EXPECT_TRUE(log->Lines(LogLevel::Error).empty());
}

}  // namespace
}  // namespace valskarn::app
