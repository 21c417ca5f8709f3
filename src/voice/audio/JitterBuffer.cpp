/*
 * Holds one speaker's encoded frames sorted by sequence number; Push files them and each Pop takes
 * one playback step. next_ is the number due, and it moves on for a played or lost frame but not
 * for an idle step, so a late frame can still play after the buffer ran empty. There is no lock,
 * so callers must serialise access.
 */
#include "voice/audio/JitterBuffer.hpp"

#include <algorithm>

namespace valskarn::voice {

JitterBuffer::JitterBuffer(int startDepth, int maxDepth)
    : startDepth_(static_cast<std::size_t>(std::max(1, startDepth))),
      maxDepth_(static_cast<std::size_t>(std::max(startDepth, maxDepth))) {}

void JitterBuffer::Push(std::uint32_t sequence, std::vector<std::uint8_t> opus) {
    if ((playing_ && sequence < next_) || frames_.contains(sequence)) {
        ++dropped_;
        return;
    }
    frames_.emplace(sequence, std::move(opus));
}

JitterBuffer::Out JitterBuffer::Pop() {
    if (!playing_) {
        if (frames_.size() < startDepth_) {
            return {};
        }
        playing_ = true;
        next_ = frames_.begin()->first;
    }
    if (frames_.size() > maxDepth_) {
        while (frames_.size() > maxDepth_) {
            frames_.erase(frames_.begin());
            ++dropped_;
        }
        next_ = frames_.begin()->first;
    }
    if (frames_.empty()) {
        // The talk spurt ended (or a long gap): start afresh with the next frames.
        if (++idleSteps_ > static_cast<int>(maxDepth_)) {
            playing_ = false;
        }
        return {};
    }
    idleSteps_ = 0;
    const auto first = frames_.begin()->first;
    // If 10 is due and 13 is first, 10 to 12 play as losses; if 14 is first, playback jumps there.
    if (first > next_ + maxDepth_ || first < next_) {
        next_ = first;
    }
    Out out;
    if (first == next_) {
        out.What = Kind::Frame;
        out.Opus = std::move(frames_.begin()->second);
        frames_.erase(frames_.begin());
    } else {
        out.What = Kind::Lost;
    }
    ++next_;
    return out;
}

}  // namespace valskarn::voice
