/*
 * Runs registered callbacks again on one dedicated thread whenever a name they watch is reported
 * changed. Changed records the name and wakes the thread; Run takes the whole batch and calls each
 * watch's Rejudge with the mutex released. The counters told_ and done_ let Settle wait for a
 * batch, and running_ lets Unwatch wait out a callback.
 */
#include "server/ListenerReview.hpp"

#include <vector>

namespace valskarn::server {

ListenerReview::ListenerReview() : thread_([this] { Run(); }) {}

ListenerReview::~ListenerReview() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

ListenerReview::WatchId ListenerReview::Watch(const std::string& dependency, Rejudge rejudge) {
    MutexLock lock(mutex_);
    const auto id = nextWatch_++;
    watches_.emplace(dependency, std::make_pair(id, std::move(rejudge)));
    dependencyOf_.emplace(id, dependency);
    return id;
}

void ListenerReview::Unwatch(WatchId id) {
    MutexLock lock(mutex_);
    const auto found = dependencyOf_.find(id);
    if (found == dependencyOf_.end()) {
        return;
    }
    auto [first, last] = watches_.equal_range(found->second);
    for (auto it = first; it != last; ++it) {
        if (it->second.first == id) {
            watches_.erase(it);
            break;
        }
    }
    dependencyOf_.erase(found);
    // A Rejudge that ends its own watch would wait here for itself to finish, so the review thread
    // skips the wait.
    if (std::this_thread::get_id() == reviewer_) {
        return;
    }
    reviewed_.wait(lock.Native(), [&]() REQUIRES(mutex_) { return running_ != id; });
}

void ListenerReview::Changed(const std::string& dependency) {
    {
        MutexLock lock(mutex_);
        changed_.insert(dependency);
        ++told_;
    }
    wake_.notify_one();
}

void ListenerReview::Settle() {
    MutexLock lock(mutex_);
    const auto until = told_;
    reviewed_.wait(lock.Native(), [&]() REQUIRES(mutex_) { return done_ >= until || stopping_; });
}

void ListenerReview::Run() {
    {
        MutexLock lock(mutex_);
        reviewer_ = std::this_thread::get_id();
    }
    MutexLock lock(mutex_);
    while (true) {
        wake_.wait(lock.Native(),
                   [&]() REQUIRES(mutex_) { return stopping_ || !changed_.empty(); });
        if (stopping_) {
            // Pending changes are dropped at shutdown; this lets go of whoever waits in Settle.
            done_ = told_;
            reviewed_.notify_all();
            return;
        }
        // Changes told while this batch runs land in the emptied set: with told_ at 5 here and 6
        // by the end, done_ becomes 5, and a Settle waiting for 6 stays for another round.
        const auto covered = told_;
        std::set<std::string> changed;
        changed.swap(changed_);
        for (const auto& dependency : changed) {
            // The ids first: a Rejudge may end watches of the same dependency.
            std::vector<WatchId> ids;
            auto [first, last] = watches_.equal_range(dependency);
            for (auto it = first; it != last; ++it) {
                ids.push_back(it->second.first);
            }
            for (const auto id : ids) {
                if (!dependencyOf_.contains(id)) {
                    continue;
                }
                // Looked up afresh, since the map may have changed while the mutex was released,
                // and copied, so that the callback outlives its own watch being erased while it
                // runs.
                Rejudge rejudge;
                auto [from, to] = watches_.equal_range(dependency);
                for (auto it = from; it != to; ++it) {
                    if (it->second.first == id) {
                        rejudge = it->second.second;
                    }
                }
                running_ = id;
                lock.Unlock();
                rejudge();
                lock.Lock();
                running_ = 0;
                reviewed_.notify_all();
            }
        }
        done_ = covered;
        reviewed_.notify_all();
    }
}

}  // namespace valskarn::server
