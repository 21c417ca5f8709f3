#pragma once
// DocumentStore over a protocol connection.

#include <atomic>
#include <memory>

#include "core/ActionQueue.hpp"
#include "platform/DocumentStore.hpp"
#include "platform/client/Connection.hpp"
#include "protocol/Messages.hpp"

namespace valskarn::platform::client {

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
    ActionQueue& mainThread_;
    int maxTransactionAttempts_;
    std::atomic<bool> terminated_{false};
};

// Between the store's own forms and the protocol's.
protocol::FieldWrites ToFieldWrites(const FieldUpdates& updates);
DocumentSnapshot FromSnapshot(protocol::Snapshot snapshot);

}  // namespace valskarn::platform::client
