#include "platform/client/ClientApp.hpp"

#include <thread>

#include "core/Mutex.hpp"
#include "platform/client/Connection.hpp"
#include "platform/client/Credential.hpp"
#include "platform/client/IoPool.hpp"
#include "platform/client/IoThread.hpp"
#include "platform/client/RemoteAuth.hpp"
#include "platform/client/RemoteDocumentStore.hpp"
#include "platform/client/RemoteFunctions.hpp"
#include "platform/client/RemotePushService.hpp"
#include "platform/client/RemoteRealtimeDb.hpp"
#include "protocol/Messages.hpp"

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

// Stops `io` from a thread other than its own. Asked on the I/O thread itself (an app disposed
// by a continuation that runs there), a closer thread does it, and the task completes once the
// I/O queue has ended.
Task<void> StopOffItsThread(std::shared_ptr<IoQueue> io) {
    if (!io->IsCurrent()) {
        io->Stop();
        return MakeCompletedTask();
    }
    auto stopped = std::make_shared<TaskCompletionSource<void>>();
    auto task = stopped->GetTask();
    std::thread([io = std::move(io), stopped]() mutable {
        io->Stop();
        io.reset();
        stopped->TrySetResult();
    }).detach();
    return task;
}

class ClientApp : public CloudApp {
public:
    ClientApp(std::shared_ptr<Connector> connector, DeviceContext& device,
              const ClientOptions& options)
        : io_(options.Io ? options.Io.Pool->MakeQueue(options.Io.Index)
                         : std::make_shared<IoThread>()),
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
    // The last reference may go on the I/O thread: Dispose then leaves the join to a closer.
    ~ClientApp() override { Dispose(); }

    std::shared_ptr<DocumentStore> Documents() override { return documents_; }
    std::shared_ptr<CloudFunctions> Functions() override { return functions_; }
    std::shared_ptr<AnonymousAuth> Auth() override { return auth_; }
    std::shared_ptr<RealtimeDb> Realtime() override { return realtime_; }
    std::shared_ptr<PushService> Push() override { return push_; }

    Task<DependencyStatus> CheckDependenciesAsync() override {
        return servicesChannel_->Send(protocol::Ping{}).ContinueWith([](Task<Value> done) {
            return done.IsSucceeded() ? DependencyStatus::Available : DependencyStatus::Unreachable;
        });
    }

    Task<void> DisposeAsync() override { return Dispose(); }

private:
    std::vector<std::shared_ptr<Connection>> Channels() const {
        return {documentsChannel_, servicesChannel_, realtimeChannel_};
    }

    // Ends the connections (their pending requests fail at once), then the I/O thread, whose
    // last actions complete what still waits on it.
    Task<void> Dispose() {
        MutexLock lock(disposeMutex_);
        if (!disposed_.IsValid()) {
            for (const auto& channel : Channels()) {
                channel->Shutdown();
            }
            disposed_ = StopOffItsThread(io_);
        }
        return disposed_;
    }

    // The app owns the I/O queue and alone stops it; connections only post to it.
    std::shared_ptr<IoQueue> io_;
    std::shared_ptr<SessionToken> token_;
    std::shared_ptr<Connection> documentsChannel_;
    std::shared_ptr<Connection> servicesChannel_;
    std::shared_ptr<Connection> realtimeChannel_;
    std::shared_ptr<RemoteDocumentStore> documents_;
    std::shared_ptr<RemoteFunctions> functions_;
    std::shared_ptr<RemoteAuth> auth_;
    std::shared_ptr<RemoteRealtimeDb> realtime_;
    std::shared_ptr<RemotePushService> push_;
    Mutex disposeMutex_;
    Task<void> disposed_ GUARDED_BY(disposeMutex_);
};

}  // namespace

std::shared_ptr<CloudApp> Connect(std::shared_ptr<Connector> connector, DeviceContext& device,
                                  ClientOptions options) {
    return std::make_shared<ClientApp>(std::move(connector), device, options);
}

}  // namespace valskarn::platform::client
