/*
 * Sets how long each event is held and plays queued moments one at a time. MomentFor gives a full
 * and a least time; Push, Advance and Dismiss all change moments through StartNext, which zeroes
 * the clock, so time past a moment's end is not carried into the next.
 */
#include "table/Moments.hpp"

#include <utility>

namespace valskarn::table {

Moment MomentFor(const story::Event& event, std::int32_t players) {
    Moment moment;
    moment.Event = event;
    switch (event.Kind) {
        case story::EventKind::TeamVote: {
            // With votes and 5 players the reveal takes 0.15 * 5 = 0.75 s, giving 2.75 s in full
            // and 1.65 s at the least.
            const double reveal = event.Votes.empty() ? 0.0 : RevealStep * players;
            moment.Full = reveal + 2.0;
            moment.Least = reveal + 0.9;
            break;
        }
        case story::EventKind::Battle:
            moment.Full = 2.6;
            moment.Least = 1.4;
            break;
        case story::EventKind::Hunt:
            moment.Full = 2.8;
            moment.Least = 1.4;
            break;
        case story::EventKind::Ending:
            moment.Full = 3.0;
            moment.Least = 2.0;
            break;
    }
    // What ends the game is read whole, whoever waits.
    if (event.Decisive) {
        // A decisive battle gets 2.6 + 0.8 = 3.4 s for both times, so neither a waiting moment nor
        // a due decision shortens it.
        moment.Full += 0.8;
        moment.Least = moment.Full;
    }
    return moment;
}

Moment RoleCardMoment() {
    Moment moment;
    moment.What = Moment::Kind::RoleCard;
    moment.Full = 7.0;
    moment.Least = 3.5;
    return moment;
}

void MomentQueue::Push(Moment moment) {
    waiting_.push_back(std::move(moment));
    if (!current_) {
        StartNext();
    }
}

void MomentQueue::Advance(double seconds, bool decisionDue) {
    if (!current_) {
        StartNext();
        return;
    }
    shown_ += seconds;
    const bool hurried = !waiting_.empty() || decisionDue;
    if (shown_ >= current_->Full || (hurried && shown_ >= current_->Least)) {
        StartNext();
    }
}

void MomentQueue::Dismiss() {
    if (current_) {
        StartNext();
    }
}

void MomentQueue::Clear() {
    current_.reset();
    waiting_.clear();
    shown_ = 0;
}

void MomentQueue::StartNext() {
    current_.reset();
    shown_ = 0;
    if (!waiting_.empty()) {
        current_ = std::move(waiting_.front());
        waiting_.pop_front();
    }
}

}  // namespace valskarn::table
