#pragma once
// The hosted services in one object: documents, the realtime tree, accounts and the callable
// functions over one storage. Transports create a Session per client connection; the backend
// itself knows nothing of frames or sockets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Mutex.hpp"
#include "server/Accounts.hpp"
#include "server/Documents.hpp"
#include "server/GameFunctions.hpp"
#include "server/ListenerReview.hpp"
#include "server/Storage.hpp"
#include "server/Tree.hpp"
#include "server/etcd/EtcdStorage.hpp"
#include "server/net/Metrics.hpp"
#include "server/push/PushHub.hpp"
#include "server/rules/OperatorCredentials.hpp"
#include "server/rules/PeerBudgets.hpp"
#include "server/rules/WriteBudget.hpp"

namespace valskarn::server {

struct BackendOptions {
    // The SQLite database file; empty keeps everything in memory only.
    std::string DatabaseFile;
    // Set: the documents, the tree, the accounts, the server key and the push service's state
    // live in etcd, shared with every node on the same cluster and prefix.
    std::optional<etcd::EtcdStoreOptions> Etcd;
    // The server key file; empty puts it beside the database ("<database>.key"), or keeps a
    // fresh key in memory when there is no database.
    std::string KeyFile;
    // A room of ten players in its fifth round takes under 8 KiB, and its game's record up to
    // 16 KiB more when every round turns teams down; a chat message under 1 KiB.
    std::size_t MaxDocumentBytes = 48 << 10;
    std::size_t MaxTreeValueBytes = 16 << 10;
    std::size_t MaxFrameBytes = 8 << 20;
    // The operators' credentials, one per line; empty lets no connection act as operator.
    std::string OperatorsFile;
    // How long an id from generateRoomId waits for its room to be created.
    std::chrono::seconds IssuedRoomIdLifetime{300};
    // How fast one signed-in user may write, over all their connections.
    rules::WriteBudgetLimits WriteBudget;
    // The newest public chat messages kept; an older one goes when a new one comes, so that the
    // channel (and every listener's first value of it) stays bounded.
    std::size_t PublicChatKeep = 200;
    // How far a chat message's push key may lie behind the server's time, and ahead of it: a
    // key ahead sorts after every honest message to come, so only clock skew is allowed.
    std::chrono::seconds ChatKeyClockSkew{300};
    std::chrono::seconds ChatKeyAhead{5};
    // What one connection, and one network address, may spend whoever signs in on it.
    rules::PeerBudgetLimits PeerBudgets;
    // Open public rooms (not in a game) one player may own at once: the public list shows the
    // newest, and one player's many would push everyone else's out of it.
    int MaxOpenPublicRooms = 2;
    // The push service; on SQLite its store sits beside the database ("<name>-push<ext>").
    push::PushOptions Push;
    // The server's clock: it stamps the times the game orders by and ages issued ids.
    WallClock Now = [] { return std::chrono::system_clock::now(); };
};

// Who a delivery goes to.
struct Recipient {
    ConnectionId Connection = 0;
    std::string UserId;  // empty before sign-in
};

// Turns a stored document version into what one recipient may see. Every document snapshot
// sent to a client passes through here.
class DocumentView {
public:
    virtual ~DocumentView() = default;
    virtual Object ViewFor(const Recipient& recipient, const DocumentState& stored) const = 0;
    // A name for the view `recipient` gets of `stored`: recipients given equal names get equal
    // views, so that their listeners share one encoding, made once. None: the views are compared.
    virtual std::optional<std::string> ViewKey(const Recipient& recipient,
                                               const DocumentState& stored) const {
        (void)recipient;
        (void)stored;
        return std::nullopt;
    }
    // The document to store after `writer` wrote `written` over `shown` (its ViewFor of
    // `stored`): hidden values it did not change are put back. Throws a ServiceError to refuse.
    virtual Object MergeWrite(const Recipient& writer, const DocumentState& stored,
                              const Object& shown, Object written) const {
        (void)writer;
        (void)stored;
        (void)shown;
        return written;
    }
};

class Backend {
public:
    explicit Backend(BackendOptions options = {});
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    static std::shared_ptr<Backend> InMemory() { return std::make_shared<Backend>(); }

    const BackendOptions& Options() const { return options_; }
    DocumentTable& Documents() { return *documents_; }
    RealtimeTree& Tree() { return *tree_; }
    Accounts& Auth() { return *accounts_; }
    GameFunctions& Functions() { return *functions_; }
    const rules::OperatorCredentials& Operators() const { return operators_; }
    rules::WriteBudget& Budget() { return *budget_; }
    rules::PeerBudgets& Peers() { return *peers_; }
    push::PushHub& Push() { return *push_; }
    net::ServerMetrics& Metrics() { return metrics_; }
    // A secret for `purpose` (HMAC-SHA256 of it under the server key): the same on every node
    // sharing the server key, so what one node signs with it every node can check.
    std::vector<unsigned char> DeriveKey(std::string_view purpose) const;

    // Waits until this node has every commit other nodes made before the call. False when
    // it could not tell, or the store has no other nodes: judging again would change nothing.
    bool CatchUp() { return storage_->CatchUp(); }
    // A consistent copy of the store in `file` on this machine, made while play goes on.
    void Backup(const std::string& file) { storage_->Backup(file); }

    ConnectionId OpenConnection();
    // Runs the connection's on-disconnect removals.
    void CloseConnection(ConnectionId connection);

    // The per-recipient views are always on; a null view sends every document whole, which
    // only tests and benchmarks ask for.
    void SetDocumentView(std::shared_ptr<const DocumentView> view);
    Object ViewFor(const Recipient& recipient, const DocumentState& stored) const;
    std::optional<std::string> ViewKey(const Recipient& recipient,
                                       const DocumentState& stored) const;
    Object MergeWrite(const Recipient& writer, const DocumentState& stored, const Object& shown,
                      Object written) const;

    // Judges a request before it runs: the read rules, and nothing but signing in before a
    // connection has signed in. Throws a ServiceError to refuse.
    using RequestCheck =
        std::function<void(const Writer& caller, const std::string& op, const Object& args)>;
    void SetRequestCheck(RequestCheck check);
    void AdmitRequest(const Writer& caller, const std::string& op, const Object& args) const;

    // What a listener's read depends on besides the caller ("room/<id>" for a room's presence or
    // chat): the listener is judged again by the request check whenever that changes. None when
    // the read depends on nothing that changes.
    using ReadDependency =
        std::function<std::optional<std::string>(const std::string& op, const Object& args)>;
    void SetReadDependency(ReadDependency dependency);
    std::optional<std::string> ReadDependencyOf(const std::string& op, const Object& args) const;
    // Whatever changes what a listener may read tells its name here: the read rules tell
    // "room/<id>" for every version of a room document, committed or replicated (a deletion
    // too), and anything else that changes a room's players must do the same.
    ListenerReview& Reviews() { return *reviews_; }

private:
    std::shared_ptr<const DocumentView> CurrentView() const;

    BackendOptions options_;
    net::ServerMetrics metrics_;
    std::unique_ptr<Storage> storage_;
    std::vector<unsigned char> serverKey_;  // secret: never logged
    std::unique_ptr<DocumentTable> documents_;
    std::unique_ptr<RealtimeTree> tree_;
    std::unique_ptr<Accounts> accounts_;
    std::unique_ptr<GameFunctions> functions_;
    rules::OperatorCredentials operators_;
    std::unique_ptr<rules::WriteBudget> budget_;
    std::unique_ptr<rules::PeerBudgets> peers_;
    std::unique_ptr<push::PushHub> push_;
    std::atomic<ConnectionId> nextConnection_{1};
    mutable Mutex viewMutex_;
    std::shared_ptr<const DocumentView> view_ GUARDED_BY(viewMutex_);
    RequestCheck requestCheck_ GUARDED_BY(viewMutex_);
    ReadDependency readDependency_ GUARDED_BY(viewMutex_);
    // Last, so that it goes first: no review runs once the tables it reads are going.
    std::unique_ptr<ListenerReview> reviews_ = std::make_unique<ListenerReview>();
};

}  // namespace valskarn::server
