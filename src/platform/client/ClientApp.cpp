#include "platform/client/ClientApp.hpp"

#include <mutex>

#include "platform/client/Connection.hpp"
#include "platform/client/Credential.hpp"
#include "platform/client/InProcessTransport.hpp"
#include "platform/client/IoThread.hpp"
#include "platform/client/RemoteAuth.hpp"
#include "platform/client/RemoteDocumentStore.hpp"
#include "platform/client/RemoteFunctions.hpp"
#include "platform/client/RemotePushService.hpp"
#include "platform/client/RemoteRealtimeDb.hpp"

namespace valskarn::platform::client {

namespace {

std::string CredentialFrom(const ClientOptions& options) {
    if (!options.InstallationCredential.empty()) {
        return options.InstallationCredential;
    }
    if (!options.CredentialFile.empty()) {
        return LoadOrCreateInstallationCredential(options.CredentialFile);
    }
    return NewInstallationCredential();
}

class ClientApp : public CloudApp {
public:
    ClientApp(std::shared_ptr<Connector> connector, DeviceContext& device,
              const ClientOptions& options)
        : io_(std::make_shared<IoThread>()),
          token_(std::make_shared<SessionToken>()),
          documentsChannel_(std::make_shared<Connection>(connector, io_, token_)),
          servicesChannel_(std::make_shared<Connection>(connector, io_, token_)),
          realtimeChannel_(std::make_shared<Connection>(connector, io_, token_)) {
        documents_ = std::make_shared<RemoteDocumentStore>(documentsChannel_, device.MainThread(),
                                                           options.MaxTransactionAttempts);
        functions_ = std::make_shared<RemoteFunctions>(servicesChannel_);
        auth_ = std::make_shared<RemoteAuth>(servicesChannel_,
                                             std::vector{documentsChannel_, realtimeChannel_},
                                             token_, CredentialFrom(options));
        realtime_ = std::make_shared<RemoteRealtimeDb>(realtimeChannel_, device.MainThread(),
                                                       options.MaxTransactionAttempts);
        push_ = std::make_shared<RemotePushService>(servicesChannel_, device.MainThread());
        realtime_->Start();
        for (const auto& channel : Channels()) {
            channel->Connect();
        }
    }
    ~ClientApp() override { Dispose(); }

    std::shared_ptr<DocumentStore> Documents() override { return documents_; }
    std::shared_ptr<CloudFunctions> Functions() override { return functions_; }
    std::shared_ptr<AnonymousAuth> Auth() override { return auth_; }
    std::shared_ptr<RealtimeDb> Realtime() override { return realtime_; }
    std::shared_ptr<PushService> Push() override { return push_; }

    Task<DependencyStatus> CheckDependenciesAsync() override {
        return servicesChannel_->Request("ping", Object()).ContinueWith([](Task<Value> done) {
            return done.IsSucceeded() ? DependencyStatus::Available : DependencyStatus::Unreachable;
        });
    }

    Task<void> DisposeAsync() override {
        Dispose();
        return MakeCompletedTask();
    }

private:
    std::vector<std::shared_ptr<Connection>> Channels() const {
        return {documentsChannel_, servicesChannel_, realtimeChannel_};
    }

    void Dispose() {
        std::lock_guard lock(disposeMutex_);
        if (disposed_) {
            return;
        }
        disposed_ = true;
        for (const auto& channel : Channels()) {
            channel->Shutdown();
        }
        io_->Stop();
    }

    std::shared_ptr<IoThread> io_;
    std::shared_ptr<SessionToken> token_;
    std::shared_ptr<Connection> documentsChannel_;
    std::shared_ptr<Connection> servicesChannel_;
    std::shared_ptr<Connection> realtimeChannel_;
    std::shared_ptr<RemoteDocumentStore> documents_;
    std::shared_ptr<RemoteFunctions> functions_;
    std::shared_ptr<RemoteAuth> auth_;
    std::shared_ptr<RemoteRealtimeDb> realtime_;
    std::shared_ptr<RemotePushService> push_;
    std::mutex disposeMutex_;
    bool disposed_ = false;
};

}  // namespace

std::shared_ptr<CloudApp> Connect(std::shared_ptr<Connector> connector, DeviceContext& device,
                                  ClientOptions options) {
    return std::make_shared<ClientApp>(std::move(connector), device, options);
}

std::shared_ptr<CloudApp> ConnectInProcess(std::shared_ptr<server::Backend> backend,
                                           DeviceContext& device, ClientOptions options) {
    return Connect(std::make_shared<InProcessConnector>(std::move(backend)), device,
                   std::move(options));
}

}  // namespace valskarn::platform::client
