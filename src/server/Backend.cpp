/*
 * Builds the hosted services over one store and joins them up. The constructor picks the store,
 * the key, the write budget and the push store from the options, loads what is stored, and only
 * then follows other nodes and installs the rules. After that AdmitRequest judges requests, and
 * documents pass through the current view on their way out (ViewFor) and when a client writes them
 * back (MergeWrite, through the lens given to the document table). The view, the request check and
 * the read dependency can be swapped while requests run: viewMutex_ guards them, and the code
 * behind them runs outside it.
 */
#include "server/Backend.hpp"

#include <filesystem>

#include "protocol/Tree.hpp"
#include "server/SecureRandom.hpp"
#include "server/Signature.hpp"
#ifdef VALSKARN_WITH_ETCD
#include "server/etcd/EtcdPushStore.hpp"
#include "server/etcd/EtcdWriteBudget.hpp"
#endif
#include "server/rules/InstallReadRules.hpp"
#include "server/rules/InstallWriteRules.hpp"
#include "server/views/RoomView.hpp"

namespace valskarn::server {

namespace {

// Times each sync for the metrics.
class TimedStorage : public Storage {
public:
    TimedStorage(std::unique_ptr<Storage> inner, net::ServerMetrics& metrics)
        : inner_(std::move(inner)), metrics_(metrics) {}
    StoredState Load() override { return inner_->Load(); }
    void Apply(const StorageBatch& batch) override { Commit(batch); }
    // Only a commit that returns is measured: when the inner store throws, the exception passes
    // the metrics by. Apply comes through here too.
    std::int64_t Commit(const StorageBatch& batch) override {
        const auto start = std::chrono::steady_clock::now();
        const auto version = inner_->Commit(batch);
        metrics_.StorageSynced(std::chrono::steady_clock::now() - start);
        return version;
    }
    // The time runs from the call to the completion, failed syncs included, and is noted before
    // done runs, so that the caller's own work is not counted. The completion refers to this
    // object, which therefore has to live until the inner store has finished its last one.
    void ApplyAsync(StorageBatch batch, Completion done) override {
        const auto start = std::chrono::steady_clock::now();
        inner_->ApplyAsync(std::move(batch),
                           [this, start, done = std::move(done)](std::exception_ptr error) {
                               metrics_.StorageSynced(std::chrono::steady_clock::now() - start);
                               done(error);
                           });
    }
    void Follow(ChangeFeed changes) override { inner_->Follow(std::move(changes)); }
    std::optional<std::vector<unsigned char>> SharedServerKey() override {
        return inner_->SharedServerKey();
    }
    SharedRoomIds* RoomIds() override { return inner_->RoomIds(); }
    bool Shared() const override { return inner_->Shared(); }
    bool CatchUp() override { return inner_->CatchUp(); }
    void Backup(const std::string& file) override { inner_->Backup(file); }

private:
    std::unique_ptr<Storage> inner_;
    net::ServerMetrics& metrics_;
};

// Etcd wins over a database file when both are set. A build without etcd throws on the option
// instead of falling back to a store that no other node shares.
std::unique_ptr<Storage> MakeInnerStorage(const BackendOptions& options) {
    if (options.Etcd) {
#ifdef VALSKARN_WITH_ETCD
        return etcd::MakeEtcdStorage(*options.Etcd);
#else
        throw std::runtime_error(
            "This valskarn-server was built without the etcd store (VALSKARN_WITH_ETCD)");
#endif
    }
    return options.DatabaseFile.empty() ? MakeMemoryStorage()
                                        : MakeSqliteStorage(options.DatabaseFile);
}

// Nodes that share a store share their users' budgets too; one node keeps them in memory.
std::unique_ptr<rules::WriteBudget> MakeWriteBudget(const BackendOptions& options) {
#ifdef VALSKARN_WITH_ETCD
    if (options.Etcd) {
        return etcd::MakeEtcdWriteBudget(*options.Etcd, options.WriteBudget, options.Now);
    }
#endif
    return std::make_unique<rules::LocalWriteBudget>(options.WriteBudget, options.Now);
}

std::unique_ptr<Storage> MakeStorage(const BackendOptions& options, net::ServerMetrics& metrics) {
    // The metrics are held by reference, so they must outlive the store: Backend declares metrics_
    // before storage_, which makes it go later.
    return std::make_unique<TimedStorage>(MakeInnerStorage(options), metrics);
}

// The first match wins: the key file of the options, the key the store shares, a key beside the
// database, a key in memory. Nodes given a KeyFile do not look at the shared key, so their files
// must hold the same key for one to accept the other's tokens.
std::vector<unsigned char> ServerKey(const BackendOptions& options, Storage& storage) {
    if (!options.KeyFile.empty()) {
        return LoadOrCreateServerKey(options.KeyFile);
    }
    // Every node must sign and check sessions alike.
    if (auto shared = storage.SharedServerKey()) {
        return std::move(*shared);
    }
    if (!options.DatabaseFile.empty()) {
        return LoadOrCreateServerKey(options.DatabaseFile + ".key");
    }
    // Held in memory only, so a token signed with it no longer verifies after a restart.
    return SecureRandomBytes(32);
}

std::unique_ptr<push::PushStore> MakePushStore(const BackendOptions& options) {
#ifdef VALSKARN_WITH_ETCD
    if (options.Etcd) {
        return etcd::MakeEtcdPushStore(*options.Etcd);
    }
#endif
    if (options.DatabaseFile.empty()) {
        return push::MakeMemoryPushStore();
    }
    const std::filesystem::path database(options.DatabaseFile);
    // For data/game.db the push state goes to data/game-push.db; a name without an extension just
    // gains the suffix.
    const auto name = database.stem().string() + "-push" + database.extension().string();
    return push::MakeSqlitePushStore((database.parent_path() / name).string());
}

// Everything, as stored.
class WholeDocument : public DocumentView {
public:
    Object ViewFor(const Recipient&, const DocumentState& stored) const override {
        return stored.Data;
    }
    // One name for every recipient: with nothing hidden the views are equal, so listeners can
    // share one encoding.
    std::optional<std::string> ViewKey(const Recipient&, const DocumentState&) const override {
        return std::string();
    }
};

}  // namespace

// The initializers run in the order the header declares the members, and later ones lean on
// earlier ones: the store needs options_ and metrics_, the key may come from the store, and the
// tables keep a reference to it. Reordering the members can therefore break the start.
Backend::Backend(BackendOptions options)
    : options_(std::move(options)),
      storage_(MakeStorage(options_, metrics_)),
      serverKey_(ServerKey(options_, *storage_)),
      documents_(std::make_unique<DocumentTable>(*storage_, options_.MaxDocumentBytes)),
      tree_(std::make_unique<RealtimeTree>(*storage_, options_.MaxTreeValueBytes)),
      accounts_(std::make_unique<Accounts>(*storage_, serverKey_)),
      functions_(std::make_unique<GameFunctions>(*documents_, options_.IssuedRoomIdLifetime,
                                                 options_.Now, storage_->RoomIds())),
      operators_(rules::OperatorCredentials::FromFile(options_.OperatorsFile)),
      budget_(MakeWriteBudget(options_)),
      peers_(std::make_unique<rules::PeerBudgets>(options_.PeerBudgets, options_.Now)),
      push_(std::make_unique<push::PushHub>(options_.Push, MakePushStore(options_), options_.Now)),
      view_(std::make_shared<views::RoomViews>()) {
    tree_->KeepNewestChildren(protocol::tree::chat::Public(), options_.PublicChatKeep);
    auto state = storage_->Load();
    documents_->Load(std::move(state.Documents));
    accounts_->Load(state.Accounts);
    // No connection survives a restart: presence and other per-connection state goes now.
    tree_->Load(std::move(state.Tree), state.Removals);
    // What other nodes commit from the loaded revision on.
    storage_->Follow([this](StoredChanges changes) {
        documents_->Replicate(std::move(changes.Documents));
        if (changes.Tree) {
            tree_->Replicate(changes.Tree);
        }
        accounts_->Load(changes.Accounts);
    });
    rules::InstallWriteRules(*this);
    rules::InstallReadRules(*this);
    // A client's writes apply to the view it was shown, so that it keeps what it never saw.
    documents_->SetWriteLens({[this](const Writer& writer, const DocumentState& stored) {
                                  // Asks for the view current at the time of the write, not the
                                  // one at construction, so a later SetDocumentView changes reads
                                  // and writes together.
                                  return ViewFor({writer.Connection, writer.UserId}, stored);
                              },
                              [this](const Writer& writer, const DocumentState& stored,
                                     const Object& shown, Object written) {
                                  return MergeWrite({writer.Connection, writer.UserId}, stored,
                                                    shown, std::move(written));
                              }});
}

// The tables are left with a reference to a store that is gone, so by now no session may still be
// committing through them.
Backend::~Backend() {
    // The store's feed calls into the tables: it stops before they go.
    storage_.reset();
}

// Turns the hex digest back into bytes, two digits at a time: "0f" gives 15 and "ff" gives 255, so
// the 64 digits of an HMAC-SHA256 make a 32-byte key. Changing the text of a purpose changes its
// key, and what was signed under the old one no longer checks.
std::vector<unsigned char> Backend::DeriveKey(std::string_view purpose) const {
    const auto hex = HmacSha256Hex(serverKey_, purpose);
    std::vector<unsigned char> key;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        key.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return key;
}

// Counts up from 1 without a lock, as the counter is atomic; 0, the default in Recipient, is not
// handed out.
ConnectionId Backend::OpenConnection() {
    return nextConnection_++;
}

void Backend::CloseConnection(ConnectionId connection) {
    tree_->ConnectionEnded(connection);
    peers_->Close(connection);
}

// A null view becomes WholeDocument, so CurrentView has no null to return and its callers need no
// check.
void Backend::SetDocumentView(std::shared_ptr<const DocumentView> view) {
    MutexLock lock(viewMutex_);
    view_ = view ? std::move(view) : std::make_shared<WholeDocument>();
}

// Returns a shared owner, so a view replaced in the meantime stays alive until the call using it
// ends.
std::shared_ptr<const DocumentView> Backend::CurrentView() const {
    MutexLock lock(viewMutex_);
    return view_;
}

Object Backend::ViewFor(const Recipient& recipient, const DocumentState& stored) const {
    return CurrentView()->ViewFor(recipient, stored);
}

std::optional<std::string> Backend::ViewKey(const Recipient& recipient,
                                            const DocumentState& stored) const {
    return CurrentView()->ViewKey(recipient, stored);
}

Object Backend::MergeWrite(const Recipient& writer, const DocumentState& stored,
                           const Object& shown, Object written) const {
    return CurrentView()->MergeWrite(writer, stored, shown, std::move(written));
}

void Backend::SetRequestCheck(RequestCheck check) {
    MutexLock lock(viewMutex_);
    requestCheck_ = std::move(check);
}

void Backend::SetReadDependency(ReadDependency dependency) {
    MutexLock lock(viewMutex_);
    readDependency_ = std::move(dependency);
}

std::optional<std::string> Backend::ReadDependencyOf(const std::string& op,
                                                     const Object& args) const {
    // Copied under the lock and called outside it, so that a slow function does not hold up the
    // others and may use the setters itself.
    ReadDependency dependency;
    {
        MutexLock lock(viewMutex_);
        dependency = readDependency_;
    }
    return dependency ? dependency(op, args) : std::nullopt;
}

// Returning admits the request; a refusal is whatever the check throws, passed on to the caller.
void Backend::AdmitRequest(const Writer& caller, const std::string& op, const Object& args) const {
    RequestCheck check;
    {
        MutexLock lock(viewMutex_);
        check = requestCheck_;
    }
    if (check) {
        check(caller, op, args);
    }
}

}  // namespace valskarn::server
