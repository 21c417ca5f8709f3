#pragma once
// The owner role moves on: when a room's owner leaves, or stays offline past the room's grace
// period, the next present person by seat order becomes the owner. Every node may decide it;
// each commits against the version it read, so when two decide at once one commit wins and the
// other, deciding again, finds the new owner present and changes nothing.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Mutex.hpp"
#include "model/Room.hpp"
#include "server/Paths.hpp"

namespace valskarn::server {

class Backend;

struct HandoverOptions {
    // How often the rooms are looked over; a leave is acted on at once.
    std::chrono::milliseconds SweepEvery{1000};
    // Told of each handover this node committed, for the log.
    std::function<void(const std::string& roomId, const std::string& from, const std::string& to)>
        OnHandover;
};

// Who takes the role from `room`'s owner, given the room's presence record: the first present
// person in the seats after the owner's, going round; none while the owner is present, or when
// no other person is. Bots never own a room: they cannot start a game.
std::optional<model::Player> NextOwner(const model::Room& room, const Value& presence);

class OwnerHandover {
public:
    OwnerHandover(Backend& backend, HandoverOptions options);
    // Stops the thread, if started, and stops listening for leaves.
    ~OwnerHandover();
    OwnerHandover(const OwnerHandover&) = delete;
    OwnerHandover& operator=(const OwnerHandover&) = delete;

    void Start();
    // One look over the rooms at the backend's time: the rooms whose owner this node changed.
    std::vector<std::string> Sweep();

private:
    struct Absence {
        std::string OwnerId;
        std::chrono::system_clock::time_point Since;
    };

    // Hands `roomId` over if its owner, `ownerId`, is still its owner and still absent.
    bool HandOver(const std::string& roomId, const std::string& ownerId);
    // An owner removed their own presence: they left, and no grace is owed.
    void NoteLeave(const std::string& path, const std::string& userId);

    Backend& backend_;
    HandoverOptions options_;
    Mutex mutex_;
    std::map<std::string, Absence> absent_ GUARDED_BY(mutex_);
    // (room, user) of presences removed by their own player, with when: told before the removal
    // is durable, so a sweep may still see the player present; kept a while for the next one.
    std::map<std::pair<std::string, std::string>, std::chrono::system_clock::time_point> left_
        GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool woken_ GUARDED_BY(mutex_) = false;
    std::condition_variable wake_;
    std::thread sweeper_;
};

}  // namespace valskarn::server
