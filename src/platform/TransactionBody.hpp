#pragma once
// Builds the body of a store transaction from a member coroutine and its arguments. The lambda
// is made here, outside any coroutine: GCC 12 miscompiles a lambda made inside a coroutine body
// that copies the coroutine's parameters (the copies are freed twice when the body is dropped).

#include <functional>
#include <memory>

#include "core/Task.hpp"
#include "platform/DocumentStore.hpp"

namespace valskarn::platform {

template <class Service, class R, class... Params, class... Args>
std::function<Task<R>(Transaction&)> BindTransactionBody(std::shared_ptr<Service> self,
                                                         Task<R> (Service::*body)(Transaction&,
                                                                                  Params...),
                                                         Args... args) {
    return [self = std::move(self), body, args...](Transaction& transaction) {
        return ((*self).*body)(transaction, args...);
    };
}

}  // namespace valskarn::platform
