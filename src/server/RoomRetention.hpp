#pragma once
// Rooms do not outlive their use: a room whose game is over, or one nobody has been in for a
// while, goes with its chat and presence. A room's time counts from when this server last saw
// it change (or first saw it, after a start), so a restart only ever delays a removal.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/Mutex.hpp"

namespace valskarn::server {

class Backend;

struct RetentionOptions {
    // How long a room whose game was won stays unchanged before it goes; 0 keeps it.
    std::chrono::seconds Finished{std::chrono::hours(1)};
    // How long a room with nobody connected stays unchanged before it goes; 0 keeps it.
    std::chrono::seconds Abandoned{std::chrono::hours(24)};
    // How often the rooms are looked over.
    std::chrono::seconds SweepEvery{60};
};

struct RetentionSweep {
    std::vector<std::string> Finished;
    std::vector<std::string> Abandoned;
};

// Removes a room's document, presence record and chat channel at once. False when none of
// them was there. Throws a bad-request ServiceError for an id that is not a document id.
bool RemoveRoom(Backend& backend, const std::string& roomId);

class RoomRetention {
public:
    RoomRetention(Backend& backend, RetentionOptions options);
    // Stops the sweeping thread, if started.
    ~RoomRetention();
    RoomRetention(const RoomRetention&) = delete;
    RoomRetention& operator=(const RoomRetention&) = delete;

    // Sweeps every SweepEvery on a thread of its own, until destroyed.
    void Start();
    // One look over the rooms at the backend's time; what it removed, counted in the metrics.
    RetentionSweep Sweep();

private:
    struct Seen {
        std::int64_t Version = 0;
        std::chrono::system_clock::time_point Changed;
        // When someone was last connected to it.
        std::chrono::system_clock::time_point Occupied;
    };

    Backend& backend_;
    RetentionOptions options_;
    Mutex mutex_;
    std::map<std::string, Seen> seen_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::condition_variable wake_;
    std::thread sweeper_;
};

}  // namespace valskarn::server
