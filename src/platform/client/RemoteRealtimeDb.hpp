#pragma once
// RealtimeDb over a protocol connection of its own: going offline ends exactly this
// connection, so the server runs its on-disconnect removals.

#include <memory>
#include <set>
#include <vector>

#include "core/ActionQueue.hpp"
#include "core/Mutex.hpp"
#include "platform/RealtimeDb.hpp"
#include "platform/client/Connection.hpp"

namespace valskarn::platform::client {

class ListenerGate;

class RemoteRealtimeDb : public RealtimeDb {
public:
    RemoteRealtimeDb(std::shared_ptr<Connection> connection, ActionQueue& mainThread,
                     int maxTransactionAttempts);

    void GoOffline() override;
    void GoOnline() override;

    Task<void> Set(const std::string& path, Value value) override;
    Task<void> Update(const std::string& path, Object children) override;
    Task<void> Remove(const std::string& path) override;
    std::string NewPushKey() override;
    Task<void> OnDisconnectRemove(const std::string& path) override;
    Task<DataSnapshot> Get(const std::string& path) override;
    void KeepSynced(const std::string& path, bool keep) override;
    Task<DataSnapshot> Transaction(const std::string& path, TransactionHandler handler) override;
    ListenerRegistration ListenValue(const std::string& path, ValueHandler handler) override;
    ListenerRegistration ListenChildAdded(const std::string& path, std::int32_t limitToLast,
                                          ChildAddedHandler handler) override;

    // Call once, after the object is owned by a shared_ptr.
    void Start();

private:
    struct ConnectedListener {
        std::shared_ptr<ListenerGate> Gate;
        ValueHandler Handler;
    };

    static Task<DataSnapshot> RunTransaction(std::shared_ptr<RemoteRealtimeDb> self,
                                             std::string path, TransactionHandler handler);
    ListenerRegistration ListenConnected(ValueHandler handler);
    void OnConnectedChanged(bool connected);
    // One of the tree's write messages; a write of the local ".info" path fails.
    template <class Message>
    Task<void> Write(const Message& message);

    std::shared_ptr<Connection> connection_;
    ActionQueue& mainThread_;
    int maxTransactionAttempts_;

    Mutex mutex_;
    std::int64_t lastPushMicros_ GUARDED_BY(mutex_) = 0;
    std::set<std::string> keptSynced_ GUARDED_BY(mutex_);
    std::vector<std::pair<std::uint64_t, ConnectedListener>> connectedListeners_ GUARDED_BY(mutex_);
    std::uint64_t nextConnectedListener_ GUARDED_BY(mutex_) = 1;
};

// Keys that sort by creation time, microseconds of the server's clock first.
std::string MakePushKey(std::int64_t micros);

}  // namespace valskarn::platform::client
