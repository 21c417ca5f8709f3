// The sound card adapters on whatever audio backend Qt finds here: none on a build machine,
// where voice must go on listening only, or the system's default devices.

#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMediaDevices>

#include "voice/qt/QtAudioDevices.hpp"

namespace valskarn::voice {
namespace {

// Runs Qt's events until `done` or five seconds have passed.
template <class P>
bool EventsUntil(P done) {
    // The loop never blocks for long: each pass handles pending events for at most 20 ms and then
    // asks done() again.
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Asked once more, so a condition met by the last batch of events still counts even though the
    // time is up.
    return done();
}

TEST(QtAudioDevicesTest, WithoutAMicrophoneTheInputSaysSoAndStartingIsHarmless) {
    if (!QMediaDevices::defaultAudioInput().isNull()) {
        GTEST_SKIP() << "This machine has a microphone; the test needs a machine without one";
    }
    QtAudioInput input;
    EXPECT_EQ(input.State(), AudioDeviceState::Missing);
    EXPECT_EQ(input.Name(), "no microphone");
    int frames = 0;
    input.Start([&](std::span<const std::int16_t>) { ++frames; });
    QCoreApplication::processEvents();
    input.Stop();
    EXPECT_EQ(frames, 0);

    QtAudioOutput output;
    // A machine can have speakers and no microphone, so Missing is expected of the output only
    // when Qt finds no default output either.
    if (QMediaDevices::defaultAudioOutput().isNull()) {
        EXPECT_EQ(output.State(), AudioDeviceState::Missing);
    }
    // Nothing is asserted afterwards: the frame only has to be accepted without a crash, with or
    // without a speaker.
    output.Play("ROOM01", "bob", std::vector<std::int16_t>(FrameSamples, 1000));
    QCoreApplication::processEvents();
}

TEST(QtAudioDevicesTest, TheDefaultMicrophoneGivesWholeVoiceFrames) {
    if (QMediaDevices::defaultAudioInput().isNull()) {
        GTEST_SKIP() << "No audio input on this machine (Qt Multimedia found no audio backend or "
                        "no microphone); the missing-microphone case is tested instead";
    }
    QtAudioInput input;
    std::vector<std::size_t> sizes;
    input.Start([&](std::span<const std::int16_t> frame) { sizes.push_back(frame.size()); });
    // Blocked also ends the wait, so heard is true for a refused microphone too. That is why the
    // state is looked at before heard is asserted.
    const bool heard = EventsUntil(
        [&] { return sizes.size() >= 5 || input.State() == AudioDeviceState::Blocked; });
    input.Stop();
    if (input.State() == AudioDeviceState::Blocked) {
        GTEST_SKIP() << "The system refused the microphone (no permission, or in use)";
    }
    ASSERT_TRUE(heard) << "no frames in five seconds";
    for (auto size : sizes) {
        EXPECT_EQ(size, static_cast<std::size_t>(FrameSamples));
    }
}

}  // namespace
}  // namespace valskarn::voice

int main(int argc, char** argv) {
    // The application object must exist before the tests run, because they deliver Qt's events by
    // hand and no exec() loop is running.
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
