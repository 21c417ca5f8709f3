#pragma once
// A backend and several simulated devices for service tests. Each device has its own
// installation credential, platform client (installed as the device's default cloud app), main
// thread queue and captured log. The test thread acts as every device's main thread.

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/device/AppDevice.hpp"
#include "core/DeviceContext.hpp"
#include "core/LogManager.hpp"
#include "core/Task.hpp"
#include "platform/client/Transport.hpp"

namespace valskarn::server {
class Backend;
}

namespace valskarn::testing {

// PooledWebSocket: WebSocket, with every device's client and socket on one small I/O pool,
// as the bots run.
enum class Transport { InProcess, WebSocket, PooledWebSocket };
inline bool IsWebSocket(Transport transport) {
    return transport != Transport::InProcess;
}
inline void PrintTo(Transport transport, std::ostream* out) {
    *out << (transport == Transport::InProcess   ? "in process"
             : transport == Transport::WebSocket ? "WebSocket"
                                                 : "WebSocket, pooled I/O");
}

struct WorldOptions {
    // The server's write rules; off only for tests of the bare store and tree semantics.
    bool WriteRules = true;
    // WebSocket only: serve from a real valskarn-server process (temporary data directory)
    // instead of a WebSocket server in this process. Backend() is then unavailable, reads go
    // over the wire, and the server can be killed and started again. Rules are always on.
    bool ServerProcess = false;
    // A voice relay beside the backend, on the loopback (not with ServerProcess).
    bool Voice = false;
};

class TestWorld {
public:
    explicit TestWorld(Transport transport = Transport::InProcess);
    TestWorld(Transport transport, WorldOptions options);
    ~TestWorld();
    TestWorld(const TestWorld&) = delete;
    TestWorld& operator=(const TestWorld&) = delete;

    // A new device with its own sign-in; lives as long as the world. `settings` gives the rest
    // of the app's device (preferences, labels, ...); its name, log and server are the world's.
    DeviceContext& AddDevice(const std::string& name, app::AppDeviceSettings settings = {});
    app::AppDevice& AppDeviceOf(DeviceContext& device);
    MemoryLogSink& LogOf(DeviceContext& device);

    // Drains every device's main-thread queue until `done` or the timeout.
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void PumpAll();

    // Pumps until the task completes, then returns its value (rethrows its fault). A task still
    // pending after the timeout fails the test by throwing.
    template <class T>
    decltype(auto) Await(const Task<T>& task,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (!PumpUntil([&] { return task.IsCompleted(); }, timeout)) {
            throw std::runtime_error("task did not complete in time");
        }
        return task.Result();
    }

    // Reads for assertions: the document's data or none, and the tree value at a slash path (null
    // when nothing is there). In process they come straight from the backend; from a server
    // process over the wire, as a signed-in stranger to every room reads them: a game's roles
    // and unfinished votes are veiled.
    std::optional<boost::json::object> ReadDocument(const std::string& collection,
                                                    const std::string& id);
    boost::json::value ReadTree(const std::string& path);

    // In-process backends only (not with WorldOptions::ServerProcess).
    server::Backend& Backend();
    // With WorldOptions::Voice: the relay's port.
    std::uint16_t VoicePort();
    // A connector to this world's server, for clients the test does not make with AddDevice
    // (the table's practice bots).
    std::shared_ptr<platform::client::Connector> Connector();

    // WebSocket only: drops every connection of the device as a lost network would; its
    // client reconnects by itself.
    void CutNetwork(DeviceContext& device);
    // With WorldOptions::ServerProcess: kill -9 the server, and start it again on the same port
    // and data directory.
    void KillServer();
    void StartServer();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Service tests run over every transport: derive the fixture from TransportTest, write TEST_P,
// and add INSTANTIATE_TEST_SUITE_P(Transports, MyTest, AllTransports(), TransportName);
inline auto AllTransports() {
    return ::testing::Values(Transport::InProcess, Transport::WebSocket,
                             Transport::PooledWebSocket);
}
std::string TransportName(const ::testing::TestParamInfo<Transport>& info);

class TransportTest : public ::testing::TestWithParam<Transport> {
protected:
    TestWorld world{GetParam()};
};

}  // namespace valskarn::testing
