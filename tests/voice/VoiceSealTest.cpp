#include <gtest/gtest.h>

#include <vector>

#include "protocol/voice/VoiceSeal.hpp"

namespace valskarn::protocol::voice {
namespace {

TEST(ReplayWindowTest, TakesEachCounterOnceAndNothingOlderThanTheWindow) {
    ReplayWindow window;
    const std::vector<std::pair<std::uint64_t, bool>> steps{
        {0, false},                                       // never sent
        {1, true},  {1, false},  {3, true},   {2, true},  // overtaken on the way, still taken
        {2, false}, {100, true}, {36, false},             // 64 behind the newest: too old
        {37, true}, {37, false}, {99, true},  {1000, true}, {999, true}, {100, false},
    };
    for (const auto& [counter, taken] : steps) {
        EXPECT_EQ(window.Accept(counter), taken) << counter;
    }
}

TEST(VoiceSealTest, OnlyTheSameKeyDirectionAndHeaderOpenASealedDatagram) {
    SessionKey key{};
    key.fill(7);
    Sealer sealer(key);
    Opener opener(key);
    const std::vector<std::uint8_t> body{1, 2, 3, 4, 5, 6};
    const Header up{PacketType::AudioUp, 42, 9};
    const auto sealed = sealer.Seal(up, body);
    ASSERT_EQ(sealed.size(), SealOverheadBytes + body.size());
    std::vector<std::uint8_t> opened(sealed.size());
    const auto header = DecodeHeader(sealed);
    ASSERT_TRUE(header);
    const auto size = opener.Open(*header, sealed, opened);
    ASSERT_TRUE(size);
    opened.resize(*size);
    EXPECT_EQ(opened, body);

    // The same counter the other way round is another nonce: a datagram turned back at its
    // sender does not open there.
    auto turned = *header;
    turned.Type = PacketType::AudioDown;
    EXPECT_FALSE(opener.Open(turned, sealed, opened));
    SessionKey otherKey = key;
    otherKey[15] ^= 1;
    Opener other(otherKey);
    EXPECT_FALSE(other.Open(*header, sealed, opened));
}

}  // namespace
}  // namespace valskarn::protocol::voice
