#pragma once
// DocumentStore over a protocol connection.

#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "core/ActionQueue.hpp"
#include "core/Mutex.hpp"
#include "platform/DocumentStore.hpp"
#include "platform/client/Connection.hpp"
#include "protocol/Messages.hpp"

namespace valskarn::platform::client {

// The newest snapshot the live listeners of one store hold, per document. A transaction reads
// from here instead of asking the server; the commit's version check catches one gone stale.
class HeldSnapshots {
public:
    void Hold(const std::string& key);
    // Keeps `snapshot` if it is newer than the one held for `key` (and `key` is held). Shared,
    // not copied: the listener's delivery holds the same document.
    void Offer(const std::string& key, std::shared_ptr<const DocumentSnapshot> snapshot);
    void Release(const std::string& key);
    std::optional<DocumentSnapshot> Newest(const std::string& key) const;

private:
    struct Held {
        int Listeners = 0;
        std::shared_ptr<const DocumentSnapshot> Newest;
    };
    mutable Mutex mutex_;
    std::map<std::string, Held> held_ GUARDED_BY(mutex_);
};

class RemoteDocumentStore : public DocumentStore {
public:
    RemoteDocumentStore(std::shared_ptr<Connection> connection, ActionQueue& mainThread,
                        int maxTransactionAttempts);

    Task<void> RunTransaction(std::function<Task<void>(Transaction&)> body) override;
    Task<DocumentSnapshot> Get(const DocumentReference& document) override;
    Task<void> Set(const DocumentReference& document, Object data) override;
    Task<void> Update(const DocumentReference& document, FieldUpdates updates) override;
    ListenerRegistration Listen(const DocumentReference& document, SnapshotHandler onSnapshot,
                                ErrorHandler onError) override;
    Task<std::vector<DocumentSnapshot>> RunQuery(const Query& query) override;

    Task<void> DisableNetworkAsync() override;
    Task<void> TerminateAsync() override;
    Task<void> ClearPersistenceAsync() override;

    Connection& Channel() { return *connection_; }

private:
    static Task<void> RunAttempts(std::shared_ptr<RemoteDocumentStore> self,
                                  std::function<Task<void>(Transaction&)> body);

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<HeldSnapshots> held_ = std::make_shared<HeldSnapshots>();
    ActionQueue& mainThread_;
    int maxTransactionAttempts_;
    std::atomic<bool> terminated_{false};
};

// Between the store's own forms and the protocol's.
protocol::FieldWrites ToFieldWrites(const FieldUpdates& updates);
DocumentSnapshot FromSnapshot(protocol::Snapshot snapshot);

}  // namespace valskarn::platform::client
