// The app's sound card adapters on a real sound server (a private PulseAudio with virtual
// cards, started here): what is played into the microphone's sink is what the app captures,
// and a tone spoken at one player's microphone comes out of the other player's speaker, through
// the relay, with its delay measured.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QAudioDevice>
#include <QCoreApplication>
#include <QMediaDevices>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>

#include "SoundServer.hpp"
#include "VoiceTestSupport.hpp"
#include "voice/VoiceClient.hpp"
#include "voice/qt/QtAudioDevices.hpp"

namespace valskarn::voice {
namespace {

using Clock = std::chrono::steady_clock;
using testing::SoundServer;

constexpr int kRate = 48000;  // of the sound server's cards, stereo 16-bit
constexpr int kChunkMs = 10;
constexpr double kToneHertz = 1000;
constexpr int kToneMs = 300;

template <class P>
bool EventsUntil(P done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done() && Clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
}

void EventsFor(std::chrono::milliseconds time) {
    EventsUntil([] { return false; }, time);
}

// Zero crossings over a stretch of steady tone.
double PitchOf(std::span<const std::int16_t> samples, int rate) {
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    }
    return crossings / 2.0 * rate / static_cast<double>(samples.size());
}

bool Loud(std::int16_t sample) {
    return std::abs(sample) > 3000;
}

// Speaks into the microphone's pipe as a card captures: 10 ms at a time, each chunk handed
// over once its last sample is in; silence, and on request one tone burst.
class Mouth {
public:
    explicit Mouth(const std::filesystem::path& pipe)
        : fd_(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)),
          thread_([this] { Run(); }) {}
    ~Mouth() {
        running_ = false;
        thread_.join();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool Open() const { return fd_ >= 0; }
    void Speak() {
        std::lock_guard lock(mutex_);
        spokenAt_.reset();
        toneLeft_ = kRate * kToneMs / 1000;
    }
    bool Speaking() const {
        std::lock_guard lock(mutex_);
        return toneLeft_ > 0;
    }
    // When the burst's first sample was spoken.
    std::optional<Clock::time_point> SpokenAt() const {
        std::lock_guard lock(mutex_);
        return spokenAt_;
    }

private:
    void Run() {
        constexpr int frames = kRate * kChunkMs / 1000;
        std::vector<std::int16_t> chunk(frames * 2);
        auto next = Clock::now();
        while (running_) {
            next += std::chrono::milliseconds(kChunkMs);
            std::this_thread::sleep_until(next);
            {
                std::lock_guard lock(mutex_);
                for (int i = 0; i < frames; ++i) {
                    std::int16_t sample = 0;
                    if (toneLeft_ > 0) {
                        if (!spokenAt_) {
                            spokenAt_ = next - std::chrono::milliseconds(kChunkMs) +
                                        std::chrono::microseconds(i * 1'000'000 / kRate);
                        }
                        sample = static_cast<std::int16_t>(
                            16000 * std::sin(2 * std::numbers::pi * kToneHertz * phase_++ / kRate));
                        --toneLeft_;
                    }
                    chunk[2 * i] = chunk[2 * i + 1] = sample;
                }
            }
            // A full pipe means nobody captures: the chunk is lost, as a card's would be.
            [[maybe_unused]] const auto written =
                ::write(fd_, chunk.data(), chunk.size() * sizeof(std::int16_t));
        }
    }

    int fd_;
    mutable std::mutex mutex_;
    int toneLeft_ = 0;
    std::int64_t phase_ = 0;
    std::optional<Clock::time_point> spokenAt_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Listens at the speaker's pipe: when sound first rose above silence, and what followed.
class Ear {
public:
    explicit Ear(const std::filesystem::path& pipe)
        : fd_(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
          thread_([this] { Run(); }) {}
    ~Ear() {
        running_ = false;
        thread_.join();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool Open() const { return fd_ >= 0; }
    void Listen() {
        std::lock_guard lock(mutex_);
        heardAt_.reset();
        heard_.clear();
    }
    std::optional<Clock::time_point> HeardAt() const {
        std::lock_guard lock(mutex_);
        return heardAt_;
    }
    std::vector<std::int16_t> Heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    void Run() {
        std::vector<std::int16_t> buffer(4096);
        while (running_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) {
                continue;
            }
            const auto got = ::read(fd_, buffer.data(), buffer.size() * sizeof(std::int16_t));
            const auto now = Clock::now();
            if (got <= 0) {
                continue;
            }
            const auto frames = static_cast<std::size_t>(got) / 4;  // whole stereo frames
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < frames; ++i) {
                const auto left = buffer[2 * i];
                if (!heardAt_ && Loud(left)) {
                    heardAt_ = now - std::chrono::microseconds((frames - i) * 1'000'000 / kRate);
                }
                if (heardAt_ && heard_.size() < static_cast<std::size_t>(kRate)) {
                    heard_.push_back(left);
                }
            }
        }
    }

    int fd_;
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> heardAt_;
    std::vector<std::int16_t> heard_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

struct Hearing {
    double DelayMs = 0;
    double Pitch = 0;
};

// Speaks one tone and waits for the ear to hear it through.
std::optional<Hearing> SpeakAndHear(Mouth& mouth, Ear& ear) {
    // From silence: what was heard of the last tone has died away.
    EventsFor(std::chrono::milliseconds(300));
    ear.Listen();
    mouth.Speak();
    const bool heard =
        EventsUntil([&] { return ear.Heard().size() >= static_cast<std::size_t>(kRate / 5); },
                    std::chrono::seconds(3));
    EventsUntil([&] { return !mouth.Speaking(); }, std::chrono::seconds(1));
    if (!heard || !mouth.SpokenAt()) {
        return std::nullopt;
    }
    // The steady middle of the burst, past its onset.
    const auto heardSamples = ear.Heard();
    const auto steady = std::span(heardSamples).subspan(kRate / 50, kRate / 10);
    return Hearing{
        std::chrono::duration<double, std::milli>(*ear.HeardAt() - *mouth.SpokenAt()).count(),
        PitchOf(steady, kRate)};
}

class SoundServerTest : public ::testing::Test {
protected:
    // One server for the process: Qt connects to the sound server once and stays with it.
    static void SetUpTestSuite() {
        server_ = new SoundServer;
        if (!server_->Start()) {
            skip_ = "No sound server could be started here: " + server_->Reason();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!skip_.empty()) {
            GTEST_SKIP() << skip_;
        }
        ASSERT_EQ(QMediaDevices::defaultAudioInput().id(), "microphone")
            << "Qt does not see the sound server";
        ASSERT_EQ(QMediaDevices::defaultAudioOutput().id(), "speaker");
        mouth_.emplace(server_->MicrophonePipe());
        ear_.emplace(server_->SpeakerPipe());
        ASSERT_TRUE(mouth_->Open() && ear_->Open());
    }
    void TearDown() override {
        mouth_.reset();
        ear_.reset();
    }

    static SoundServer* server_;
    static std::string skip_;
    std::optional<Mouth> mouth_;
    std::optional<Ear> ear_;
};

SoundServer* SoundServerTest::server_ = nullptr;
std::string SoundServerTest::skip_;

TEST_F(SoundServerTest, TheMicrophoneGivesWholeVoiceFramesOfWhatIsSpokenIntoIt) {
    QtAudioInput input;
    ASSERT_EQ(input.State(), AudioDeviceState::Ready);
    EXPECT_EQ(input.Name(), "Microphone");
    std::vector<std::size_t> sizes;
    std::vector<std::int16_t> captured;
    input.Start([&](std::span<const std::int16_t> frame) {
        sizes.push_back(frame.size());
        captured.insert(captured.end(), frame.begin(), frame.end());
    });
    EventsFor(std::chrono::milliseconds(200));
    mouth_->Speak();
    EventsUntil([&] { return !mouth_->Speaking(); }, std::chrono::seconds(2));
    EventsFor(std::chrono::milliseconds(300));
    input.Stop();
    EXPECT_EQ(input.State(), AudioDeviceState::Ready);

    ASSERT_GE(sizes.size(), 10u) << "the microphone gave no sound";
    for (auto size : sizes) {
        ASSERT_EQ(size, static_cast<std::size_t>(FrameSamples));
    }
    // The tone at its own pitch: the card's 48 kHz stereo came down to the voice format.
    const auto onset = std::find_if(captured.begin(), captured.end(), Loud);
    ASSERT_GE(captured.end() - onset, SampleRate / 5) << "the tone was not captured whole";
    const auto steady = std::span(captured).subspan(
        static_cast<std::size_t>(onset - captured.begin()) + SampleRate / 50, SampleRate / 10);
    EXPECT_NEAR(PitchOf(steady, SampleRate), kToneHertz, kToneHertz * 0.05);
}

TEST_F(SoundServerTest, AToneAtOnePlayersMicrophoneIsHeardFromTheOthersSpeaker) {
    testing::RelayWorld world;
    world.SetRoom("ROOM01", {{"alice", "Alice"}, {"bob", "Bob"}});
    auto microphone = std::make_shared<QtAudioInput>();
    auto speaker = std::make_shared<QtAudioOutput>();
    ASSERT_EQ(microphone->State(), AudioDeviceState::Ready);
    ASSERT_EQ(speaker->State(), AudioDeviceState::Ready);
    VoiceClient alice({microphone, nullptr});
    VoiceClient bob({nullptr, speaker});
    alice.Initialize();
    bob.Initialize();
    const auto relay = "127.0.0.1:" + std::to_string(world.relay.Port());
    for (auto [client, user] : {std::pair{&alice, "alice"}, std::pair{&bob, "bob"}}) {
        auto login = client->GetLoginSession({"valskarn", user, "valskarn", user});
        login->BeginLogin(relay, world.Token(user)).Get();
        auto channel = login->GetChannelSession({"valskarn", "ROOM01", "valskarn"});
        channel->Connect(true, false, true, world.Token(user, "ROOM01")).Get();
    }
    // Alice's microphone sends its silence from the start, which opens Bob's speaker.
    EventsFor(std::chrono::milliseconds(500));

    std::vector<double> delays;
    for (int i = 0; i < 5; ++i) {
        const auto hearing = SpeakAndHear(*mouth_, *ear_);
        ASSERT_TRUE(hearing) << "tone " << i << " was not heard from Bob's speaker";
        EXPECT_NEAR(hearing->Pitch, kToneHertz, kToneHertz * 0.05) << "tone " << i;
        delays.push_back(hearing->DelayMs);
    }
    alice.Uninitialize();
    bob.Uninitialize();

    std::sort(delays.begin(), delays.end());
    std::printf(
        "mouth to ear through the sound server's cards: p50 %.1f ms, max %.1f ms over "
        "%zu tones\n",
        delays[delays.size() / 2], delays.back(), delays.size());
    // Measured, not judged: a figure for docs/voice.md, never a timed assertion.
    RecordProperty("MouthToEarMs", std::to_string(delays[delays.size() / 2]));
}

}  // namespace
}  // namespace valskarn::voice

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
