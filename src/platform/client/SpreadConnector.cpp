/*
 * Hands out connections over a fixed set of targets and learns from how they end. Connect asks the
 * shared state for a target and wraps that target's transport. When the inner transport reports an
 * end, the wrapper marks the target as resting before it passes the reason on, and later picks
 * read that mark. Connector and transports hold the state by shared_ptr, so a transport may
 * outlive its connector.
 */
#include "platform/client/SpreadConnector.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/Mutex.hpp"

namespace valskarn::platform::client {

struct SpreadConnector::Shared {
    using Clock = std::chrono::steady_clock;

    // Set in the constructor and unchanged after it, so Connect reads it without the lock.
    std::vector<std::shared_ptr<Connector>> Targets;
    std::chrono::milliseconds Rest;

    Mutex Lock;
    std::size_t Next GUARDED_BY(Lock) = 0;
    // Until when each target rests; the past for one that does not.
    std::vector<Clock::time_point> RestsUntil GUARDED_BY(Lock);

    // Goes round once from the target whose turn it is and takes the first that is not resting.
    // With three targets, Next at 2 and target 2 resting, it tries 2, then 0, picks 0 and leaves
    // Next at 1.
    std::size_t Pick() {
        MutexLock lock(Lock);
        const auto now = Clock::now();
        const auto count = Targets.size();
        std::size_t chosen = Next % count;
        bool found = false;
        for (std::size_t step = 0; step < count && !found; ++step) {
            const auto index = (Next + step) % count;
            if (RestsUntil[index] <= now) {
                chosen = index;
                found = true;
            }
        }
        // The earliest end of rest wins; a tie with the target whose turn it is leaves that one
        // chosen.
        if (!found) {
            for (std::size_t index = 0; index < count; ++index) {
                if (RestsUntil[index] < RestsUntil[chosen]) {
                    chosen = index;
                }
            }
        }
        Next = chosen + 1;
        return chosen;
    }

    void Lost(std::size_t target) {
        MutexLock lock(Lock);
        RestsUntil[target] = Clock::now() + Rest;
    }
};

namespace {

// One connection to one target; an end it did not ask for rests the target.
class SpreadTransport : public Transport {
public:
    SpreadTransport(std::unique_ptr<Transport> inner, std::size_t target,
                    std::shared_ptr<SpreadConnector::Shared> shared)
        : inner_(std::move(inner)), target_(target), shared_(std::move(shared)) {}

    void Open(FrameHandler onFrame, ClosedHandler onClosed) override {
        inner_->Open(std::move(onFrame), [target = target_, shared = shared_,
                                          onClosed = std::move(onClosed)](std::string reason) {
            // The rest comes before the report: a caller that reconnects from inside onClosed must
            // already find this target resting.
            shared->Lost(target);
            onClosed(std::move(reason));
        });
    }
    void Send(std::string frame) override { inner_->Send(std::move(frame)); }
    void Close() override { inner_->Close(); }
    void CloseWithoutWaiting() override { inner_->CloseWithoutWaiting(); }

private:
    std::unique_ptr<Transport> inner_;
    std::size_t target_;
    std::shared_ptr<SpreadConnector::Shared> shared_;
};

}  // namespace

SpreadConnector::SpreadConnector(std::vector<std::shared_ptr<Connector>> targets, std::size_t first,
                                 std::chrono::milliseconds rest)
    : shared_(std::make_shared<Shared>()) {
    if (targets.empty()) {
        throw std::invalid_argument("A spread over addresses needs at least one");
    }
    shared_->Targets = std::move(targets);
    shared_->Rest = rest;
    MutexLock lock(shared_->Lock);
    // Any value will do: 7 with three targets starts at 1.
    shared_->Next = first % shared_->Targets.size();
    shared_->RestsUntil.assign(shared_->Targets.size(), Shared::Clock::time_point::min());
}

SpreadConnector::~SpreadConnector() = default;

std::unique_ptr<Transport> SpreadConnector::Connect() {
    const auto target = shared_->Pick();
    return std::make_unique<SpreadTransport>(shared_->Targets[target]->Connect(), target, shared_);
}

std::vector<std::string> SplitAddressList(const std::string& list) {
    std::vector<std::string> addresses;
    std::size_t start = 0;
    // Also runs with start equal to the size, so a list that ends in a comma, such as "a,", yields
    // one more, empty entry and throws, as does an empty list.
    while (start <= list.size()) {
        const auto comma = std::min(list.find(',', start), list.size());
        auto entry = list.substr(start, comma - start);
        const auto first = entry.find_first_not_of(" \t");
        const auto last = entry.find_last_not_of(" \t");
        entry = first == std::string::npos ? "" : entry.substr(first, last - first + 1);
        if (entry.empty()) {
            throw std::invalid_argument("The address list \"" + list + "\" has an empty entry");
        }
        addresses.push_back(std::move(entry));
        start = comma + 1;
    }
    return addresses;
}

}  // namespace valskarn::platform::client
