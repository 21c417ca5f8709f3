#pragma once
// Values written to and read from the hosted stores.

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace valskarn::platform {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// A value written by a document update: a plain value (null deletes to null), or a server-side
// increment of the stored integer.
class FieldValue {
public:
    FieldValue(Value value) : value_(std::move(value)) {}  // NOLINT: implicit by design
    FieldValue(const char* text) : value_(text) {}         // NOLINT
    FieldValue(bool flag) : value_(flag) {}                // NOLINT
    FieldValue(std::int64_t number) : value_(number) {}    // NOLINT
    FieldValue(std::int32_t number) : value_(number) {}    // NOLINT
    FieldValue(std::nullptr_t) : value_(nullptr) {}        // NOLINT

    static FieldValue Increment(std::int64_t by = 1) {
        FieldValue v(nullptr);
        v.increment_ = true;
        v.by_ = by;
        return v;
    }
    static FieldValue Delete() { return FieldValue(nullptr); }

    bool IsIncrement() const { return increment_; }
    std::int64_t IncrementBy() const { return by_; }
    // The plain value; null for an increment.
    const Value& Plain() const { return value_; }

private:
    Value value_;
    bool increment_ = false;
    std::int64_t by_ = 0;
};

// Dotted path -> value, applied in order.
using FieldUpdates = std::vector<std::pair<std::string, FieldValue>>;

// Ends a listener's deliveries. Stop is idempotent and safe from any thread; once it returns no
// further call of the listener starts.
class ListenerRegistration {
public:
    ListenerRegistration() = default;
    explicit ListenerRegistration(std::function<void()> stop)
        : state_(std::make_shared<State>(std::move(stop))) {}

    void Stop() const {
        if (!state_) {
            return;
        }
        std::function<void()> stop;
        {
            std::lock_guard lock(state_->mutex);
            stop.swap(state_->stop);
        }
        if (stop) {
            stop();
        }
    }
    bool IsValid() const { return state_ != nullptr; }

private:
    struct State {
        explicit State(std::function<void()> s) : stop(std::move(s)) {}
        std::mutex mutex;
        std::function<void()> stop;
    };
    std::shared_ptr<State> state_;
};

}  // namespace valskarn::platform
