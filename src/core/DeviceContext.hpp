#pragma once
// One device: its log, its main-thread queue, and the single instances that live on it (the
// platform client, the services). Several devices can share a process (bots, tests); nothing of
// one leaks into another.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "core/ActionQueue.hpp"
#include "core/LogManager.hpp"

namespace valskarn {

class DeviceContext {
public:
    explicit DeviceContext(std::string name = "device",
                           std::shared_ptr<LogSink> engineLog = nullptr);
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;
    ~DeviceContext();

    const std::string& Name() const { return name_; }
    LogManager& Log() { return log_; }
    ActionQueue& MainThread() { return mainThread_; }

    // The device's single instance of T, or null.
    template <class T>
    std::shared_ptr<T> Get() const {
        std::lock_guard lock(mutex_);
        auto found = instances_.find(typeid(T));
        return found == instances_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
    }
    template <class T>
    void Set(std::shared_ptr<T> instance) {
        std::lock_guard lock(mutex_);
        if (instance) {
            instances_[typeid(T)] = std::move(instance);
        } else {
            instances_.erase(typeid(T));
        }
    }
    // The single instance of T, made by `make()` on first use.
    template <class T, class Make>
    std::shared_ptr<T> GetOrCreate(Make&& make) {
        if (auto existing = Get<T>()) {
            return existing;
        }
        std::shared_ptr<T> created = make();
        std::lock_guard lock(mutex_);
        auto [it, inserted] = instances_.emplace(typeid(T), created);
        return std::static_pointer_cast<T>(it->second);
    }
    template <class T>
    void Reset() {
        Set<T>(nullptr);
    }

    // The device bound to this thread (see Scope); throws when none is.
    static DeviceContext& Current();
    static DeviceContext* TryCurrent();

    // Binds a device to the current thread for the scope's lifetime (its main thread).
    class Scope {
    public:
        explicit Scope(DeviceContext& device);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        DeviceContext* previous_;
    };

private:
    std::string name_;
    LogManager log_;
    ActionQueue mainThread_;
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> instances_;
};

}  // namespace valskarn
