/*
 * Checks what the jitter buffer hands out for given arrivals, and that sound survives the voice
 * codec. The buffer's cases are tables: Play feeds one list of sequence numbers per step, pops
 * once, and the results are compared with the expected row. The codec test encodes and decodes a
 * generated tone frame by frame, then measures its size and level.
 */
#include <gtest/gtest.h>

#include "protocol/voice/VoiceWire.hpp"
#include "voice/audio/JitterBuffer.hpp"
#include "voice/audio/OpusCodec.hpp"

namespace valskarn::voice {
namespace {

namespace wire = protocol::voice;

using Kind = JitterBuffer::Kind;

// The sequence number is the one payload byte, so a popped frame shows which one it is. This works
// for 1 to 255.
std::vector<std::uint8_t> Payload(std::uint32_t seq) {
    return {static_cast<std::uint8_t>(seq)};
}

// Pushes `arrivals` (a sequence per step, 0 for nothing) and pops once per step.
std::vector<std::pair<Kind, int>> Play(const std::vector<std::vector<std::uint32_t>>& arrivals) {
    JitterBuffer buffer;  // starts at 2 frames, holds at most 3
    std::vector<std::pair<Kind, int>> out;
    for (const auto& step : arrivals) {
        for (auto seq : step) {
            buffer.Push(seq, Payload(seq));
        }
        const auto next = buffer.Pop();
        // Idle and Lost carry no payload and are recorded as 0.
        out.emplace_back(next.What, next.Opus.empty() ? 0 : next.Opus.front());
    }
    return out;
}

TEST(JitterBufferTest, PlaysInOrderConcealsGapsAndCatchesUp) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint32_t>> arrivals;
        std::vector<std::pair<Kind, int>> played;
    };
    // In the concealed case 3 is missing when its turn comes while 4 and 5 are waiting, so the
    // third pop is Lost and the fourth gives 4. In the burst six frames meet a limit of three, so
    // 1 to 3 go and play starts at 4. In the late case 3 plays as soon as it arrives: running
    // empty does not bring back the wait for two frames.
    const std::vector<Case> cases{
        {"waits for two frames, then keeps pace",
         {{1}, {2}, {3}, {4}},
         {{Kind::Idle, 0}, {Kind::Frame, 1}, {Kind::Frame, 2}, {Kind::Frame, 3}}},
        {"reorders", {{2, 1}, {4, 3}, {}}, {{Kind::Frame, 1}, {Kind::Frame, 2}, {Kind::Frame, 3}}},
        {"a frame lost between others is concealed",
         {{1, 2}, {4}, {5}, {}},
         {{Kind::Frame, 1}, {Kind::Frame, 2}, {Kind::Lost, 0}, {Kind::Frame, 4}}},
        {"a late frame is dropped",
         {{1, 2}, {}, {1}, {3}},
         {{Kind::Frame, 1}, {Kind::Frame, 2}, {Kind::Idle, 0}, {Kind::Frame, 3}}},
        {"a burst past 60 ms drops the oldest",
         {{1, 2, 3, 4, 5, 6}, {}, {}},
         {{Kind::Frame, 4}, {Kind::Frame, 5}, {Kind::Frame, 6}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Play(c.arrivals), c.played) << c.name;
    }
}

TEST(OpusCodecTest, AToneSurvivesEncodingAtTheVoiceBitrateAndLossIsConcealed) {
    VoiceEncoder encoder;
    VoiceDecoder decoder;
    std::size_t bytes = 0;
    PcmFrame last;
    for (int i = 0; i < 50; ++i) {
        const auto opus = encoder.Encode(ToneFrame(440, 0.5, i * FrameSamples));
        ASSERT_LE(opus.size(), wire::MaxOpusBytes);
        bytes += opus.size();
        last = decoder.Decode(opus);
    }
    // One second of speech-like sound at about 24 kbit/s.
    EXPECT_GT(bytes * 8, 12'000u);
    EXPECT_LT(bytes * 8, 40'000u);
    // The level counts decibels below full scale, so smaller is louder. A sine of amplitude 0.5
    // lies about 9 dB down.
    EXPECT_LT(LevelOf(last), 12) << "the tone decodes at about -9 dBov";
    // An empty packet stands for a lost one and must still yield a frame of full length.
    const auto concealed = decoder.Decode({});
    EXPECT_EQ(concealed.size(), static_cast<std::size_t>(FrameSamples));
    EXPECT_EQ(LevelOf(SilentFrame()), wire::SilentLevel);
    EXPECT_THROW(encoder.Encode(PcmFrame(100)), std::invalid_argument);
}

}  // namespace
}  // namespace valskarn::voice
