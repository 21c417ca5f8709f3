#include "server/Backend.hpp"

#include <filesystem>

#include "server/SecureRandom.hpp"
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
    void Apply(const StorageBatch& batch) override {
        const auto start = std::chrono::steady_clock::now();
        inner_->Apply(batch);
        metrics_.StorageSynced(std::chrono::steady_clock::now() - start);
    }

private:
    std::unique_ptr<Storage> inner_;
    net::ServerMetrics& metrics_;
};

std::unique_ptr<Storage> MakeStorage(const BackendOptions& options, net::ServerMetrics& metrics) {
    return std::make_unique<TimedStorage>(options.DatabaseFile.empty()
                                              ? MakeMemoryStorage()
                                              : MakeSqliteStorage(options.DatabaseFile),
                                          metrics);
}

std::vector<unsigned char> ServerKey(const BackendOptions& options) {
    if (!options.KeyFile.empty()) {
        return LoadOrCreateServerKey(options.KeyFile);
    }
    if (!options.DatabaseFile.empty()) {
        return LoadOrCreateServerKey(options.DatabaseFile + ".key");
    }
    return SecureRandomBytes(32);
}

std::unique_ptr<push::PushStore> MakePushStore(const BackendOptions& options) {
    if (options.DatabaseFile.empty()) {
        return push::MakeMemoryPushStore();
    }
    const std::filesystem::path database(options.DatabaseFile);
    const auto name = database.stem().string() + "-push" + database.extension().string();
    return push::MakeSqlitePushStore((database.parent_path() / name).string());
}

// Everything, as stored.
class WholeDocument : public DocumentView {
public:
    Object ViewFor(const Recipient&, const DocumentState& stored) const override {
        return stored.Data;
    }
};

}  // namespace

Backend::Backend(BackendOptions options)
    : options_(std::move(options)),
      storage_(MakeStorage(options_, metrics_)),
      documents_(std::make_unique<DocumentTable>(*storage_, options_.MaxDocumentBytes)),
      tree_(std::make_unique<RealtimeTree>(*storage_, options_.MaxTreeValueBytes)),
      accounts_(std::make_unique<Accounts>(*storage_, ServerKey(options_))),
      functions_(std::make_unique<GameFunctions>(*documents_, options_.IssuedRoomIdLifetime,
                                                 options_.Now)),
      operators_(rules::OperatorCredentials::FromFile(options_.OperatorsFile)),
      budget_(options_.WriteBudget, options_.Now),
      push_(std::make_unique<push::PushHub>(options_.Push, MakePushStore(options_), options_.Now)),
      view_(std::make_shared<views::RoomViews>()) {
    auto state = storage_->Load();
    documents_->Load(std::move(state.Documents));
    accounts_->Load(state.Accounts);
    // No connection survives a restart: presence and other per-connection state goes now.
    tree_->Load(std::move(state.Tree), state.Removals);
    rules::InstallWriteRules(*this);
    rules::InstallReadRules(*this);
    // A client's writes apply to the view it was shown, so that it keeps what it never saw.
    documents_->SetWriteLens({[this](const Writer& writer, const DocumentState& stored) {
                                  return ViewFor({writer.Connection, writer.UserId}, stored);
                              },
                              [this](const Writer& writer, const DocumentState& stored,
                                     const Object& shown, Object written) {
                                  return MergeWrite({writer.Connection, writer.UserId}, stored,
                                                    shown, std::move(written));
                              }});
}

Backend::~Backend() = default;

ConnectionId Backend::OpenConnection() {
    return nextConnection_++;
}

void Backend::CloseConnection(ConnectionId connection) {
    tree_->ConnectionEnded(connection);
}

void Backend::SetDocumentView(std::shared_ptr<const DocumentView> view) {
    std::lock_guard lock(viewMutex_);
    view_ = view ? std::move(view) : std::make_shared<WholeDocument>();
}

std::shared_ptr<const DocumentView> Backend::CurrentView() const {
    std::lock_guard lock(viewMutex_);
    return view_;
}

Object Backend::ViewFor(const Recipient& recipient, const DocumentState& stored) const {
    return CurrentView()->ViewFor(recipient, stored);
}

Object Backend::MergeWrite(const Recipient& writer, const DocumentState& stored,
                           const Object& shown, Object written) const {
    return CurrentView()->MergeWrite(writer, stored, shown, std::move(written));
}

void Backend::SetRequestCheck(RequestCheck check) {
    std::lock_guard lock(viewMutex_);
    requestCheck_ = std::move(check);
}

void Backend::AdmitRequest(const Writer& caller, const std::string& op, const Object& args) const {
    RequestCheck check;
    {
        std::lock_guard lock(viewMutex_);
        check = requestCheck_;
    }
    if (check) {
        check(caller, op, args);
    }
}

}  // namespace valskarn::server
