#pragma once
// Orders one speaker's frames for playback at a steady 20 ms pace. Playback starts once
// `startDepth` frames are in hand (40 ms by default) and never lets more than `maxDepth`
// (60 ms) wait: older ones are dropped to catch up. A frame missing between others is played
// as a loss for the decoder to conceal; frames older than what was played are dropped.

#include <cstdint>
#include <map>
#include <vector>

namespace valskarn::voice {

class JitterBuffer {
public:
    enum class Kind { Idle, Frame, Lost };
    struct Out {
        Kind What = Kind::Idle;
        std::vector<std::uint8_t> Opus;
    };

    explicit JitterBuffer(int startDepth = 2, int maxDepth = 3);

    void Push(std::uint32_t sequence, std::vector<std::uint8_t> opus);
    // One playback step: the next frame, a loss to conceal, or nothing to play.
    Out Pop();
    std::size_t Depth() const { return frames_.size(); }
    // In a talk spurt: Pop has started playing and paces it.
    bool Playing() const { return playing_; }
    std::uint64_t Dropped() const { return dropped_; }

private:
    std::size_t startDepth_;
    std::size_t maxDepth_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> frames_;
    bool playing_ = false;
    std::uint32_t next_ = 0;
    int idleSteps_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace valskarn::voice
