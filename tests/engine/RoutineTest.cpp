/*
 * Checks when routines resume, stop and report errors, by driving a scheduler by hand with made-up
 * frame times. Small coroutines stand for one behaviour each and write how far they got through
 * pointers to the test's variables, which the test reads between frames. Clock makes the
 * scheduler's calls for a frame in a fixed order and collects the errors. A routine is started
 * under an owner that is told apart by its address alone, so plain integers serve as owners.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/Routine.hpp"

namespace valskarn::engine {
namespace {

// Drives a scheduler as the frame loop does, with a fixed frame time.
struct Clock {
    RoutineScheduler scheduler;
    std::uint64_t frame = 0;
    Micros now = 0;
    std::vector<std::string> errors;

    Clock() {
        // The handler keeps this Clock's address, so a Clock must stay where it was built.
        scheduler.SetErrorHandler([this](const std::string& m) { errors.push_back(m); });
    }
    // Number and time move on before the scheduler sees them, so the first frame is 1. EndOfFrame
    // comes after Tick, which lets an end-of-frame wait begun in Tick finish in the same frame.
    void Frame(double seconds) {
        ++frame;
        now += ToMicros(seconds);
        scheduler.BeginFrame(frame, now);
        scheduler.Tick(frame, now);
        scheduler.EndOfFrame(frame);
    }
};

Routine Record(std::vector<std::string>* log, double seconds) {
    log->push_back("start");
    co_await WaitSeconds(seconds);
    log->push_back("after wait");
    co_await NextFrame();
    log->push_back("next frame");
    co_await WaitForEndOfFrame();
    log->push_back("end of frame");
}

// The text is set before each wait, so the first dot is there as soon as the routine starts. The
// loop has no end; only a stop removes it.
Routine Dots(std::string* text) {
    for (;;) {
        for (const char* dots : {".", "..", "..."}) {
            *text = dots;
            co_await WaitSeconds(1);
        }
    }
}

struct Guard {
    int* destroyed;
    ~Guard() { ++*destroyed; }
};

// The wait is longer than the test's few seconds, so the guard can only be counted when the
// stopped coroutine is destroyed.
Routine HoldsGuard(int* destroyed) {
    Guard guard{destroyed};
    co_await WaitSeconds(100);
}

// The stop comes while this routine is itself running: it goes on to its next wait and is not
// resumed from there.
Routine StopsItself(RoutineScheduler* scheduler, const void* owner, int* steps) {
    ++*steps;
    scheduler->StopAll(owner);
    co_await NextFrame();
    ++*steps;  // never reached
}

// Throws after a wait, so the error comes out of a frame and not out of Start.
Routine Fails() {
    co_await NextFrame();
    throw std::runtime_error("boom");
}

// The task is taken by value so that the coroutine owns it across the wait; a reference to the
// caller's temporary would dangle.
Routine ReadWhenDone(Task<int> task, int* out) {
    co_await WaitForTask(task);
    *out = task.Result();
}

TEST(RoutineTest, WaitsResumeAtTheRightFrame) {
    Clock clock;
    std::vector<std::string> log;
    int owner = 0;
    clock.scheduler.Start(&owner, Record(&log, 0.5));
    EXPECT_EQ(log, std::vector<std::string>{"start"});  // runs at once up to the first wait

    for (int i = 0; i < 4; ++i) {
        clock.Frame(0.1);
    }
    EXPECT_EQ(log.size(), 1u) << "0.4 s passed of 0.5";
    // The fifth frame brings the time to exactly 0.5 s: a wait ends when its time is reached, not
    // only once it is passed.
    clock.Frame(0.1);
    EXPECT_EQ(log.back(), "after wait");
    clock.Frame(0.1);
    // The next-frame wait ends in this frame, then the end-of-frame wait of the same frame.
    EXPECT_EQ(log, (std::vector<std::string>{"start", "after wait", "next frame", "end of frame"}));
    EXPECT_EQ(clock.scheduler.Count(), 0u);
}

TEST(RoutineTest, ZeroSecondWaitStillYieldsAFrame) {
    Clock clock;
    std::vector<std::string> log;
    int owner = 0;
    clock.scheduler.Start(&owner, Record(&log, 0));
    // Even with nothing to wait for, Start returns at the wait, and the rest runs in the next
    // frame.
    EXPECT_EQ(log.size(), 1u);
    clock.Frame(0.016);
    EXPECT_EQ(log.back(), "after wait");
}

TEST(RoutineTest, StopAllStopsOnlyThatOwnersRoutinesAndRunsTheirDestructors) {
    Clock clock;
    int screen = 0;
    int panel = 0;
    std::string screenDots;
    std::string panelDots;
    int destroyed = 0;
    clock.scheduler.Start(&screen, Dots(&screenDots));
    clock.scheduler.Start(&screen, HoldsGuard(&destroyed));
    clock.scheduler.Start(&panel, Dots(&panelDots));
    clock.Frame(1.0);
    EXPECT_EQ(screenDots, "..");

    clock.scheduler.StopAll(&screen);
    // The guard is already counted here, with no frame in between: stopping destroys the
    // coroutine's locals at once.
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(clock.scheduler.CountOf(&screen), 0u);
    clock.Frame(1.0);
    clock.Frame(1.0);
    EXPECT_EQ(screenDots, "..");
    EXPECT_EQ(panelDots, ".");  // wrapped round: . .. ... .
}

TEST(RoutineTest, ARoutineMayStopItsOwnersRoutinesIncludingItself) {
    Clock clock;
    int owner = 0;
    int steps = 0;
    std::string dots;
    clock.scheduler.Start(&owner, Dots(&dots));
    // The stop happens inside this Start, since a routine runs at once up to its first wait; it
    // takes the dots routine along.
    clock.scheduler.Start(&owner, StopsItself(&clock.scheduler, &owner, &steps));
    clock.Frame(0.1);
    clock.Frame(0.1);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(clock.scheduler.Count(), 0u);
}

TEST(RoutineTest, AFailingRoutineIsReportedAndRemoved) {
    Clock clock;
    int owner = 0;
    clock.scheduler.Start(&owner, Fails());
    clock.Frame(0.1);
    ASSERT_EQ(clock.errors.size(), 1u);
    EXPECT_NE(clock.errors[0].find("boom"), std::string::npos);
    EXPECT_EQ(clock.scheduler.Count(), 0u);
}

TEST(RoutineTest, WaitForTaskResumesInTheFrameAfterCompletion) {
    Clock clock;
    int owner = 0;
    TaskCompletionSource<int> source;
    int seen = 0;
    clock.scheduler.Start(&owner, ReadWhenDone(source.GetTask(), &seen));
    clock.Frame(0.1);
    EXPECT_EQ(seen, 0);
    // Set between two frames; the routine has read the value by the end of the next one.
    source.TrySetResult(7);
    clock.Frame(0.1);
    EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace valskarn::engine
