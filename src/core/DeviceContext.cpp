/*
 * A thread-local pointer holds the device bound to the running thread. Scope sets it and puts the
 * previous one back, so nested scopes must end in reverse order, on the thread that opened them.
 */
#include "core/DeviceContext.hpp"

#include <stdexcept>

namespace valskarn {

namespace {
thread_local DeviceContext* currentDevice = nullptr;
}

DeviceContext::DeviceContext(std::string name, std::shared_ptr<LogSink> engineLog)
    : name_(std::move(name)),
      log_(engineLog ? std::move(engineLog) : std::make_shared<StderrLogSink>(name_)) {}

DeviceContext::~DeviceContext() {
    if (currentDevice == this) {
        currentDevice = nullptr;
    }
    // Instances may refer to each other; drop them before the log and queue go.
    std::unordered_map<std::type_index, std::shared_ptr<void>> dropped;
    {
        // Only the swap is locked: an instance's destructor may call Get or Set, which take this
        // same mutex.
        std::lock_guard lock(mutex_);
        dropped.swap(instances_);
    }
    dropped.clear();
}

DeviceContext& DeviceContext::Current() {
    if (currentDevice == nullptr) {
        throw std::logic_error("No device is bound to this thread");
    }
    return *currentDevice;
}

DeviceContext* DeviceContext::TryCurrent() {
    return currentDevice;
}

DeviceContext::Scope::Scope(DeviceContext& device) : previous_(currentDevice) {
    currentDevice = &device;
}

DeviceContext::Scope::~Scope() {
    currentDevice = previous_;
}

}  // namespace valskarn
