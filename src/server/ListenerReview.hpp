#pragma once
// Listeners are judged when they are registered, and again whenever what their read depends on
// changes: a room's players (join, leave, kick), or the room going away. A listener names what it
// depends on (a room id, say); whatever changes that calls Changed with the same name, and every
// listener watching it is judged again on the review's own thread, never under the lock of the
// change that woke it (a document commit, a tree write), since judging reads the rooms and ending
// a listener takes the tree's locks.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "core/Mutex.hpp"

namespace valskarn::server {

class ListenerReview {
public:
    using WatchId = std::uint64_t;
    // Judges one listener again; it ends the listener itself when its reader may no longer read.
    using Rejudge = std::function<void()>;

    ListenerReview();
    ~ListenerReview();
    ListenerReview(const ListenerReview&) = delete;
    ListenerReview& operator=(const ListenerReview&) = delete;

    WatchId Watch(const std::string& dependency, Rejudge rejudge);
    // Once it returns, the watch's Rejudge is not running and never runs again (from its own
    // Rejudge it returns at once).
    void Unwatch(WatchId id);
    // From any thread, under any lock: never waits for a review.
    void Changed(const std::string& dependency);
    // Waits until every change told before the call has been reviewed.
    void Settle();

private:
    void Run();

    Mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable reviewed_;
    std::multimap<std::string, std::pair<WatchId, Rejudge>> watches_ GUARDED_BY(mutex_);
    std::map<WatchId, std::string> dependencyOf_ GUARDED_BY(mutex_);
    std::set<std::string> changed_ GUARDED_BY(mutex_);
    WatchId nextWatch_ GUARDED_BY(mutex_) = 1;
    // The watch whose Rejudge runs now; 0 when none.
    WatchId running_ GUARDED_BY(mutex_) = 0;
    std::uint64_t told_ GUARDED_BY(mutex_) = 0;
    std::uint64_t done_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread::id reviewer_;
    // Last: it starts once everything it uses is made.
    std::thread thread_;
};

}  // namespace valskarn::server
