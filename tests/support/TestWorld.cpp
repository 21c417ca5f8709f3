#include "support/TestWorld.hpp"

#include <deque>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/CloudApp.hpp"
#include "platform/client/ClientApp.hpp"
#include "server/Backend.hpp"

namespace valskarn::testing {

namespace {

std::shared_ptr<server::Backend> MakeBackend(Transport transport) {
    if (transport == Transport::WebSocket) {
        throw std::runtime_error("The WebSocket transport is not available in this build");
    }
    return server::Backend::InMemory();
}

}  // namespace

struct TestWorld::Impl {
    struct Device {
        std::shared_ptr<MemoryLogSink> log;
        std::unique_ptr<DeviceContext> context;
        std::shared_ptr<platform::CloudApp> app;
    };

    std::shared_ptr<server::Backend> backend;
    // Stable addresses: tests hold DeviceContext references.
    std::deque<Device> devices;
};

TestWorld::TestWorld(Transport transport) : impl_(std::make_unique<Impl>()) {
    impl_->backend = MakeBackend(transport);
}

TestWorld::~TestWorld() {
    // Clients go first, while the backend and the devices' queues still exist.
    for (auto& device : impl_->devices) {
        if (device.app) {
            device.app->DisposeAsync().Wait();
        }
    }
    for (auto& device : impl_->devices) {
        device.app.reset();
        device.context.reset();
    }
}

DeviceContext& TestWorld::AddDevice(const std::string& name) {
    auto log = std::make_shared<MemoryLogSink>();
    auto context = std::make_unique<DeviceContext>(name, log);
    auto app = platform::client::ConnectInProcess(impl_->backend, *context);
    platform::CloudApp::InstallDefault(*context, app);
    auto& device = impl_->devices.emplace_back(Impl::Device{log, std::move(context), app});
    return *device.context;
}

MemoryLogSink& TestWorld::LogOf(DeviceContext& device) {
    for (auto& entry : impl_->devices) {
        if (entry.context.get() == &device) {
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
            DeviceContext::Scope scope(*device.context);
            ran += device.context->MainThread().RunPending();
        }
        if (ran == 0) {
            return;
        }
    }
}

bool TestWorld::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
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
    auto state = impl_->backend->Documents().Get(collection, id);
    if (!state.Exists) {
        return std::nullopt;
    }
    return std::move(state.Data);
}

boost::json::value TestWorld::ReadTree(const std::string& path) {
    return impl_->backend->Tree().Get(path);
}

server::Backend& TestWorld::Backend() {
    return *impl_->backend;
}

}  // namespace valskarn::testing
