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

#include "core/DeviceContext.hpp"
#include "core/LogManager.hpp"
#include "core/Task.hpp"

namespace valskarn::server {
class Backend;
}

namespace valskarn::testing {

enum class Transport { InProcess, WebSocket };

class TestWorld {
public:
    explicit TestWorld(Transport transport = Transport::InProcess);
    ~TestWorld();
    TestWorld(const TestWorld&) = delete;
    TestWorld& operator=(const TestWorld&) = delete;

    // A new device with its own sign-in; lives as long as the world.
    DeviceContext& AddDevice(const std::string& name);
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

    // Reads straight from the backend, for assertions: the document's data or none, and the tree
    // value at a slash path (null when nothing is there).
    std::optional<boost::json::object> ReadDocument(const std::string& collection,
                                                    const std::string& id);
    boost::json::value ReadTree(const std::string& path);

    server::Backend& Backend();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace valskarn::testing
