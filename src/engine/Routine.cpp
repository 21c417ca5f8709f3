/*
 * Runs coroutines piecewise across frames on behalf of their owners. Each co_await leaves a
 * RoutineWait in the coroutine's promise; Tick and EndOfFrame gather the ids whose wait is over
 * and pass them to Resume, which runs the routine to its next wait or its end. The map entry owns
 * the coroutine frame from Start until Erase destroys it. Code here holds ids across a resume,
 * because the routine may start or stop others while it runs.
 */
#include "engine/Routine.hpp"

#include <stdexcept>

namespace valskarn::engine {

// WaitSeconds(0.5) carries 500000 microseconds. WaitSeconds(0) still waits for the next frame, as
// IsDue ends no timed wait in the frame that began it.
detail::WaitAwaiter WaitSeconds(double seconds) {
    // The deadline is fixed when the scheduler sees the wait (it knows the time); carry the span.
    return {RoutineWait{RoutineWait::Kind::Until, ToMicros(seconds), {}}};
}
detail::WaitAwaiter NextFrame() {
    return {RoutineWait{RoutineWait::Kind::NextFrame, 0, {}}};
}
detail::WaitAwaiter WaitForEndOfFrame() {
    return {RoutineWait{RoutineWait::Kind::EndOfFrame, 0, {}}};
}
detail::WaitAwaiter WaitUntil(std::function<bool()> condition) {
    // Refused here because calling an empty function later, in IsDue, would throw out of the frame
    // loop.
    if (!condition) {
        throw std::invalid_argument("WaitUntil needs a condition");
    }
    return {RoutineWait{RoutineWait::Kind::Condition, 0, std::move(condition)}};
}

RoutineScheduler::~RoutineScheduler() {
    StopEverything();
}

RoutineScheduler::Id RoutineScheduler::Start(Owner owner, Routine routine) {
    // Release empties `routine`, so its destructor no longer destroys the frame.
    Routine::Handle handle = routine.Release();
    if (!handle) {
        throw std::invalid_argument("Start needs a routine");
    }
    Id id = nextId_++;
    // The entry must exist before Resume, which finds the routine by id.
    routines_.emplace(id, Entry{owner, handle, frame_, false});
    Resume(id);
    return id;
}

void RoutineScheduler::Stop(Id id) {
    auto found = routines_.find(id);
    if (found == routines_.end()) {
        return;
    }
    // Destroying a coroutine while it executes is undefined behaviour, so the request is just
    // noted and Resume erases the entry afterwards. Ids start at 1, so a running_ of 0 matches
    // none.
    if (id == running_) {
        // A routine that stops itself ends at its next wait.
        found->second.stopRequested = true;
        return;
    }
    Erase(id);
}

void RoutineScheduler::StopAll(Owner owner) {
    // Ids are copied first because Stop may erase from the map, which would invalidate the loop's
    // iterator.
    std::vector<Id> ids;
    for (const auto& [id, entry] : routines_) {
        if (entry.owner == owner) {
            ids.push_back(id);
        }
    }
    for (Id id : ids) {
        Stop(id);
    }
}

void RoutineScheduler::StopEverything() {
    std::vector<Id> ids;
    for (const auto& [id, entry] : routines_) {
        ids.push_back(id);
    }
    for (Id id : ids) {
        Stop(id);
    }
}

bool RoutineScheduler::IsRunning(Id id) const {
    auto found = routines_.find(id);
    return found != routines_.end() && !found->second.stopRequested;
}

std::size_t RoutineScheduler::CountOf(Owner owner) const {
    std::size_t count = 0;
    for (const auto& [id, entry] : routines_) {
        if (entry.owner == owner && !entry.stopRequested) {
            ++count;
        }
    }
    return count;
}

void RoutineScheduler::Erase(Id id) {
    auto found = routines_.find(id);
    if (found == routines_.end()) {
        return;
    }
    Routine::Handle handle = found->second.handle;
    // The entry goes before the frame is destroyed: destructors of the routine's locals run in
    // destroy() and may call the scheduler, which then no longer finds this id.
    routines_.erase(found);
    handle.destroy();
}

void RoutineScheduler::Resume(Id id) {
    auto found = routines_.find(id);
    if (found == routines_.end()) {
        return;
    }
    Routine::Handle handle = found->second.handle;
    // Saved and restored because a routine may start another one, which nests a second Resume
    // inside this one.
    Id previous = std::exchange(running_, id);
    handle.resume();
    running_ = previous;

    found = routines_.find(id);
    if (found == routines_.end()) {
        return;
    }
    if (handle.done()) {
        // Copied out before Erase destroys the promise that holds it. The handler then runs with
        // the routine already gone from the map.
        std::exception_ptr error = handle.promise().error;
        Erase(id);
        if (error && onError_) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                onError_(std::string("A timed routine failed: ") + e.what());
            } catch (...) {
                onError_("A timed routine failed with an unknown error");
            }
        }
        return;
    }
    if (found->second.stopRequested) {
        Erase(id);
        return;
    }
    RoutineWait& wait = handle.promise().wait;
    if (wait.kind == RoutineWait::Kind::Until) {
        // With now_ at 2000000, a span of 500000 becomes the deadline 2500000.
        wait.until += now_;  // the awaiter carried the span; make it a deadline
    }
    found->second.waitSetInFrame = frame_;
}

bool RoutineScheduler::IsDue(const Entry& entry, std::uint64_t frame, Micros now,
                             bool endOfFrame) const {
    const RoutineWait& wait = entry.handle.promise().wait;
    // This pass has no frame check, so a wait for the end of the frame begun during the updates
    // ends in that same frame.
    if (endOfFrame) {
        return wait.kind == RoutineWait::Kind::EndOfFrame;
    }
    if (frame <= entry.waitSetInFrame) {
        return false;  // a wait never ends in the frame that began it
    }
    switch (wait.kind) {
        case RoutineWait::Kind::NextFrame:
            return true;
        case RoutineWait::Kind::Until:
            return now >= wait.until;
        case RoutineWait::Kind::Condition:
            return wait.condition();
        case RoutineWait::Kind::EndOfFrame:
            return false;
    }
    return false;
}

void RoutineScheduler::Tick(std::uint64_t frame, Micros now) {
    frame_ = frame;
    now_ = now;
    // The due list is complete before the first routine resumes, so conditions are tested before
    // any routine of this pass changes something, and routines started meanwhile are not in it.
    std::vector<Id> due;
    for (const auto& [id, entry] : routines_) {
        if (!entry.stopRequested && IsDue(entry, frame, now, false)) {
            due.push_back(id);
        }
    }
    for (Id id : due) {
        Resume(id);  // a routine may have stopped another one meanwhile: Resume skips it
    }
}

void RoutineScheduler::EndOfFrame(std::uint64_t frame) {
    frame_ = frame;
    // A routine that waits for the end of the frame again from here is not in this list and
    // resumes at the next frame's end.
    std::vector<Id> due;
    for (const auto& [id, entry] : routines_) {
        if (!entry.stopRequested && IsDue(entry, frame, now_, true)) {
            due.push_back(id);
        }
    }
    for (Id id : due) {
        Resume(id);
    }
}

}  // namespace valskarn::engine
