// The conversions between a sound card's format and 20 ms voice frames.

#include "voice/audio/DeviceAudio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace valskarn::voice {
namespace {

// A sine that starts at zero; an amplitude of 1 is full scale, so the default 0.5 peaks at about
// 16383.
std::vector<std::int16_t> Tone(int rate, double hertz, std::size_t samples,
                               double amplitude = 0.5) {
    std::vector<std::int16_t> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] = static_cast<std::int16_t>(
            std::lround(amplitude * 32767 *
                        std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / rate)));
    }
    return out;
}

// The buffer has room for every channel: stereo float takes 8 bytes per frame, so 100 mono samples
// become 800 bytes.
std::vector<char> DeviceBytes(std::span<const std::int16_t> mono, const DeviceFormat& format) {
    std::vector<char> bytes(mono.size() * format.BytesPerFrame());
    EncodeFromMono(mono, format, bytes);
    return bytes;
}

// Upward zero crossings per second: the tone's frequency, whatever the rate.
double Frequency(std::span<const std::int16_t> samples, int rate) {
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // Adds 1 when the sign turns from negative to non-negative. A tone starting at zero has no
        // negative sample before it, so one second of 440 Hz counts 439, which the callers'
        // tolerance of 3 allows for.
        crossings += samples[i - 1] < 0 && samples[i] >= 0;
    }
    return crossings * static_cast<double>(rate) / static_cast<double>(samples.size());
}

// The largest magnitude as a share of full scale. Widening to int first lets -32768 have a
// positive counterpart.
double Peak(std::span<const std::int16_t> samples) {
    int peak = 0;
    for (auto s : samples) {
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    return peak / 32767.0;
}

TEST(DeviceAudioTest, EverySampleFormatCarriesTheSoundBothWays) {
    // Both ends of the 16-bit range are included, where a wrong scale or rounding would overflow.
    const std::vector<std::int16_t> mono{0, 1000, -1000, 32767, -32768, 12345};
    for (auto format :
         {SampleFormat::UInt8, SampleFormat::Int16, SampleFormat::Int32, SampleFormat::Float}) {
        for (int channels : {1, 2, 6}) {
            const DeviceFormat device{48000, channels, format};
            // Decoding averages the channels, so the mono sound comes back for any channel count
            // only if encoding put it at the same level in each of them.
            const auto back = DecodeToMono(DeviceBytes(mono, device), device);
            ASSERT_EQ(back.size(), mono.size());
            // Eight bits keep only the top byte of each sample.
            const int tolerance = format == SampleFormat::UInt8 ? 256 : 1;
            for (std::size_t i = 0; i < mono.size(); ++i) {
                EXPECT_NEAR(back[i], mono[i], tolerance)
                    << "format " << static_cast<int>(format) << ", " << channels << " channels";
            }
        }
    }
}

TEST(DeviceAudioTest, ChannelsAreAveragedAndAPartialFrameWaits) {
    const DeviceFormat stereo{16000, 2, SampleFormat::Int16};
    const std::int16_t samples[] = {1000, 3000, -200, 200, 7};  // the 7 starts a third frame
    const auto bytes = std::span(reinterpret_cast<const char*>(samples), sizeof samples);
    // Ten bytes hold two whole 4-byte frames: (1000 + 3000) / 2 = 2000 and (-200 + 200) / 2 = 0.
    // The last two bytes give no sample.
    EXPECT_EQ(DecodeToMono(bytes, stereo), (std::vector<std::int16_t>{2000, 0}));
}

TEST(DeviceAudioTest, ResamplingDoesNotDependOnHowTheSoundIsCut) {
    for (const auto& [from, to] : {std::pair{44100, 16000}, std::pair{48000, 16000},
                                   std::pair{16000, 48000}, std::pair{22050, 16000}}) {
        const auto tone = Tone(from, 440, static_cast<std::size_t>(from));  // one second
        std::vector<std::int16_t> whole;
        Resampler(from, to).Process(tone, whole);
        std::vector<std::int16_t> pieces;
        // One resampler takes all the pieces, so it has to carry its position and leftover input
        // from call to call.
        Resampler cut(from, to);
        // `at` moves by the piece just used before `step` changes. The sizes run 1, 14, 27, 40 and
        // so on, wrapping after 105 to 21, so the cuts fall at uneven places; the last piece is
        // clipped to what is left.
        for (std::size_t at = 0, step = 1; at < tone.size(); at += step, step = step % 97 + 13) {
            cut.Process(std::span(tone).subspan(at, std::min(step, tone.size() - at)), pieces);
        }
        // Exact equality: even a rounding difference at a cut would fail.
        EXPECT_EQ(pieces, whole) << from << " -> " << to;
        EXPECT_NEAR(static_cast<double>(whole.size()), to, 4) << from << " -> " << to;
        EXPECT_NEAR(Frequency(whole, to), 440, 3) << from << " -> " << to;
        // The first 100 samples are skipped so that the resampler's start does not count towards
        // the peak.
        EXPECT_NEAR(Peak(std::span(whole).subspan(100)), 0.5, 0.03) << from << " -> " << to;
    }
}

TEST(DeviceAudioTest, CapturedBytesBecomeWholeVoiceFramesOfTheSameSound) {
    struct Case {
        DeviceFormat Format;
        std::size_t Chunk;  // bytes per delivery, cutting samples and frames anywhere
    };
    // 640 bytes are exactly 20 ms at 16 kHz. 1001 bytes are 125 stereo float frames and one byte
    // over, 333 bytes end in the middle of a 16-bit sample, and 7 bytes are less than a
    // millisecond, so many deliveries make one frame.
    const Case cases[] = {
        {{16000, 1, SampleFormat::Int16}, 640},
        {{48000, 2, SampleFormat::Float}, 1001},
        {{44100, 1, SampleFormat::Int16}, 333},
        {{8000, 1, SampleFormat::UInt8}, 7},
    };
    for (const auto& c : cases) {
        const auto tone = Tone(c.Format.Rate, 440, static_cast<std::size_t>(c.Format.Rate));
        const auto bytes = DeviceBytes(tone, c.Format);
        CaptureFramer framer(c.Format);
        std::vector<std::int16_t> captured;
        std::size_t frames = 0;
        for (std::size_t at = 0; at < bytes.size(); at += c.Chunk) {
            framer.Push(std::span(bytes).subspan(at, std::min(c.Chunk, bytes.size() - at)),
                        [&](std::span<const std::int16_t> frame) {
                            // Inside the lambda a failed ASSERT leaves just the lambda; the loop
                            // carries on.
                            ASSERT_EQ(frame.size(), static_cast<std::size_t>(FrameSamples));
                            captured.insert(captured.end(), frame.begin(), frame.end());
                            ++frames;
                        });
        }
        const std::string what = std::to_string(c.Format.Rate) + " Hz";
        EXPECT_GE(frames, 49u) << what;  // a second, less what the resampler still holds
        EXPECT_LE(frames, 50u) << what;
        EXPECT_NEAR(Frequency(captured, SampleRate), 440, 3) << what;
        EXPECT_NEAR(Peak(std::span(captured).subspan(100)), 0.5, 0.03) << what;
        if (c.Format.Rate == SampleRate) {
            // Compares as many samples as were captured, so the tone must be at least that long:
            // 50 frames of 20 ms are its full second.
            EXPECT_TRUE(std::equal(captured.begin(), captured.end(), tone.begin()))
                << "at the voice rate the samples pass unchanged";
        }
    }
    EXPECT_THROW(CaptureFramer(DeviceFormat{0, 1, SampleFormat::Int16}), std::invalid_argument);
}

// The card reads `ms` of mono 16-bit sound at `rate`.
std::vector<std::int16_t> ReadMs(PlaybackMixer& mixer, int ms) {
    const auto& format = mixer.Format();
    // For example, 20 ms at 48 kHz are 960 frames.
    std::vector<char> bytes(static_cast<std::size_t>(format.Rate * ms / 1000) *
                            format.BytesPerFrame());
    // The mixer must fill the whole buffer even when nobody speaks, padding with silence.
    EXPECT_EQ(mixer.Read(bytes), bytes.size());
    return DecodeToMono(bytes, format);
}

TEST(DeviceAudioTest, SpeakersAtOnceAreSummedAfterTheLeadAndSilenceFillsTheRest) {
    PlaybackMixer mixer({SampleRate, 1, SampleFormat::Int16}, /*leadMs=*/20, /*maxAheadMs=*/120);
    EXPECT_EQ(ReadMs(mixer, 20), std::vector<std::int16_t>(FrameSamples, 0)) << "nobody speaks";
    mixer.Add("ROOM01/alice", std::vector<std::int16_t>(FrameSamples, 1000));
    mixer.Add("ROOM01/bob", std::vector<std::int16_t>(FrameSamples, 30000));
    // Queued behind Bob's first frame, not mixed into it: frames of one speaker play one after
    // another, and different speakers are summed.
    mixer.Add("ROOM01/bob", std::vector<std::int16_t>(FrameSamples, -500));
    EXPECT_EQ(ReadMs(mixer, 20), std::vector<std::int16_t>(FrameSamples, 0)) << "the lead";
    // 1000 from Alice and 30000 from Bob. Alice has nothing more, so the next read is Bob's -500
    // alone.
    EXPECT_EQ(ReadMs(mixer, 20), std::vector<std::int16_t>(FrameSamples, 31000));
    EXPECT_EQ(ReadMs(mixer, 20), std::vector<std::int16_t>(FrameSamples, -500));
    EXPECT_EQ(ReadMs(mixer, 20), std::vector<std::int16_t>(FrameSamples, 0));

    // Two loud speakers clip rather than wrap round.
    mixer.Add("ROOM01/alice", std::vector<std::int16_t>(FrameSamples, 30000));
    mixer.Add("ROOM01/bob", std::vector<std::int16_t>(FrameSamples, 30000));
    // Both speakers had run dry, so the 20 ms lead applies again and this first read is passed
    // over.
    ReadMs(mixer, 20);
    // 30000 + 30000 = 60000, held at the 16-bit maximum.
    EXPECT_EQ(ReadMs(mixer, 20), std::vector<std::int16_t>(FrameSamples, 32767));
    EXPECT_EQ(mixer.Dropped(), 0u);
}

TEST(DeviceAudioTest, ASpeakerTooFarAheadOfTheCardLosesFramesInsteadOfAddingDelay) {
    PlaybackMixer mixer({48000, 2, SampleFormat::Float}, /*leadMs=*/20, /*maxAheadMs=*/100);
    const std::vector<std::int16_t> frame(FrameSamples, 1000);
    for (int i = 0; i < 10; ++i) {  // 200 ms while the card reads nothing
        mixer.Add("ROOM01/alice", frame);
    }
    // Four frames of 20 ms are kept, so six of the ten are dropped.
    EXPECT_EQ(mixer.Dropped(), 6u) << "20 ms lead and 80 ms of sound fit in 100 ms";
    const auto heard = ReadMs(mixer, 200);
    const auto voiced = std::count_if(heard.begin(), heard.end(), [](auto s) { return s != 0; });
    // 3840 samples, give or take one millisecond; the lead before them and the rest of the 200 ms
    // are silent.
    EXPECT_NEAR(static_cast<double>(voiced), 48000 * 0.08, 48) << "four frames at 48 kHz";
    // A card that reads an odd number of bytes gets whole frames only.
    std::vector<char> odd(8 * 3 + 5);
    // A stereo float frame is 8 bytes, so 29 bytes have room for three frames and the last 5 are
    // not counted as filled.
    EXPECT_EQ(mixer.Read(odd), 8u * 3);
}

}  // namespace
}  // namespace valskarn::voice
