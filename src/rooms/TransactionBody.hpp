#pragma once
// Builds the body of a store transaction from a member coroutine and its arguments. The lambda
// is made here, outside any coroutine: GCC 12 miscompiles a lambda made inside a coroutine body
// that copies the coroutine's parameters (the copies are freed twice when the body is dropped).

#include <functional>
#include <memory>

#include "core/Task.hpp"
#include "platform/DocumentStore.hpp"

namespace valskarn::rooms {

template <class Service, class R, class... Params, class... Args>
std::function<Task<R>(platform::Transaction&)> BindTransactionBody(
    std::shared_ptr<Service> self, Task<R> (Service::*body)(platform::Transaction&, Params...),
    Args... args) {
    return [self = std::move(self), body, args...](platform::Transaction& transaction) {
        return ((*self).*body)(transaction, args...);
    };
}

}  // namespace valskarn::rooms
