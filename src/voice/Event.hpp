#pragma once
// An event whose handlers may be added and removed from any thread while it is being raised:
// the handler list is an immutable snapshot swapped in by compare-and-exchange, so raising
// never takes a lock and a handler removed during a raise may still get that one call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace valskarn::voice {

template <class... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;
    using HandlerId = std::uint64_t;

    HandlerId Add(Handler handler) {
        const auto id = nextId_.fetch_add(1) + 1;
        Update([&](List& list) { list.emplace_back(id, handler); });
        return id;
    }
    void Remove(HandlerId id) {
        Update([&](List& list) {
            std::erase_if(list, [id](const auto& entry) { return entry.first == id; });
        });
    }
    void Clear() {
        Update([](List& list) { list.clear(); });
    }
    std::size_t Count() const { return handlers_.load()->size(); }

    void Raise(Args... args) const {
        const auto snapshot = handlers_.load();
        for (const auto& [id, handler] : *snapshot) {
            handler(args...);
        }
    }

private:
    using List = std::vector<std::pair<HandlerId, Handler>>;

    template <class Change>
    void Update(Change&& change) {
        auto current = handlers_.load();
        for (;;) {
            auto next = std::make_shared<List>(*current);
            change(*next);
            std::shared_ptr<const List> replacement = std::move(next);
            if (handlers_.compare_exchange_weak(current, replacement)) {
                return;
            }
        }
    }

    std::atomic<std::shared_ptr<const List>> handlers_{std::make_shared<const List>()};
    std::atomic<HandlerId> nextId_{0};
};

}  // namespace valskarn::voice
