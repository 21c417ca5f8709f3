/*
 * Builds a small world for tests: one backend and any number of devices that talk to it directly
 * or over WebSocket. The backend lives in this process, with or without the game's rules, or in a
 * separate server process, and then ReadDocument and ReadTree go through a WireReader instead of
 * the store. AddDevice puts a relay between each WebSocket device and the server, which CutNetwork
 * uses to break that device's link alone. Devices do their queued work only when the test calls
 * PumpAll or PumpUntil. Teardown runs from the clients towards the server.
 */
#include "support/TestWorld.hpp"

#include <csignal>
#include <deque>
#include <iostream>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/CloudApp.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/client/Connection.hpp"
#include "platform/client/IoPool.hpp"
#include "platform/client/IoThread.hpp"
#include "platform/client/ws/WebSocketTransport.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "protocol/Messages.hpp"
#include "server/Backend.hpp"
#include "server/HostedServices.hpp"
#include "server/net/WebSocketServer.hpp"
#include "support/BareBackend.hpp"
#include "support/LoopbackProxy.hpp"
#include "support/ServerProcess.hpp"

namespace valskarn::testing {

namespace {

// Voice stays unset unless the test asks for it. Port 0 leaves the choice of port to the relay,
// and VoicePort reads it back afterwards.
server::HostedSettings Hosted(const WorldOptions& options) {
    server::HostedSettings settings;
    if (options.Voice) {
        server::voice::VoiceRelayOptions relay;
        relay.Port = 0;
        relay.Threads = 1;
        settings.Voice = relay;
    }
    return settings;
}

// The production WebSocket server, in this process, on a free loopback port.
class InProcessServer {
public:
    explicit InProcessServer(std::shared_ptr<server::Backend> backend)
        : log_(server::net::LogLevel::Warn, std::cerr),
          server_(Settings(), std::move(backend), log_) {
        // Start is finished before the constructor returns, and only Run is left to the thread, so
        // a throwing Start reaches the test and not the thread.
        server_.Start();
        thread_ = std::thread([this] { server_.Run(); });
    }
    ~InProcessServer() {
        // Run has to return before the join can, and a std::thread destroyed while still joinable
        // would end the whole program.
        server_.RequestStop();
        thread_.join();
    }
    std::uint16_t Port() const { return server_.Port(); }

private:
    static server::net::ServerSettings Settings() {
        server::net::ServerSettings settings;
        settings.Port = 0;
        settings.DataDir = ":memory:";
        return settings;
    }

    // Declared before server_, which is built with it, so it also outlives the server.
    server::net::Log log_;
    server::net::WebSocketServer server_;
    std::thread thread_;
};

// Reads for assertions over the wire, when the backend is in another process.
class WireReader {
public:
    explicit WireReader(std::shared_ptr<platform::client::Connector> connector)
        : connection_(std::make_shared<platform::client::Connection>(
              std::move(connector), io_, std::make_shared<platform::client::SessionToken>())) {
        connection_->Connect();
    }
    ~WireReader() {
        connection_->Shutdown();
        io_->Stop();
    }

    template <class Message>
    boost::json::value Send(const Message& message) {
        // Retried while the server restarts: the connection comes back by itself.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // Two outcomes are kept apart. No answer within 10 seconds throws at once, while a request
        // that fails is repeated every 50 ms until 15 seconds have passed since the call began.
        // The sign-in's own result is not looked at, since a failed one shows up as a failure of
        // the request after it.
        for (;;) {
            // Reads need a signed-in connection; signing in again after a restart is harmless.
            auto signIn = connection_->Send(protocol::SignIn{kCredential});
            signIn.WaitFor(std::chrono::seconds(10));
            auto task = connection_->Send(message);
            if (!task.WaitFor(std::chrono::seconds(10))) {
                throw std::runtime_error(std::string(Message::Op) +
                                         " got no answer from the server");
            }
            if (task.IsSucceeded()) {
                return task.Result();
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                task.Result();  // rethrows
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    static constexpr const char* kCredential = "assertion-reader-installation-credential";

    // Declared before connection_ because the constructor's initialiser list passes it on; in the
    // other order the connection would be given an uninitialised pointer.
    std::shared_ptr<platform::client::IoThread> io_ =
        std::make_shared<platform::client::IoThread>();
    std::shared_ptr<platform::client::Connection> connection_;
};

}  // namespace

struct TestWorld::Impl {
    struct Device {
        std::shared_ptr<MemoryLogSink> log;
        std::unique_ptr<app::AppDevice> app;
        std::unique_ptr<LoopbackProxy> network;
    };

    // Valid only in a WebSocket world, where either process or webSocketServer is set; an
    // in-process world has neither.
    std::uint16_t ServerPort() const { return process ? process->Port() : webSocketServer->Port(); }
    // Without a pool the lane is empty. With two threads, devices 0 and 2 share lane 0, and
    // devices 1 and 3 share lane 1.
    platform::client::IoLane Lane(std::size_t device) const {
        if (!pool) {
            return {};
        }
        return {pool, device % pool->Threads()};
    }
    std::shared_ptr<platform::client::Connector> WebSocketTo(
        const std::string& url, const platform::client::IoLane& lane) const {
        return std::make_shared<platform::client::WebSocketConnector>(
            url, platform::client::WebSocketOptions{}, lane);
    }

    // Released last: the clients and connectors run on it.
    std::shared_ptr<platform::client::IoPool> pool;
    Transport transport = Transport::InProcess;
    server::net::Log log{server::net::LogLevel::Warn, std::cerr};
    std::unique_ptr<server::HostedServices> hosted;
    std::shared_ptr<server::Backend> backend;
    std::unique_ptr<InProcessServer> webSocketServer;
    std::unique_ptr<ServerProcess> process;
    std::unique_ptr<WireReader> reader;
    // Stable addresses: tests hold DeviceContext references.
    std::deque<Device> devices;
};

std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
    switch (info.param) {
        case Transport::InProcess:
            return "InProcess";
        case Transport::WebSocket:
            return "WebSocket";
        case Transport::PooledWebSocket:
            return "PooledWebSocket";
    }
    return "Unknown";
}

TestWorld::TestWorld(Transport transport) : TestWorld(transport, WorldOptions{}) {}

TestWorld::TestWorld(Transport transport, WorldOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->transport = transport;
    if (transport == Transport::PooledWebSocket) {
        // Two lanes: clients on one lane and on different lanes.
        impl_->pool = std::make_shared<platform::client::IoPool>(2);
    }
    // For the in-process transport the ServerProcess option has no effect, and the world gets a
    // local backend below.
    if (IsWebSocket(transport) && options.ServerProcess) {
        if (!options.WriteRules) {
            throw std::logic_error("A server process always judges writes by its rules");
        }
        if (options.Voice) {
            throw std::logic_error("A server process's relay is not this world's to start");
        }
        impl_->process = std::make_unique<ServerProcess>();
        // The reader connects straight to the server and not through a relay, so cutting a
        // device's network does not disturb a test's own reads.
        impl_->reader =
            std::make_unique<WireReader>(impl_->WebSocketTo(impl_->process->Url(), impl_->Lane(0)));
        // hosted, backend and webSocketServer stay null from here on, which is how the other
        // methods recognise a world with a server process.
        return;
    }
    if (options.WriteRules) {
        impl_->hosted = std::make_unique<server::HostedServices>(Hosted(options), impl_->log);
        // HostedServices makes the backend and the world shares it, so devices, the WebSocket
        // server and the test's direct reads all see one store.
        impl_->backend = impl_->hosted->Backend();
    } else {
        impl_->backend = MakeBareBackend();
    }
    if (IsWebSocket(transport)) {
        impl_->webSocketServer = std::make_unique<InProcessServer>(impl_->backend);
    }
}

TestWorld::~TestWorld() {
    // Clients go first, while the backend and the devices' queues still exist.
    for (auto& device : impl_->devices) {
        // All clients are disposed of before any device is destroyed, since one client's shutdown
        // may still involve the others.
        device.app->Cloud()->DisposeAsync().Wait();
    }
    for (auto& device : impl_->devices) {
        device.app.reset();
        // The relay goes after the app that connects through it.
        device.network.reset();
    }
    // The reader closes its connection while the server still runs. A server process is ended
    // later, when Impl's own members are destroyed.
    impl_->reader.reset();
    impl_->webSocketServer.reset();
}

DeviceContext& TestWorld::AddDevice(const std::string& name, app::AppDeviceSettings settings) {
    auto log = std::make_shared<MemoryLogSink>();
    std::unique_ptr<LoopbackProxy> network;
    // These fields overwrite whatever the caller put in the settings; the rest is passed on as
    // given.
    settings.Name = name;
    settings.Log = log;
    settings.Cloud = app::CloudServices::Given;
    if (IsWebSocket(impl_->transport)) {
        // Each device reaches the server through a relay of its own, so its link can be cut.
        network = std::make_unique<LoopbackProxy>(impl_->ServerPort());
        // Pooled: devices alternate between the two lanes, so some talk across lanes.
        const auto lane = impl_->Lane(impl_->devices.size());
        settings.Server =
            impl_->WebSocketTo("ws://127.0.0.1:" + std::to_string(network->Port()) + "/", lane);
        settings.Client.Io = lane;
    } else {
        settings.Server = std::make_shared<platform::client::InProcessConnector>(impl_->backend);
    }
    auto& device = impl_->devices.emplace_back(Impl::Device{
        log, std::make_unique<app::AppDevice>(std::move(settings)), std::move(network)});
    return device.app->Device();
}

app::AppDevice& TestWorld::AppDeviceOf(DeviceContext& device) {
    // Compares addresses, not names, so two devices with the same name are still told apart.
    for (auto& entry : impl_->devices) {
        if (&entry.app->Device() == &device) {
            return *entry.app;
        }
    }
    throw std::logic_error("Device " + device.Name() + " does not belong to this world");
}

// Gives a connector for a client that is not one of the world's devices. It goes directly to the
// server, so CutNetwork does not reach it, and in a pooled world it shares lane 0.
std::shared_ptr<platform::client::Connector> TestWorld::Connector() {
    if (IsWebSocket(impl_->transport)) {
        return impl_->WebSocketTo("ws://127.0.0.1:" + std::to_string(impl_->ServerPort()) + "/",
                                  impl_->Lane(0));
    }
    return std::make_shared<platform::client::InProcessConnector>(impl_->backend);
}

MemoryLogSink& TestWorld::LogOf(DeviceContext& device) {
    for (auto& entry : impl_->devices) {
        if (&entry.app->Device() == &device) {
            return *entry.log;
        }
    }
    throw std::logic_error("Device " + device.Name() + " does not belong to this world");
}

void TestWorld::PumpAll() {
    // Keep going while any queue still had work: one action may queue more on another device.
    for (;;) {
        std::size_t ran = 0;
        for (auto& device : impl_->devices) {
            DeviceContext::Scope scope(device.app->Device());
            // The sum covers a whole pass. If the second device's work queues something on the
            // first, that pass counts at least 1 and another follows; only a pass that ran nothing
            // ends the loop.
            ran += device.app->Device().MainThread().RunPending();
        }
        if (ran == 0) {
            return;
        }
    }
}

bool TestWorld::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The queues are emptied before each check, so done sees the effects of work that has
        // already arrived. It is asked at least once, even with a timeout of zero.
        PumpAll();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::optional<boost::json::object> TestWorld::ReadDocument(const std::string& collection,
                                                           const std::string& id) {
    // Over the wire or from the store, a document that does not exist comes back as nullopt, so
    // assertions read the same in every kind of world.
    if (impl_->reader) {
        auto snapshot = protocol::Snapshot::Decode(protocol::AsMap(
            impl_->reader->Send(protocol::GetDocument{collection, id}), "A snapshot"));
        if (!snapshot.Exists) {
            return std::nullopt;
        }
        return std::move(snapshot.Data);
    }
    auto state = impl_->backend->Documents().Get(collection, id);
    if (!state.Exists) {
        return std::nullopt;
    }
    return std::move(state.Data);
}

boost::json::value TestWorld::ReadTree(const std::string& path) {
    // The wire path signs in and may retry for some seconds; the local path reads the store
    // directly.
    if (impl_->reader) {
        return protocol::ValueResult::Decode(
                   protocol::AsMap(impl_->reader->Send(protocol::GetValue{path}), "A tree value"))
            .Data;
    }
    return impl_->backend->Tree().Get(path);
}

server::Backend& TestWorld::Backend() {
    // Tests that need direct access to the backend cannot run against a server process, where this
    // pointer is null.
    if (!impl_->backend) {
        throw std::logic_error("The backend runs in a server process, not in this test");
    }
    return *impl_->backend;
}

std::uint16_t TestWorld::VoicePort() {
    // There is a relay only when the world was built with both WriteRules and Voice: a bare
    // backend has no hosted services, whatever Voice says.
    if (!impl_->hosted || impl_->hosted->Voice() == nullptr) {
        throw std::logic_error("This world has no voice relay");
    }
    return impl_->hosted->Voice()->Port();
}

void TestWorld::CutNetwork(DeviceContext& device) {
    for (auto& entry : impl_->devices) {
        if (&entry.app->Device() == &device) {
            // An in-process device has no relay, so the request is refused instead of passing
            // without any effect.
            if (!entry.network) {
                throw std::logic_error("Only WebSocket devices have a network to cut");
            }
            entry.network->CutAll();
            return;
        }
    }
    throw std::logic_error("Device " + device.Name() + " does not belong to this world");
}

void TestWorld::KillServer() {
    if (!impl_->process) {
        throw std::logic_error("Only a server process can be killed");
    }
    // SIGKILL gives the server no chance to shut down in order. The ServerProcess object remains
    // and keeps the port and data directory for StartServer.
    impl_->process->Stop(SIGKILL);
}

void TestWorld::StartServer() {
    if (!impl_->process) {
        throw std::logic_error("Only a server process can be started");
    }
    // Clients find the server again at the old address, and the reader's connection comes back by
    // itself.
    impl_->process->Start();
}

}  // namespace valskarn::testing
