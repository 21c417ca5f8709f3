#pragma once
// The queue of the table's moments: each event of the game is shown for a few seconds over the
// table, one after another, so that none is lost when events come faster than a person can read
// them (bots play in a blink). A moment yields early, after its least time, when another waits or
// the local player has a decision to make: the story never holds up the game for long.

#include <cstddef>
#include <deque>
#include <optional>

#include "table/Story.hpp"

namespace valskarn::table {

struct Moment {
    enum class Kind { Event, RoleCard };
    Kind What = Kind::Event;
    story::Event Event;
    double Full = 2.5;   // seconds shown when nothing waits
    double Least = 1.2;  // seconds shown at the least
};

// The times of a moment for `event` at a table of `players`. A team vote reveals its votes seat
// by seat, RevealStep apart, before it holds.
inline constexpr double RevealStep = 0.15;
Moment MomentFor(const story::Event& event, std::int32_t players);
Moment RoleCardMoment();

class MomentQueue {
public:
    void Push(Moment moment);
    // Moves the clock on by `seconds`; `decisionDue` when the local player has a move to make.
    void Advance(double seconds, bool decisionDue);
    // A tap on the moment: it ends now.
    void Dismiss();
    void Clear();

    const Moment* Current() const { return current_ ? &*current_ : nullptr; }
    // How long the current moment has been shown.
    double Shown() const { return shown_; }
    std::size_t Waiting() const { return waiting_.size(); }
    bool Idle() const { return !current_ && waiting_.empty(); }

private:
    void StartNext();

    std::optional<Moment> current_;
    std::deque<Moment> waiting_;
    double shown_ = 0;
};

}  // namespace valskarn::table
